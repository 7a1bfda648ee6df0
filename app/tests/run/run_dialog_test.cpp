// The measurement run window on the simulated instrument: whole runs on the rig checked by an independent
// reader, the pump speed from the flow rate and the calibration (also under a decimal-comma locale), file
// names and refused run names, "Cancel" and closing in every state, a stuck pump, a failing attribute write.
#include "kz/async.h"
#include "kz/blank_builder.h"
#include "kz/devices.h"
#include "kz/event_loop.h"
#include "kz/stage.h"
#include "kz/task_group.h"
#include "kz/testing/test_env.h"
#include "kz/ui/run_dialog.h"
#include "kz/ui/test_info.h"
#include "run_fixture.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <wx/animate.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

namespace kz::ui {
namespace {

using namespace kz::ui::testing;
using kz::testing::FindByLabel;
using kz::testing::FindByName;
using Clock = std::chrono::steady_clock;

constexpr int kPumpAxis = 2;
constexpr const char* kCalKey = "/device/stages/pump/cal";

fs::path IconFile()
{
    return kz::testing::DevRoot() / "res" / "icons" / "loading1.gif";
}

// Records the toolkit's log messages, which a GUI application would show in a message box.
class LogRecorder : public wxLog {
public:
    std::string text;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& message) override { text += Utf8(message) + "\n"; }
};

struct RunControls {
    wxStaticText* status;
    wxButton* start;
    wxButton* cancel;
    wxAnimationCtrl* animation;
};

// Lines at error level that contain the fragment.
int ErrorsContaining(const kz::testing::LogCapture& log, const std::string& fragment)
{
    int n = 0;
    for (const auto& line : log.lines()) {
        n += line.level == spdlog::level::err && line.text.find(fragment) != std::string::npos;
    }
    return n;
}

// The failures that ended runs, as the task group's handler logs them, that contain the fragment.
int RunFailures(const kz::testing::LogCapture& log, const std::string& fragment)
{
    int n = 0;
    for (const auto& line : log.lines()) {
        n += line.level == spdlog::level::err && line.text.starts_with("TaskGroup: ") &&
             line.text.find(fragment) != std::string::npos;
    }
    return n;
}

// The run window with the shipped animation over the rig's pump; the test information and the icons are
// put back at the end.
class RunDialogBase : public RecordingTest {
protected:
    explicit RunDialogBase(kz::testing::RigOptions options = {}) : RecordingTest(options)
    {
        fs::create_directories(IconFile().parent_path());
        fs::copy_file(fs::path(KZ_SHIPPED_ICONS) / "loading1.gif", IconFile(), fs::copy_options::overwrite_existing);
        Res::LoadIcons();
        TestInfo& info = GetTestInfo();
        info = TestInfo{};
        info.flow_rate = "200";
    }
    ~RunDialogBase() override
    {
        CloseAllWindows();
        if (pump_grace_) {
            if (auto pump = Devices::GetStage("pump")) {
                pump->SetStopGrace(Stage::kDefaultStopGrace);
            }
        }
        GetTestInfo() = saved_info_;
        std::error_code ec;
        fs::remove(IconFile(), ec);
        Res::LoadIcons();
    }

    RunDialog* Open()
    {
        auto* dialog = new RunDialog(nullptr);
        dialog->Init();
        dialog->SetPosition(wxPoint(0, 0));
        ApplyStyles(dialog);
        dialog->Show();
        dialog->Fit();
        window = dialog;
        return dialog;
    }
    RunControls Find()
    {
        return {dynamic_cast<wxStaticText*>(FindByName(window, "staticText")),
                dynamic_cast<wxButton*>(FindByLabel(window, "Start")),
                dynamic_cast<wxButton*>(FindByLabel(window, "Cancel")),
                dynamic_cast<wxAnimationCtrl*>(FindByName(window, "animationctrl"))};
    }
    std::string Status() { return window ? Utf8(Find().status->GetLabelText()) : "(gone)"; }
    // Runs only the event loop's handlers (no window event, so a destroyed window stays until the toolkit
    // deletes it) until the status reads the text.
    bool ReachStatus(const std::string& text, std::chrono::seconds bound = 20s)
    {
        return kz::testing::Eventually([&] { return window && Status() == text; }, bound);
    }
    bool WaitStatus(const std::string& text) { return PumpUntil([&] { return Status() == text; }, 20s); }
    bool WaitGone(std::chrono::seconds bound = 30s) { return PumpUntil([&] { return !window; }, bound); }

    SimAxisView Pump() { return rig->Sim().Motors().Axis(kPumpAxis); }
    bool PumpJogging() { return Pump().busy && Pump().enabled; }
    bool PumpStandsDisabled() { return !Pump().busy && !Pump().enabled; }
    // Shortens the pump's stop grace for the test.
    void SetPumpGrace(std::chrono::nanoseconds grace)
    {
        Devices::GetStage("pump")->SetStopGrace(grace);
        pump_grace_ = true;
    }

    wxWeakRef<RunDialog> window;

private:
    TestInfo saved_info_ = GetTestInfo();
    bool pump_grace_ = false;
};

class RunDialogTest : public RunDialogBase {
protected:
    RunDialogTest() { UseScriptedFrames(); }

    // Frames until the run has recorded them and ended by itself: filled ones with particles, then five
    // empty ones.
    void FeedASample(std::uint64_t first_id, int filled)
    {
        std::uint64_t id = first_id;
        for (int i = 0; i < filled; ++i) {
            Feed(ParticleFrame(id++, FrameFlag::filled, 1 + i % 3));
        }
        for (int i = 0; i < 5; ++i) {
            Feed(ParticleFrame(id++, FrameFlag::empty, 0));
        }
    }
};

TEST_F(RunDialogTest, ControlsAsBuilt)
{
    Res::Set(12.5, kCalKey);
    RunDialog* dialog = Open();
    EXPECT_EQ(Utf8(dialog->GetTitle()), "Run");
    EXPECT_EQ(Utf8(dialog->GetName()), "frame");
    EXPECT_EQ(dialog->cal(), 12.5);
    const RunControls c = Find();
    ASSERT_TRUE(c.status && c.start && c.cancel && c.animation);
    EXPECT_EQ(Status(), "Are you ready?");
    EXPECT_TRUE(c.start->IsEnabled());
    EXPECT_EQ(Utf8(c.start->GetName()), "button");
    EXPECT_EQ(c.animation->GetMinSize(), wxSize(94, 94));
    EXPECT_TRUE(c.animation->GetAnimation().IsOk()) << "the shipped GIF plays";
    EXPECT_TRUE(c.animation->IsPlaying());
    EXPECT_LT(c.animation->GetRect().GetBottom(), c.status->GetRect().GetTop());
    EXPECT_LT(c.status->GetRect().GetBottom(), c.start->GetRect().GetTop());
    EXPECT_LT(c.start->GetRect().GetRight(), c.cancel->GetRect().GetLeft());
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(dialog, "run_idle").empty());
}

// A missing icon (the default one, a PNG) or a broken GIF leaves the animation empty, without a message box.
TEST_F(RunDialogTest, AnIconThatIsNoGifLeavesTheAnimationEmpty)
{
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing" : "broken");
        if (missing) {
            fs::remove(IconFile());
        } else {
            std::ofstream(IconFile(), std::ios::binary) << "GIF89a but nothing more";
        }
        Res::LoadIcons();
        auto* recorder = new LogRecorder;
        wxLog* previous = wxLog::SetActiveTarget(recorder);
        Open();
        const std::string logged = recorder->text;
        delete wxLog::SetActiveTarget(previous);
        EXPECT_EQ(logged, "") << "no toolkit message box";
        const RunControls c = Find();
        EXPECT_FALSE(c.animation->GetAnimation().IsOk());
        EXPECT_FALSE(c.animation->IsPlaying());
        EXPECT_EQ(c.animation->GetMinSize(), wxSize(94, 94));
        Click(c.cancel);
        ASSERT_TRUE(WaitGone());
    }
}

// The pump speed is -flow / cal * 0.05: the simulator sees it in pulses per second (0.001 units a pulse).
// A flow or calibration that gives no positive speed fails the run before the pump moves and before a file
// is made; the window shows "Fin..." and closes. The decimal point is read the same in any locale.
TEST_F(RunDialogTest, PumpSpeedFromFlowRateAndCalibration)
{
    struct Case {
        const char* flow;
        double cal;
        int32_t speed_word; // 0: the run fails
        const char* error;
    };
    const Case cases[] = {
        {"200", 10.0, -1000, ""},
        {"100", 50.0, -100, ""},
        {" 150 uL", 10.0, -750, ""},
        {"300.8", 10.0, -1504, ""},
        {"+40", 10.0, -200, ""},
        {"abc", 10.0, 0, "invalid stod argument"},
        {"", 10.0, 0, "invalid stod argument"},
        {"+-5", 10.0, 0, "invalid stod argument"},
        {"1e400", 10.0, 0, "stod argument out of range"},
        {"nan", 10.0, 0, "invalid pump speed"},
        {"inf", 10.0, 0, "invalid pump speed"},
        {"-200", 10.0, 0, "invalid pump speed"},
        {"0", 10.0, 0, "invalid pump speed"},
        {"200", 0.0, 0, "invalid pump speed"},
        {"200", -10.0, 0, "invalid pump speed"},
        {"1e300", 10.0, 0, "pump speed"},
    };
    // A decimal-comma locale made for the test (glibc reads LOCPATH when a locale is set).
    const fs::path locales = kz::testing::InstallRoot() / "locale";
    fs::create_directories(locales);
    const bool have_comma = std::system(fmt::format("localedef -i de_DE -f UTF-8 '{}/de_DE.UTF-8' >/dev/null 2>&1",
                                                    locales.string())
                                            .c_str()) == 0;
    ASSERT_TRUE(have_comma) << "localedef could not make de_DE.UTF-8";
    setenv("LOCPATH", locales.c_str(), 1);
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        kz::testing::ScopedLocale scoped(locale);
        ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), locale);
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} '{}' cal {}", locale, c.flow, c.cal));
            kz::testing::AssertCapture asserts;
            kz::testing::LogCapture log;
            Res::Set(c.cal, kCalKey);
            GetTestInfo().flow_rate = c.flow;
            Open();
            const uint64_t starts = Pump().starts;
            const std::size_t files = NewFiles().size();
            window->OnStart("");
            if (c.speed_word != 0) {
                ASSERT_TRUE(PumpUntil([&] { return PumpJogging(); }, 10s));
                EXPECT_EQ(Pump().speed, c.speed_word);
                EXPECT_EQ(Pump().mode, 0u) << "jog";
                window->OnStop();
                ASSERT_TRUE(WaitGone());
                EXPECT_TRUE(PumpStandsDisabled());
                EXPECT_EQ(asserts.count(), 0);
            } else {
                ASSERT_TRUE(ReachStatus("Fin..."));
                ASSERT_TRUE(WaitGone());
                EXPECT_EQ(Pump().starts, starts) << "the pump never moved";
                EXPECT_FALSE(PumpJogging());
                EXPECT_EQ(RunFailures(log, c.error), 1);
                EXPECT_EQ(NewFiles().size(), files);
            }
        }
    }
}

// Once a run has ended, its window is on its way out: a remote start that arrives before the toolkit has
// deleted it is refused and starts nothing.
TEST_F(RunDialogTest, AStartWhileTheWindowClosesIsRefused)
{
    kz::testing::AssertCapture asserts;
    GetTestInfo().flow_rate = "abc";
    Open();
    window->OnStart("");
    ASSERT_TRUE(ReachStatus("Fin..."));
    GetTestInfo().flow_rate = "200";
    try {
        window->OnStart("late");
        ADD_FAILURE() << "a closing window started a run";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("run in progress"), std::string::npos) << e.what();
    }
    ASSERT_TRUE(WaitGone());
    EXPECT_EQ(Pump().starts, 0u);
    EXPECT_FALSE(fs::exists(GetDataDir() / "late.h5"));
}

TEST_F(RunDialogTest, WithoutAPumpTheRunFailsClearly)
{
    Res::Set(nlohmann::json(), "/device/stages/pump");
    kz::testing::AssertCapture asserts;
    kz::testing::LogCapture log;
    Open();
    window->OnStart("");
    ASSERT_TRUE(ReachStatus("Fin..."));
    ASSERT_TRUE(WaitGone());
    EXPECT_EQ(RunFailures(log, "there is no pump stage 'pump' to run"), 1);
    EXPECT_TRUE(NewFiles().empty());
}

// A run's file: the run name wins, else the sample name and the time, else the time alone.
TEST_F(RunDialogTest, FileNames)
{
    struct Case {
        const char* run_name;
        const char* sample;
        const char* pattern;
    };
    const Case cases[] = {
        {"run1", "S1", "run1\\.h5"},
        {"", "S1", "S1_\\d{8}_\\d{6}\\.\\d{7}\\.h5"},
        {"", "\xCE\xBC", "\xCE\xBC_\\d{8}_\\d{6}\\.\\d{7}\\.h5"},
        {"", "", "\\d{8}_\\d{6}\\.\\d{7}\\.h5"},
    };
    std::uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::vector<fs::path> before = NewFiles();
        GetTestInfo().sample_name = c.sample;
        Open();
        window->OnStart(c.run_name);
        ASSERT_TRUE(WaitStatus("Priming..."));
        FeedASample(id, 1);
        id += 6;
        ASSERT_TRUE(WaitGone());
        std::vector<fs::path> made;
        for (const fs::path& f : NewFiles()) {
            if (std::find(before.begin(), before.end(), f) == before.end()) {
                made.push_back(f);
            }
        }
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].parent_path(), GetDataDir());
        EXPECT_TRUE(Matches(made[0].filename().string(), c.pattern)) << made[0].filename();
    }
}

// Run names from outside must be plain file names, and a window runs one run at a time: a refused start
// opens nothing and leaves a run going and its file as they are.
TEST_F(RunDialogTest, RefusedStarts)
{
    Open();
    for (const char* name : {"../x", "/tmp/x", "a/b", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(window->OnStart(name), std::system_error);
        PumpFor(100ms);
        EXPECT_FALSE(window->running());
        EXPECT_EQ(Status(), "Are you ready?");
    }
    EXPECT_EQ(Pump().starts, 0u);
    EXPECT_TRUE(NewFiles().empty());
    EXPECT_FALSE(fs::exists("/tmp/x.h5"));

    window->OnStart("first");
    ASSERT_TRUE(WaitStatus("Priming..."));
    ASSERT_TRUE(PumpUntil([&] { return PumpJogging(); }, 10s));
    const uint64_t starts = Pump().starts;
    for (const char* name : {"first", "second"}) {
        try {
            window->OnStart(name);
            ADD_FAILURE() << name << " started";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("run in progress"), std::string::npos) << e.what();
        }
    }
    Click(Find().start); // disabled while the run goes; a queued click starts nothing
    PumpFor(200ms);
    EXPECT_EQ(Pump().starts, starts);
    EXPECT_EQ(Status(), "Priming...");
    FeedASample(1, 3);
    ASSERT_TRUE(WaitGone());
    const std::vector<fs::path> files = NewFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], GetDataDir() / "first.h5");
    const kz::testing::CommandResult check = kz::testing::CheckRecording(files[0]);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(ReadRecording(files[0]), "7 0 6 6\n1:3 2:3 3:3 4:1 5:1 6:1 7:1\n");
}

// Two windows never record into one file: the second run of the same name fails and leaves the first.
TEST_F(RunDialogTest, ASecondWriterOnOneFileIsRefused)
{
    kz::testing::AssertCapture asserts;
    kz::testing::LogCapture log;
    RunDialog* first = Open();
    first->OnStart("same");
    ASSERT_TRUE(WaitStatus("Priming..."));
    RunDialog* second = Open();
    second->OnStart("same");
    ASSERT_TRUE(WaitGone());
    EXPECT_EQ(RunFailures(log, "is being recorded already"), 1);
    window = first;
    EXPECT_TRUE(first->running());
    FeedASample(1, 2);
    ASSERT_TRUE(WaitGone());
    const kz::testing::CommandResult check = kz::testing::CheckRecording(GetDataDir() / "same.h5");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(ReadRecording(GetDataDir() / "same.h5"), "6 0 3 3\n1:3 2:3 3:1 4:1 5:1 6:1\n");
}

// The camera images are recorded only when the operator ticked "Save Original Image".
TEST_F(RunDialogTest, ImagesOnlyWhenTicked)
{
    std::uint64_t id = 1;
    for (const bool ticked : {false, true}) {
        SCOPED_TRACE(ticked);
        GetTestInfo().save_original_image = ticked;
        Open();
        const std::string name = ticked ? "ticked" : "clear";
        window->OnStart(name);
        ASSERT_TRUE(WaitStatus("Priming..."));
        FeedASample(id, 2);
        id += 7;
        ASSERT_TRUE(WaitGone());
        const fs::path file = GetDataDir() / (name + ".h5");
        const kz::testing::CommandResult check = kz::testing::CheckRecording(file);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_TRUE(ReadRecording(file).starts_with(ticked ? "6 6 3 3\n" : "6 0 3 3\n"));
    }
}

TEST_F(RunDialogTest, CancelBeforeStartCloses)
{
    Open();
    Click(Find().cancel);
    ASSERT_TRUE(WaitGone());
    EXPECT_EQ(Pump().starts, 0u);
    EXPECT_TRUE(NewFiles().empty());
}

// "Cancel", the remote stop and closing the window end a run in any state: the pump stops, the window goes
// once, and the file keeps what was recorded.
TEST_F(RunDialogTest, EndingARunEarly)
{
    enum class How { cancel, remote_stop, close };
    struct Case {
        How how;
        int filled; // frames recorded before the end; 0: still priming
    };
    const Case cases[] = {{How::cancel, 0}, {How::remote_stop, 0}, {How::close, 0},
                          {How::cancel, 2}, {How::remote_stop, 2}, {How::close, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} after {} frames", static_cast<int>(c.how), c.filled));
        kz::testing::LogCapture log;
        Open();
        Click(Find().start);
        ASSERT_TRUE(WaitStatus("Priming..."));
        ASSERT_TRUE(PumpUntil([&] { return PumpJogging(); }, 10s));
        for (int i = 0; i < c.filled; ++i) {
            Feed(ParticleFrame(static_cast<std::uint64_t>(i + 1), FrameFlag::filled, 1));
        }
        if (c.filled > 0) {
            EXPECT_EQ(Status(), "Recording(0)...");
        }
        const uint64_t stops = Pump().stop_commands;
        switch (c.how) {
        case How::cancel:
            Click(Find().cancel);
            break;
        case How::remote_stop:
            window->OnStop();
            break;
        case How::close:
            window->Close();
            break;
        }
        ASSERT_TRUE(WaitGone());
        EXPECT_TRUE(PumpStandsDisabled());
        EXPECT_GT(Pump().stop_commands, stops);
        EXPECT_EQ(log.CountContaining("TaskGroup: exception"), 0);
        EXPECT_EQ(ErrorsContaining(log, "stopping the pump failed"), 0);
        const std::vector<fs::path> files = NewFiles();
        ASSERT_EQ(files.size(), 1u);
        const kz::testing::CommandResult check = kz::testing::CheckRecording(files[0]);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_TRUE(ReadRecording(files[0]).starts_with(fmt::format("{} 0 {} {}\n", c.filled, c.filled, c.filled)));
        fs::remove(files[0]);
    }
}

// Once its run has ended the window no longer owns the pump: a jog another window starts before this one is
// deleted (a remote stop followed at once by a cleaning start) keeps going when it goes.
TEST_F(RunDialogTest, AnEndedRunLeavesTheNextJogOfThePumpAlone)
{
    kz::testing::LogCapture log;
    Open();
    Click(Find().start);
    ASSERT_TRUE(WaitStatus("Priming..."));
    ASSERT_TRUE(PumpUntil([&] { return PumpJogging(); }, 10s));
    window->OnStop();
    // The end steps run to "Fin..." and ask for the window's destruction; the toolkit has not deleted it yet.
    ASSERT_TRUE(ReachStatus("Fin..."));
    ASSERT_TRUE(PumpStandsDisabled());
    const std::shared_ptr<Stage> pump = Devices::GetStage("pump");
    ASSERT_FALSE(EventLoop::Run(pump->AsyncJog(-1.0, false)));
    const uint64_t stops = Pump().stop_commands;
    ASSERT_TRUE(WaitGone());
    EXPECT_TRUE(PumpJogging());
    EXPECT_EQ(Pump().stop_commands, stops);
    EXPECT_EQ(log.CountContaining("TaskGroup: exception"), 0);
    pump->Stop();
    EXPECT_FALSE(EventLoop::Run(pump->AsyncWaitStopped(Stage::kLongWait)));
    EXPECT_FALSE(EventLoop::Run(pump->AsyncEnable(false)));
    for (const fs::path& file : NewFiles()) {
        fs::remove(file);
    }
}

// A pump whose axis never stops holds the closing window no longer than the stage's stop grace allows.
TEST_F(RunDialogTest, AStuckPumpDoesNotHoldTheClose)
{
    kz::testing::AssertCapture asserts; // the jog's own wait fails with the stuck axis
    kz::testing::LogCapture log;
    SetPumpGrace(1s);
    Open();
    Click(Find().start);
    ASSERT_TRUE(PumpUntil([&] { return PumpJogging(); }, 10s));
    SimAxisSetup stuck = rig->Sim().Motors().GetSetup(kPumpAxis);
    stuck.stuck = true;
    rig->Sim().Motors().Setup(kPumpAxis, stuck);
    const auto start = Clock::now();
    window->Close();
    ASSERT_TRUE(WaitGone(60s));
    EXPECT_LT(Clock::now() - start, 8s) << "far within the stage's limit of 100 s";
    EXPECT_GE(ErrorsContaining(log, "stopping the pump failed"), 1);
    stuck.stuck = false;
    rig->Sim().Motors().Setup(kPumpAxis, stuck);
}

// The test texts go into the file on the HDF5 thread; when that fails the run records on, the failure is
// logged and the file carries none of the texts.
TEST_F(RunDialogTest, AFailingAttributeWriteIsLoggedAndTheRunGoesOn)
{
    kz::testing::LogCapture log;
    TestInfo& info = GetTestInfo();
    info.sample_name = "S1";
    info.note = std::string(70000, 'n'); // beyond what an attribute in the object header can hold
    Open();
    window->OnStart("big_note");
    ASSERT_TRUE(WaitStatus("Priming..."));
    FeedASample(1, 2);
    ASSERT_TRUE(WaitGone());
    EXPECT_EQ(ErrorsContaining(log, "writing the test information into"), 1);
    const fs::path file = GetDataDir() / "big_note.h5";
    const kz::testing::CommandResult check = kz::testing::CheckRecording(file);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(ReadRecording(file), "6 0 3 3\n1:3 2:3 3:1 4:1 5:1 6:1\n");
    const kz::testing::CommandResult attrs = kz::testing::RunPython(R"(import sys, h5py
print(sorted(h5py.File(sys.argv[1], "r").attrs.keys()))
)",
                                                                     file);
    EXPECT_EQ(attrs.out, "['version']\n");
}

TEST_F(RunDialogTest, Screenshots)
{
    kz::testing::AssertCapture asserts;
    RunDialog* dialog = Open();
    Click(Find().start);
    EXPECT_TRUE(WaitStatus("Priming..."));
    EXPECT_FALSE(Find().start->IsEnabled());
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(dialog, "run_priming").empty());
    Feed(ParticleFrame(1, FrameFlag::filled, 2));
    EXPECT_EQ(Status(), "Recording(0)...");
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(dialog, "run_recording").empty());
    dialog->OnStop();
    ASSERT_TRUE(WaitGone());

    // "Fin..." shows while the toolkit has not deleted the window yet.
    GetTestInfo().flow_rate = "abc";
    dialog = Open();
    PumpFor(200ms);
    dialog->OnStart("");
    ASSERT_TRUE(ReachStatus("Fin..."));
    EXPECT_TRUE(Find().start->IsEnabled());
    EXPECT_FALSE(kz::testing::SaveWindowPng(dialog, "run_fin").empty());
    ASSERT_TRUE(WaitGone());
}

// A whole run on the rig: the pump primes the sample through the channel in front of the simulated camera,
// and the run records from the first frame that is not empty until the fifth empty frame in a row.
class RunDialogRigTest : public RunDialogBase {
protected:
    static kz::testing::RigOptions Options()
    {
        kz::testing::RigOptions options;
        options.model.pump_fill_start = -1000;
        options.model.pump_pulses_per_view = 2000;
        options.model.slug_views = 6.0;
        return options;
    }
    RunDialogRigTest() : RunDialogBase(Options()) {}

    // The background of the filled channel for the frame builder, so that it finds the particles: the pump
    // primes until the frames are filled, the blank is built from 31 of them, and the pump takes the liquid
    // back out of view.
    static asio::awaitable<void> AsyncMakeBlank(std::shared_ptr<CameraSink> sink, std::shared_ptr<Stage> pump)
    {
        co_await pump->AsyncJog(-1.5, false);
        std::shared_ptr<Frame> frame;
        while (!frame || frame->flag != FrameFlag::filled) {
            frame = co_await sink->AsyncWaitForNextFrame();
            if (!frame) {
                co_await AsyncSleep(50ms);
            }
        }
        BlankBuilder builder(31);
        for (int i = 0; i < builder.n(); ++i) {
            frame = co_await sink->AsyncWaitForNextFrame();
            builder.Add(frame->full_host);
        }
        frame.reset();
        pump->Stop();
        co_await pump->AsyncWaitStopped(Stage::kLongWait);
        // The liquid goes back below the view: the run starts on an empty channel.
        co_await pump->AsyncMoveAbs(10.0, 0.0, true);
        cv::Mat blank;
        co_await builder.AsyncBuild(blank);
        co_await sink->AsyncSetBlank(blank);
    }

    // Keeps the id and flag of every frame the sink delivers.
    static asio::awaitable<void> AsyncLog(std::shared_ptr<AsyncQueue<std::shared_ptr<Frame>>> queue,
                                          std::vector<std::pair<std::uint64_t, int>>* frames)
    {
        for (;;) {
            const std::shared_ptr<Frame> frame = co_await queue->AsyncPop();
            frames->emplace_back(frame->id, static_cast<int>(frame->flag));
        }
    }
};

TEST_F(RunDialogRigTest, AWholeRun)
{
    TestInfo& info = GetTestInfo();
    info.sample_name = "S1";
    info.volume = "1 \xCE\xBCL";
    info.flow_rate = "200";
    info.user_name = "op";
    info.note = "n1\nn2";
    info.save_original_image = true;
    const std::vector<fs::path> before = NewFiles();

    // A probe sees every frame the sink delivers.
    std::vector<std::pair<std::uint64_t, int>> delivered;
    auto queue = std::make_shared<AsyncQueue<std::shared_ptr<Frame>>>();
    const std::shared_ptr<CameraSink> sink = Devices::GetCameraSink("main");
    sink->Subscribe(queue);
    TaskGroup probe_tasks;
    probe_tasks.Start(AsyncLog(queue, &delivered), [](std::exception_ptr, std::source_location) {});

    ASSERT_FALSE(EventLoop::Run(AsyncMakeBlank(sink, Devices::GetStage("pump"))));
    ASSERT_TRUE(PumpStandsDisabled());
    ASSERT_NE(Pump().speed, -1000) << "the priming speed differs from the run's";

    Open();
    Click(Find().start);
    ASSERT_TRUE(PumpUntil([&] { return PumpJogging(); }, 10s));
    EXPECT_EQ(Pump().speed, -1000) << "-1.0 units/s at 0.001 units per pulse";
    std::vector<std::string> labels;
    ASSERT_TRUE(PumpUntil([&] {
        const std::string s = Status();
        if (labels.empty() || labels.back() != s) {
            labels.push_back(s);
        }
        return !window;
    }, 90s)) << "last status " << labels.back() << "; delivered " << [&] {
        std::string flags;
        for (const auto& [id, flag] : delivered) {
            flags += fmt::format("{}:{} ", id, flag);
        }
        return flags;
    }();
    probe_tasks.Stop();
    sink->Unsubscribe(queue);
    EXPECT_TRUE(PumpStandsDisabled());
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Priming..."), labels.end());
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const std::string& l) { return l.starts_with("Recording("); }));

    std::vector<fs::path> made;
    for (const fs::path& f : NewFiles()) {
        if (std::find(before.begin(), before.end(), f) == before.end()) {
            made.push_back(f);
        }
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(Matches(made[0].filename().string(), "S1_\\d{8}_\\d{6}\\.\\d{7}\\.h5")) << made[0];
    const kz::testing::CommandResult check = kz::testing::CheckRecording(made[0]);
    EXPECT_EQ(check.status, 0) << check.out;

    const kz::testing::CommandResult read = kz::testing::RunPython(R"(import sys, h5py
f = h5py.File(sys.argv[1], "r")
for name in ["Sample Name", "Volume", "Flow Rate[rpm]", "User Name", "Note"]:
    print(repr(f.attrs[name].decode("utf-8")))
print(len(f["/frame/frame"]), len(f["/particle/id"]))
print(" ".join(f"{i}:{v}" for i, v in zip(f["/frame/id"][()], f["/frame/flag"][()])))
)",
                                                                    made[0]);
    ASSERT_EQ(read.status, 0) << read.out;
    std::istringstream lines(read.out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) {
        got.push_back(line);
    }
    ASSERT_EQ(got.size(), 7u) << read.out;
    EXPECT_EQ(got[0], "'S1'");
    EXPECT_EQ(got[1], "'1 \xCE\xBCL'");
    EXPECT_EQ(got[2], "'200'");
    EXPECT_EQ(got[3], "'op'");
    EXPECT_EQ(got[4], "'n1\\nn2'");

    // The recorded frames: a run of the delivered frames that begins with the first non-empty one after
    // an empty one (or the probe's start) and ends with four empty frames before a fifth.
    std::vector<std::pair<std::uint64_t, int>> recorded;
    {
        std::istringstream frames(got[6]);
        std::string item;
        while (frames >> item) {
            const auto colon = item.find(':');
            recorded.emplace_back(std::stoull(item.substr(0, colon)), std::stoi(item.substr(colon + 1)));
        }
    }
    ASSERT_GE(recorded.size(), 6u) << got[6];
    const auto first = std::find(delivered.begin(), delivered.end(), recorded.front());
    ASSERT_NE(first, delivered.end());
    ASSERT_GT(static_cast<std::size_t>(delivered.end() - first), recorded.size()) << "the fifth empty frame";
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end(), first)) << "every delivered frame, in order";
    const int empty = static_cast<int>(FrameFlag::empty);
    EXPECT_NE(recorded.front().second, empty);
    ASSERT_NE(first, delivered.begin()) << "the channel was empty when the run began";
    EXPECT_EQ(std::prev(first)->second, empty) << "priming passed over the empty frames";
    int run = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        run = recorded[i].second == empty ? run + 1 : 0;
        EXPECT_LE(run, 4) << "frame " << i;
    }
    EXPECT_EQ(run, 4);
    EXPECT_EQ(first[static_cast<std::ptrdiff_t>(recorded.size())].second, empty);

    std::istringstream counts(got[5]);
    std::size_t image_count = 0, particles = 0;
    counts >> image_count >> particles;
    EXPECT_EQ(image_count, recorded.size());
    EXPECT_GT(particles, 0u) << "the sample's particles";
}

} // namespace
} // namespace kz::ui
