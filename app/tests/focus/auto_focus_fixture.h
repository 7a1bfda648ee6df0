#pragma once

// The fixture of the auto-focus window tests: the window over the simulated instrument of the rig (stages
// x, y, pump and its simulated camera), a quick test configuration, the toolkit's log read through a
// non-GUI target, frames scripted as a function of the call, and the files the window writes put back.

#include "kz/async.h"
#include "kz/camera_sink.h"
#include "kz/devices.h"
#include "kz/dirs.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/style_ui.h"
#include "kz/testing/gui.h"
#include "kz/testing/rig.h"
#include "kz/testing/test_env.h"
#include "kz/ui/auto_focus_dialog.h"
#include "kz/ui/test_info.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

namespace kz::ui::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kX = 0;
constexpr int kY = 1;
constexpr int kPump = 2;

inline std::string Utf8(const wxString& s)
{
    return s.utf8_string();
}

// The toolkit's log messages, which a GUI application would show in a message box.
class WxLogRecorder : public wxLog {
public:
    std::vector<std::string> lines;
    std::vector<wxLogLevel> levels;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override
    {
        lines.push_back(Utf8(message));
        levels.push_back(level);
    }
};

// Frames given to the window by a function of the call's number (from 0); the status line and the
// simulated y axis's position (pulses) are noted at each call.
struct FrameScript {
    std::function<std::shared_ptr<Frame>(int)> frame;
    std::chrono::milliseconds period{20};
    int calls = 0;
    std::vector<std::string> statuses;
    std::vector<int64_t> y_pulses;
};

// A frame with that flag and these images (shared, not copied).
inline std::shared_ptr<Frame> MakeFrame(FrameFlag flag, const cv::Mat& quarter = {}, const cv::Mat& full = {})
{
    auto frame = std::make_shared<Frame>();
    frame->flag = flag;
    frame->quarter_host = quarter;
    frame->full_host = full;
    return frame;
}

// The frames of a sweep by the call: the first frame (step 0 of the function) at call 0; then, for each
// step k of the sweep, the frame still in flight from the move (the second function) at call 2k + 1 and
// the step's own frame (k + 1 of the function) at call 2k + 2.
inline std::function<std::shared_ptr<Frame>(int)> PerStep(std::function<std::shared_ptr<Frame>(int)> step_frame,
                                                          std::function<std::shared_ptr<Frame>()> in_flight)
{
    return [step_frame = std::move(step_frame), in_flight = std::move(in_flight)](int call) {
        return call % 2 == 1 ? in_flight() : step_frame((call + 1) / 2);
    };
}

class AutoFocusTest : public kz::testing::GuiTest {
protected:
    explicit AutoFocusTest(kz::testing::RigOptions options = kz::testing::QuickFocusRig())
    {
        previous_log_ = wxLog::SetActiveTarget(wx_log);
        CleanFiles();
        rig = std::make_unique<kz::testing::Rig>(options);
        rig->Sim().Motors().SetTimeMode(SimTimeMode::real_time);
        kz::testing::UseQuickFocusSettings();
        Res::Set(nlohmann::json::parse(R"({
            "#nomorl_dir_btn": {"bg": "#2f6db5", "fg": "#ffffff", "min_w": 60, "min_h": 34},
            ".non_prop": {"prop": 0},
            ".base": {"border": 4}})"),
                 "/styles");
        LoadStyles();
        GetTestInfo().blank_made = false;
        fs::create_directories(Icon().parent_path());
        fs::copy_file(fs::path(KZ_SHIPPED_ICONS) / "autofocusL.png", Icon(), fs::copy_options::overwrite_existing);
        Res::LoadIcons();
    }
    ~AutoFocusTest() override
    {
        CloseAllWindows();
        rig.reset();
        CleanFiles();
        GetTestInfo().blank_made = false;
        Res::LoadConfig();
        LoadStyles();
        std::error_code ec;
        fs::remove(Icon(), ec);
        Res::LoadIcons();
        delete wxLog::SetActiveTarget(previous_log_);
    }

    static fs::path Icon() { return kz::testing::DevRoot() / "res" / "icons" / "autofocusL.png"; }

    // Until the rig's camera has delivered a frame (procedures need one at once).
    void WaitForCamera()
    {
        ASSERT_TRUE(PumpUntil([] { return Devices::GetCameraSink("main")->GetLastFrame() != nullptr; }, 30s))
            << "the camera delivers no frames";
    }

    static std::vector<fs::path> UserFiles()
    {
        std::vector<fs::path> files;
        for (const fs::path& root : GetRoots()) {
            files.push_back(root / "res" / "config" / "90 user.json");
        }
        return files;
    }
    static void CleanFiles()
    {
        std::error_code ec;
        for (const fs::path& f : UserFiles()) {
            fs::remove(f, ec);
        }
        fs::remove_all(GetTmpDir(), ec);
    }

    // A new window, built and shown as the main frame does.
    AutoFocusDialog* Open()
    {
        auto* dialog = new AutoFocusDialog(nullptr);
        dialog->Init();
        dialog->SetWindowStyle(dialog->GetWindowStyle() | wxSTAY_ON_TOP);
        dialog->Show();
        dialog->Fit();
        ApplyStyles(dialog);
        window = dialog;
        WaitForCamera();
        return dialog;
    }
    // The window takes its frames from the script.
    void UseScript(FrameScript& script)
    {
        AutoFocusDialog* dialog = window.get();
        SimMotors* motors = &rig->Sim().Motors();
        window->SetFrameSource([&script, dialog, motors] { return AsyncScripted(&script, dialog, motors); });
    }
    static asio::awaitable<std::shared_ptr<Frame>> AsyncScripted(FrameScript* script, AutoFocusDialog* dialog,
                                                                SimMotors* motors)
    {
        co_await AsyncSleep(script->period);
        script->statuses.push_back(Utf8(dialog->status_text()->GetLabelText()));
        script->y_pulses.push_back(motors->Axis(kY).position);
        co_return script->frame(script->calls++);
    }

    wxButton* Button(const char* label) { return dynamic_cast<wxButton*>(kz::testing::FindByLabel(window, label)); }
    std::string Status() { return Utf8(window->status_text()->GetLabelText()); }
    bool Gone() { return !window; }

    // How a task started in the window ended (shared with its completion handler, which may run late).
    struct End {
        bool done = false;
        std::exception_ptr error;
    };
    std::shared_ptr<End> StartInWindow(asio::awaitable<void> task)
    {
        auto end = std::make_shared<End>();
        window->Start(std::move(task), [end](std::exception_ptr e, std::source_location) {
            end->error = e;
            end->done = true;
        });
        return end;
    }
    // Starts the coroutine in the window's task group and pumps until it has ended; returns its failure.
    std::exception_ptr RunInWindow(asio::awaitable<void> task, std::chrono::milliseconds bound = 60s)
    {
        const std::shared_ptr<End> end = StartInWindow(std::move(task));
        EXPECT_TRUE(PumpUntil([&] { return end->done; }, bound)) << "still running; status " << Status();
        return end->error;
    }

    // Pumps until the condition holds, noting each new status line.
    bool PumpNoting(std::vector<std::string>& statuses, const std::function<bool()>& done,
                    std::chrono::milliseconds bound = 120s)
    {
        return PumpUntil(
            [&] {
                if (window) {
                    const std::string s = Status();
                    if (statuses.empty() || statuses.back() != s) {
                        statuses.push_back(s);
                    }
                }
                return done();
            },
            bound);
    }

    SimAxisView Axis(int index) { return rig->Sim().Motors().Axis(index); }
    bool StandsDisabled(int index) { return !Axis(index).busy && !Axis(index).enabled; }

    WxLogRecorder* wx_log = new WxLogRecorder;
    std::unique_ptr<kz::testing::Rig> rig;
    wxWeakRef<AutoFocusDialog> window;

private:
    wxLog* previous_log_ = nullptr;
};

} // namespace kz::ui::testing
