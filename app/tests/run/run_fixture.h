#pragma once

// The fixture of the recording windows: window tests over the simulated instrument of the rig, with frames
// either scripted (a scripted camera sink "main") or from the rig's simulated camera; the files that a test
// records into the data folder go with it.

#include "h5_test_util.h"
#include "kz/async_queue.h"
#include "kz/camera_sink.h"
#include "kz/dirs.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "kz/style_ui.h"
#include "kz/testing/gui.h"
#include "kz/testing/rig.h"
#include "kz/testing/scripted_frames.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>
#include <wx/string.h>

namespace kz::ui::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string Utf8(const wxString& s)
{
    return s.utf8_string();
}

// The files of the data folder.
inline std::set<fs::path> DataFiles()
{
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(GetDataDir(), ec)) {
        if (entry.is_regular_file()) {
            files.insert(entry.path());
        }
    }
    return files;
}

// A scripted frame with the id and the flag whose image holds `particles` bright squares, each a patch with one particle
// around it (a closed contour along the square's edge).
inline std::shared_ptr<Frame> ParticleFrame(std::uint64_t id, FrameFlag flag, int particles, int value = 40)
{
    kz::testing::FrameScript script;
    script.flag = flag;
    script.full = cv::Mat(64, 96, CV_8UC1, cv::Scalar(value));
    for (int i = 0; i < particles; ++i) {
        const cv::Rect rect(8 + 24 * i, 16, 16, 16);
        script.full(rect).setTo(cv::Scalar(200));
        script.particles.push_back(rect);
    }
    std::shared_ptr<Frame> frame = kz::testing::MakeFrame(script);
    frame->id = id;
    for (const auto& patch : frame->patches) {
        patch->frame_id = id;
    }
    for (const auto& particle : frame->particles) {
        const int w = particle->patch->rect.width;
        const int h = particle->patch->rect.height;
        particle->contour = {{0, 0}, {w - 1, 0}, {w - 1, h - 1}, {0, h - 1}};
        particle->rect = cv::Rect(0, 0, w, h);
    }
    return frame;
}

class RecordingTest : public kz::testing::GuiTest {
protected:
    explicit RecordingTest(kz::testing::RigOptions options = {})
    {
        Res::Set(nlohmann::json::parse(R"({
            "#stage_dir_btn": {"bg": "#dde4ee"},
            "#nomorl_dir_btn": {"bg": "#2f6db5", "fg": "#ffffff", "min_w": 60, "min_h": 34},
            "#image_large": {"bg": "#ffffff"},
            ".non_prop": {"prop": 0},
            ".base": {"border": 4}})"),
                 "/styles");
        LoadStyles();
        rig = std::make_unique<kz::testing::Rig>(options);
    }
    ~RecordingTest() override
    {
        CloseAllWindows();
        probe.reset();
        scripted.reset();
        rig.reset();
        kz::testing::DrainH5();
        std::error_code ec;
        for (const fs::path& file : DataFiles()) {
            if (!before_.count(file)) {
                fs::remove(file, ec);
            }
        }
        Res::LoadConfig();
        LoadStyles();
    }

    // Scripted frames as the camera sink "main", with a probe queue that sees every frame it delivers.
    void UseScriptedFrames()
    {
        scripted = std::make_unique<kz::testing::ScriptedSink>("main");
        probe = std::make_shared<AsyncQueue<std::shared_ptr<Frame>>>();
        scripted->sink->Subscribe(probe);
    }

    // Feeds the frame and waits until the sink has delivered it.
    void Feed(const std::shared_ptr<Frame>& frame)
    {
        const std::size_t before = probe->Size();
        scripted->Feed(frame);
        ASSERT_TRUE(PumpUntil([&] { return probe->Size() > before; }, 10s)) << "the frame was not delivered";
        // The recorder pops on the UI thread: let it take the frame.
        PumpFor(30ms);
    }

    // The files recorded since the test began.
    std::vector<fs::path> NewFiles() const
    {
        std::vector<fs::path> files;
        for (const fs::path& file : DataFiles()) {
            if (!before_.count(file)) {
                files.push_back(file);
            }
        }
        return files;
    }

    std::unique_ptr<kz::testing::Rig> rig;
    std::unique_ptr<kz::testing::ScriptedSink> scripted;
    std::shared_ptr<AsyncQueue<std::shared_ptr<Frame>>> probe;

private:
    std::set<fs::path> before_ = DataFiles();
};

// The frame rows of a recording as h5py reads them: "<frames> <images> <patches> <particles>" and then the
// id and flag value of each frame, "id:flag".
inline std::string ReadRecording(const fs::path& file)
{
    const kz::testing::CommandResult r = kz::testing::RunPython(R"(import sys, h5py
f = h5py.File(sys.argv[1], "r")
ids, flags = f["/frame/id"][()], f["/frame/flag"][()]
print(len(ids), len(f["/frame/frame"]), len(f["/patch/id"]), len(f["/particle/id"]))
print(" ".join(f"{i}:{v}" for i, v in zip(ids, flags)))
)",
                                                                  file);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

inline bool Matches(const std::string& text, const char* pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

} // namespace kz::ui::testing
