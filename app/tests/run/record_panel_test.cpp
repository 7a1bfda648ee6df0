// The record panel over scripted frames: manual and automatic recordings checked by an independent reader,
// the toggles, file names, a missing folder, "Save PNG"; and the shared time stamp and file claim.
#include "kz/testing/test_env.h"
#include "kz/ui/record_panel.h"
#include "kz/ui/recording_support.h"
#include "run_fixture.h"

#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace kz::ui {
namespace {

using namespace kz::ui::testing;
using kz::testing::FindByLabel;

struct PanelControls {
    wxTextCtrl* name;
    wxStaticText* status;
    wxButton* save;
    wxButton* start;
    wxButton* auto_start;
};

class RecordPanelTest : public RecordingTest {
protected:
    RecordPanelTest() { UseScriptedFrames(); }

    // The panel in a frame of its own at the screen's corner, built and styled as its window does it.
    RecordPanel* Open()
    {
        auto* host = new wxFrame(nullptr, wxID_ANY, "Device Control", wxPoint(0, 0), wxDefaultSize);
        host->SetSizer(new wxBoxSizer(wxHORIZONTAL));
        panel = new RecordPanel(host);
        panel->Init();
        host->GetSizer()->Add(panel, 1, wxEXPAND);
        ApplyStyles(host);
        host->Fit();
        host->Show();
        host->Layout();
        const std::vector<wxButton*> buttons = kz::testing::FindAll<wxButton>(panel);
        const std::vector<wxStaticText*> texts = kz::testing::FindAll<wxStaticText>(panel);
        const std::vector<wxTextCtrl*> fields = kz::testing::FindAll<wxTextCtrl>(panel);
        EXPECT_EQ(buttons.size(), 3u);
        EXPECT_EQ(texts.size(), 2u);
        EXPECT_EQ(fields.size(), 1u);
        c = {fields.at(0), texts.at(1), buttons.at(0), buttons.at(1), buttons.at(2)};
        return panel;
    }
    std::string Status() { return Utf8(c.status->GetLabelText()); }
    bool WaitStatus(const std::string& text)
    {
        return PumpUntil([&] { return Status() == text; }, 20s);
    }
    // Waits until the recording has ended by itself or by "Stop".
    bool WaitEnded() { return PumpUntil([&] { return !panel->running(); }, 20s); }
    void ExpectIdleButtons()
    {
        EXPECT_EQ(Utf8(c.start->GetLabel()), "Start");
        EXPECT_EQ(Utf8(c.auto_start->GetLabel()), "Auto Start");
        EXPECT_TRUE(c.start->IsEnabled());
        EXPECT_TRUE(c.auto_start->IsEnabled());
    }

    RecordPanel* panel = nullptr;
    PanelControls c{};
};

TEST_F(RecordPanelTest, ControlsAsBuilt)
{
    Open();
    EXPECT_EQ(Utf8(panel->GetName()), "panel");
    EXPECT_EQ(Utf8(FindByLabel(panel, "File Name")->GetName()), "staticText");
    EXPECT_EQ(Utf8(c.name->GetName()), "text");
    EXPECT_EQ(Utf8(c.name->GetValue()), "");
    EXPECT_EQ(Status(), "Ready");
    EXPECT_EQ(Utf8(c.save->GetLabel()), "Save PNG");
    ExpectIdleButtons();
    // Top to bottom, the buttons in one row from the left.
    EXPECT_LT(c.name->GetRect().GetBottom(), c.status->GetRect().GetTop());
    EXPECT_LT(c.status->GetRect().GetBottom(), c.start->GetRect().GetTop());
    EXPECT_LT(c.save->GetRect().GetRight(), c.start->GetRect().GetLeft());
    EXPECT_LT(c.start->GetRect().GetRight(), c.auto_start->GetRect().GetLeft());
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(panel->GetParent(), "record_panel_idle").empty());
}

// "Start" records every frame, empty ones too, from the first on until "Stop"; no images.
TEST_F(RecordPanelTest, StartRecordsEveryFrameUntilStop)
{
    Open();
    c.name->SetValue(wxString::FromUTF8("man\xCE\xBC"));
    Click(c.start);
    EXPECT_EQ(Utf8(c.start->GetLabel()), "Stop");
    EXPECT_FALSE(c.auto_start->IsEnabled());
    ASSERT_TRUE(WaitStatus("Priming..."));
    Feed(ParticleFrame(1, FrameFlag::empty, 0));
    ASSERT_TRUE(WaitStatus("Recording(0)..."));
    Feed(ParticleFrame(2, FrameFlag::filled, 2));
    Feed(ParticleFrame(3, FrameFlag::filled, 3));
    Feed(ParticleFrame(4, FrameFlag::empty, 0));
    PumpFor(200ms);
    EXPECT_EQ(Status(), "Recording(0)...");
    EXPECT_FALSE(kz::testing::SaveWindowPng(panel->GetParent(), "record_panel_recording").empty());

    Click(c.start);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(Status(), "Ready");
    ExpectIdleButtons();

    const std::vector<fs::path> files = NewFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].parent_path(), GetDataDir());
    EXPECT_TRUE(Matches(files[0].filename().string(), "man\xCE\xBC_\\d{8}_\\d{6}\\.\\d{7}\\.h5"))
        << files[0].filename();
    const kz::testing::CommandResult check = kz::testing::CheckRecording(files[0]);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(ReadRecording(files[0]), "4 0 5 5\n1:1 2:3 3:3 4:1\n");
}

// "Auto Start" waits for a frame that is not empty, ends by itself at the fifth empty frame in a row and
// leaves the toggles; "Stop" then only puts them back.
TEST_F(RecordPanelTest, AutoStartEndsByItselfAndStopOnlyResets)
{
    Open();
    c.name->SetValue("auto");
    Click(c.auto_start);
    EXPECT_EQ(Utf8(c.auto_start->GetLabel()), "Stop");
    EXPECT_FALSE(c.start->IsEnabled());
    ASSERT_TRUE(WaitStatus("Priming..."));
    Feed(ParticleFrame(1, FrameFlag::empty, 0));
    Feed(ParticleFrame(2, FrameFlag::empty, 1));
    EXPECT_EQ(Status(), "Priming...");
    Feed(ParticleFrame(3, FrameFlag::entering, 1));
    EXPECT_EQ(Status(), "Recording(0)...");
    Feed(ParticleFrame(4, FrameFlag::filled, 2));
    // Four empty frames are still recorded, an interruption starts the count again.
    std::uint64_t id = 5;
    for (int i = 0; i < 4; ++i) {
        Feed(ParticleFrame(id++, FrameFlag::empty, 0));
    }
    Feed(ParticleFrame(id++, FrameFlag::exiting, 1));
    for (int i = 0; i < 4; ++i) {
        Feed(ParticleFrame(id++, FrameFlag::empty, 0));
    }
    EXPECT_TRUE(panel->running());
    Feed(ParticleFrame(id++, FrameFlag::empty, 0));
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(Status(), "Ready");
    EXPECT_EQ(Utf8(c.auto_start->GetLabel()), "Stop");
    EXPECT_FALSE(c.start->IsEnabled());
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(panel->GetParent(), "record_panel_auto_ended").empty());

    const std::vector<fs::path> files = NewFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(Matches(files[0].filename().string(), "auto_\\d{8}_\\d{6}\\.\\d{7}\\.h5")) << files[0].filename();
    const kz::testing::CommandResult check = kz::testing::CheckRecording(files[0]);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(ReadRecording(files[0]), "11 0 4 4\n3:2 4:3 5:1 6:1 7:1 8:1 9:4 10:1 11:1 12:1 13:1\n");

    // Frames after the end are nobody's; "Stop" starts nothing and only resets the buttons.
    Feed(ParticleFrame(id++, FrameFlag::filled, 1));
    Click(c.auto_start);
    ExpectIdleButtons();
    EXPECT_EQ(Status(), "Ready");
    PumpFor(200ms);
    EXPECT_FALSE(panel->running());
    EXPECT_EQ(NewFiles().size(), 1u);
}

// A name whose folder does not exist: the open fails, is logged with the path, and nothing is made.
TEST_F(RecordPanelTest, AMissingFolderEndsTheRecordingAtReady)
{
    kz::testing::AssertCapture asserts; // the default handler reports the failure
    kz::testing::LogCapture log;
    Open();
    c.name->SetValue("nosuch/rec");
    Click(c.start);
    ASSERT_TRUE(WaitEnded());
    EXPECT_EQ(Status(), "Ready");
    EXPECT_EQ(Utf8(c.start->GetLabel()), "Stop") << "the toggle stays until pressed";
    EXPECT_TRUE(NewFiles().empty());
    EXPECT_FALSE(fs::exists(GetDataDir() / "nosuch"));
    int errors = 0;
    for (const auto& line : log.lines()) {
        errors += line.level == spdlog::level::err && line.text.find("TaskGroup") != std::string::npos;
    }
    EXPECT_GE(errors, 1) << "the failure is logged at error level";
    EXPECT_GE(asserts.count(), 1);
    Click(c.start);
    ExpectIdleButtons();
}

// Two recordings of the same name one after the other get their own files; an empty name gives the time
// alone.
TEST_F(RecordPanelTest, RecordingsASecondApartGetTheirOwnFiles)
{
    Open();
    for (int i = 0; i < 2; ++i) {
        if (i == 1) {
            std::this_thread::sleep_for(1s);
        }
        Click(c.start);
        ASSERT_TRUE(WaitStatus("Priming..."));
        Feed(ParticleFrame(static_cast<std::uint64_t>(i + 1), FrameFlag::filled, 1));
        Click(c.start);
        ASSERT_TRUE(WaitEnded());
    }
    const std::vector<fs::path> files = NewFiles();
    ASSERT_EQ(files.size(), 2u);
    for (const fs::path& file : files) {
        EXPECT_TRUE(Matches(file.filename().string(), "\\d{8}_\\d{6}\\.\\d{7}\\.h5")) << file.filename();
        EXPECT_EQ(kz::testing::CheckRecording(file).status, 0);
    }
}

// "Save PNG" writes the latest full image as "{name}.bmp"; without a frame nothing; a failed write is
// logged with its path and leaves the panel working.
TEST_F(RecordPanelTest, SavePngWritesTheLatestFullImage)
{
    kz::testing::LogCapture log;
    Open();
    c.name->SetValue("snap");
    Click(c.save);
    EXPECT_TRUE(NewFiles().empty()) << "no frame yet";
    EXPECT_EQ(log.CountContaining("RecordPanel"), 0);

    Feed(ParticleFrame(1, FrameFlag::filled, 1, 10));
    const std::shared_ptr<Frame> last = ParticleFrame(2, FrameFlag::filled, 2, 90);
    Feed(last);
    Click(c.save);
    const fs::path snap = GetDataDir() / "snap.bmp";
    ASSERT_TRUE(fs::exists(snap));
    const cv::Mat read = cv::imread(snap.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.type(), CV_8UC1);
    EXPECT_EQ(cv::norm(read, last->full_host, cv::NORM_INF), 0.0) << "the latest image";

    // An image that cannot be written: an empty one, and one into a missing folder.
    struct Case {
        const char* name;
        bool empty_image;
    };
    for (const Case& k : {Case{"empty", true}, Case{"nosuch/snap", false}}) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<Frame> frame = ParticleFrame(3, FrameFlag::filled, 0);
        if (k.empty_image) {
            frame->full_host = cv::Mat();
        }
        Feed(frame);
        c.name->SetValue(k.name);
        const std::size_t before = NewFiles().size();
        Click(c.save);
        EXPECT_EQ(NewFiles().size(), before);
        const std::string path = (GetDataDir() / (std::string(k.name) + ".bmp")).string();
        int logged = 0;
        for (const auto& line : log.lines()) {
            logged += line.level == spdlog::level::err && line.text.starts_with("RecordPanel: ") &&
                      line.text.find(path) != std::string::npos;
        }
        EXPECT_EQ(logged, 1) << path;
    }
    EXPECT_EQ(Status(), "Ready");
}

TEST(RunTimestamp, LocalTimeAtTenthsOfAMicrosecond)
{
    using namespace std::chrono;
    // TZ=UTC: local time is UTC.
    const sys_days day = 2025y / March / 14;
    struct Case {
        system_clock::time_point time;
        const char* stamp;
    };
    const Case cases[] = {
        {day + 9h + 30min + 5s + nanoseconds(123456700), "20250314_093005.1234567"},
        {day + 9h + 30min + 5s + nanoseconds(123456799), "20250314_093005.1234567"}, // below 100 ns: cut
        {day + 23h + 59min + 59s, "20250314_235959.0000000"},
        {sys_days(1970y / January / 1) - nanoseconds(100), "19691231_235959.9999999"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatRunTimestamp(c.time), c.stamp);
    }
}

// A file held by a recording cannot be claimed again, however its path is spelt, until it is let go.
TEST(RecordingClaimTest, OneRecordingPerFile)
{
    const fs::path dir = kz::testing::InstallRoot() / "claims";
    fs::create_directories(dir / "sub");
    {
        RecordingClaim first(dir / "a.h5");
        EXPECT_TRUE(RecordingClaim::IsClaimed(dir / "a.h5"));
        for (const fs::path& other : {dir / "a.h5", dir / "." / "a.h5", dir / "sub" / ".." / "a.h5"}) {
            EXPECT_THROW(RecordingClaim again(other), std::system_error) << other;
        }
        RecordingClaim second(dir / "b.h5");
        EXPECT_TRUE(RecordingClaim::IsClaimed(dir / "b.h5"));
    }
    EXPECT_FALSE(RecordingClaim::IsClaimed(dir / "a.h5"));
    RecordingClaim again(dir / "a.h5");
}

} // namespace
} // namespace kz::ui
