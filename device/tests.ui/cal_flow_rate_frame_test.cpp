// The flow-rate calibration window: its controls, the timing of the filled frames of scripted runs under
// a fake clock, "Cancel" and closing in every state (the pump over the simulated instrument), saving and
// reloading the configuration, a dead bus, and a whole calibration against the rig's simulated slug.
#include "kz/devices.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/testing/gui.h"
#include "kz/testing/rig.h"
#include "kz/testing/scripted_frames.h"
#include "kz/testing/test_env.h"
#include "kz/ui/cal_flow_rate_frame.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <wx/animate.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

namespace kz::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = CalFlowRateFrame::Clock;
using kz::testing::FindByLabel;
using kz::testing::FindByName;

constexpr int kPumpAxis = 2;
constexpr const char* kCalKey = "/device/stages/pump/cal";
const std::string kUserFile = "90 user.json";

std::string Utf8(const wxString& s)
{
    return s.utf8_string();
}

// Keeps the files of a folder as they were: a file that the test creates or changes is put back (or
// removed) at the end, so a window that saves the configuration leaves nothing behind.
class FileGuard {
public:
    explicit FileGuard(std::vector<fs::path> files) : files_(std::move(files))
    {
        for (const fs::path& f : files_) {
            std::optional<std::string> content;
            if (std::ifstream in(f, std::ios::binary); in) {
                content.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            saved_.push_back(std::move(content));
        }
    }
    ~FileGuard()
    {
        std::error_code ec;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            fs::remove_all(files_[i], ec);
            if (saved_[i]) {
                std::ofstream(files_[i], std::ios::binary) << *saved_[i];
            }
        }
    }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;

private:
    std::vector<fs::path> files_;
    std::vector<std::optional<std::string>> saved_;
};

// Records the toolkit's log messages, which a GUI application would show in a message box.
class LogRecorder : public wxLog {
public:
    std::string text;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& message) override { text += Utf8(message) + "\n"; }
};

fs::path ConfigFile(const fs::path& root, const std::string& name)
{
    return root / "res" / "config" / name;
}

fs::path IconFile(const fs::path& root)
{
    return root / "res" / "icons" / "loading1.gif";
}

std::vector<fs::path> TestFiles()
{
    std::vector<fs::path> files;
    for (const fs::path& root : {kz::testing::DevRoot(), kz::testing::InstallRoot()}) {
        files.push_back(ConfigFile(root, kUserFile));
        files.push_back(ConfigFile(root, kUserFile + ".tmp"));
        files.push_back(ConfigFile(root, "50 probe.json"));
        files.push_back(IconFile(root));
    }
    return files;
}

// The pieces of an open window.
struct Controls {
    wxStaticText* text;
    wxButton* start;
    wxButton* cancel;
    wxAnimationCtrl* animation;
};

// The window over the simulated instrument (its pump) with the shipped animation; the configuration
// files, the icons and the registry are put back at the end.
class CalFlowRateBase : public kz::testing::GuiTest {
protected:
    CalFlowRateBase()
    {
        fs::create_directories(IconFile(kz::testing::DevRoot()).parent_path());
        fs::copy_file(fs::path(KZ_SHIPPED_ICONS) / "loading1.gif", IconFile(kz::testing::DevRoot()),
                      fs::copy_options::overwrite_existing);
        Res::LoadIcons();
    }
    ~CalFlowRateBase() override
    {
        CloseAllWindows();
        rig.reset();
        files.reset();
        Res::LoadConfig();
        Res::LoadIcons();
    }

    // A new window, built and shown as its opener does.
    CalFlowRateFrame* Open()
    {
        auto* frame = new CalFlowRateFrame(nullptr);
        frame->Init();
        frame->SetWindowStyle(frame->GetWindowStyle() | wxSTAY_ON_TOP);
        frame->Show();
        frame->Fit();
        window = frame;
        return frame;
    }
    Controls Find(wxWindow* frame)
    {
        return {dynamic_cast<wxStaticText*>(FindByName(frame, "staticText")),
                dynamic_cast<wxButton*>(FindByLabel(frame, "Start")),
                dynamic_cast<wxButton*>(FindByLabel(frame, "Cancel")),
                dynamic_cast<wxAnimationCtrl*>(FindByName(frame, "animationctrl"))};
    }
    std::string Label() { return Utf8(Find(window).text->GetLabelText()); }

    SimAxisView Pump() { return rig->Sim().Motors().Axis(kPumpAxis); }
    bool PumpJogging() { return Pump().busy && Pump().enabled; }
    bool PumpStandsDisabled() { return !Pump().busy && !Pump().enabled; }
    bool WindowGone() { return !window; }

    std::unique_ptr<FileGuard> files = std::make_unique<FileGuard>(TestFiles());
    std::unique_ptr<kz::testing::Rig> rig;
    wxWeakRef<CalFlowRateFrame> window;
};

// A fake clock: the run reads it once for each frame it takes.
struct FakeClock {
    Clock::time_point now = Clock::time_point(1h);
    int calls = 0;
    CalFlowRateFrame::ClockFunction Function()
    {
        return [this] {
            ++calls;
            return now;
        };
    }
};

// Scripted frames as the camera sink "main" and a fake clock; the pump on the simulated instrument.
class CalFlowRateTest : public CalFlowRateBase {
protected:
    CalFlowRateTest()
    {
        rig = std::make_unique<kz::testing::Rig>();
        scripted = std::make_unique<kz::testing::ScriptedSink>("main");
    }
    ~CalFlowRateTest() override
    {
        CloseAllWindows();
        scripted.reset();
    }

    CalFlowRateFrame* OpenWithFakeClock()
    {
        CalFlowRateFrame* frame = Open();
        frame->SetClock(clock.Function());
        return frame;
    }

    // Feeds frames of the flag until the run has taken one, which it then sees at `at` after the clock's
    // start. A frame that arrives while the run does not wait is never delivered, so it is fed again.
    void Deliver(FrameFlag flag, std::chrono::microseconds at)
    {
        clock.now = Clock::time_point(1h) + at;
        const int before = clock.calls;
        auto next_feed = Clock::now();
        kz::testing::FrameScript script;
        script.flag = flag;
        ASSERT_TRUE(PumpUntil([&] {
            if (clock.calls > before) {
                return true;
            }
            if (Clock::now() >= next_feed) {
                scripted->Feed(script);
                next_feed = Clock::now() + 100ms;
            }
            return false;
        })) << "frame " << FrameFlagName(flag) << " at " << at.count() << " us not taken";
        EXPECT_EQ(clock.calls, before + 1);
    }

    // Starts a run and waits until the pump jogs.
    void StartRun()
    {
        const Controls c = Find(window);
        Click(c.start);
        ASSERT_TRUE(window->running());
        EXPECT_FALSE(c.start->IsEnabled());
        ASSERT_TRUE(PumpUntil([&] { return PumpJogging(); })) << "the pump does not jog";
    }
    bool RunEnded() { return PumpUntil([&] { return !window->running(); }); }

    std::unique_ptr<kz::testing::ScriptedSink> scripted;
    FakeClock clock;
};

TEST_F(CalFlowRateTest, ControlsAsBuilt)
{
    kz::testing::ScopedLocale c_locale("C");
    Res::Set(12.5, kCalKey);
    CalFlowRateFrame* frame = Open();
    EXPECT_EQ(Utf8(frame->GetTitle()), "Cal Flow Rate");
    EXPECT_EQ(Utf8(frame->GetName()), "frame");
    EXPECT_EQ(frame->GetBackgroundColour(), *wxWHITE);
    const Controls c = Find(frame);
    ASSERT_TRUE(c.text && c.start && c.cancel && c.animation);
    for (wxWindow* w : {static_cast<wxWindow*>(c.text), static_cast<wxWindow*>(c.start),
                        static_cast<wxWindow*>(c.cancel), static_cast<wxWindow*>(c.animation)}) {
        EXPECT_EQ(w->GetParent(), frame);
    }
    EXPECT_EQ(Utf8(c.text->GetLabel()), "now: 12.50 \xCE\xBCL/min\nAre you ready?\nLoad Water 100\xCE\xBCL");
    EXPECT_EQ(Utf8(c.start->GetName()), "button");
    EXPECT_EQ(Utf8(c.cancel->GetName()), "button");
    EXPECT_TRUE(c.start->IsEnabled());
    EXPECT_EQ(c.animation->GetMinSize(), wxSize(94, 94));
    EXPECT_EQ(c.animation->GetSize().y, 94);
    EXPECT_TRUE(c.animation->HasFlag(wxBORDER_NONE));
    EXPECT_TRUE(c.animation->GetAnimation().IsOk()) << "the shipped GIF plays";
    EXPECT_EQ(c.animation->GetAnimation().GetSize(), wxSize(94, 94));
    EXPECT_TRUE(c.animation->IsPlaying());
    EXPECT_EQ(frame->prime_speed(), -10.0);
    EXPECT_EQ(frame->cal(), 12.5);

    // Top to bottom: animation, text, then Start left of Cancel.
    EXPECT_LT(c.animation->GetRect().GetBottom(), c.text->GetRect().GetTop());
    EXPECT_LT(c.text->GetRect().GetBottom(), c.start->GetRect().GetTop());
    EXPECT_EQ(c.start->GetRect().GetTop(), c.cancel->GetRect().GetTop());
    EXPECT_LT(c.start->GetRect().GetRight(), c.cancel->GetRect().GetLeft());
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "cal_flow_rate_idle").empty());
}

TEST_F(CalFlowRateTest, AGifThatDoesNotLoadLeavesTheAnimationEmpty)
{
    std::ofstream(IconFile(kz::testing::DevRoot()), std::ios::binary) << "GIF89a but nothing more";
    Res::LoadIcons();
    auto* recorder = new LogRecorder;
    wxLog* previous = wxLog::SetActiveTarget(recorder);
    CalFlowRateFrame* frame = Open();
    const std::string logged = recorder->text;
    delete wxLog::SetActiveTarget(previous);
    EXPECT_EQ(logged, "") << "no toolkit message box";
    const Controls c = Find(frame);
    ASSERT_TRUE(c.animation);
    EXPECT_FALSE(c.animation->GetAnimation().IsOk());
    EXPECT_FALSE(c.animation->IsPlaying());
    EXPECT_EQ(c.animation->GetMinSize(), wxSize(94, 94));
}

// The passage is timed from the first filled frame to the last filled one before an empty frame.
TEST_F(CalFlowRateTest, TimesThePassageOfTheFilledFrames)
{
    using std::chrono::microseconds;
    struct Step {
        FrameFlag flag;
        microseconds at;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* label;
        double cal; // 0: not stored
    };
    const auto ms = [](double v) { return microseconds(static_cast<long>(std::llround(v * 1000))); };
    const FrameFlag filled = FrameFlag::filled, empty = FrameFlag::empty, entering = FrameFlag::entering,
                    exiting = FrameFlag::exiting, unknown = FrameFlag::unknown;
    const Case cases[] = {
        {"30 s filled",
         {{filled, ms(0)}, {filled, ms(10000)}, {filled, ms(30000)}, {empty, ms(30500)}},
         "Flow Rate: 200.00 \xCE\xBCL/min\nTime: 30.00 sec", 200.0},
        {"1234.9 ms counts as 1234 ms",
         {{filled, ms(0)}, {filled, ms(1234.9)}, {empty, ms(1500)}},
         "Flow Rate: 4862.24 \xCE\xBCL/min\nTime: 1.23 sec", 100.0 / 1.234 * 60.0},
        {"empty and entering before the first filled frame are skipped",
         {{empty, ms(0)}, {entering, ms(500)}, {unknown, ms(700)}, {filled, ms(1000)}, {filled, ms(3000)},
          {empty, ms(3400)}},
         "Flow Rate: 3000.00 \xCE\xBCL/min\nTime: 2.00 sec", 3000.0},
        {"exiting frames neither end the passage nor extend it",
         {{filled, ms(0)}, {filled, ms(4000)}, {exiting, ms(5000)}, {filled, ms(6000)}, {exiting, ms(7000)},
          {entering, ms(7500)}, {empty, ms(8000)}},
         "Flow Rate: 1000.00 \xCE\xBCL/min\nTime: 6.00 sec", 1000.0},
        {"a single filled frame measures nothing",
         {{filled, ms(0)}, {empty, ms(100)}}, "Flow Rate: inf \xCE\xBCL/min\nTime: 0.00 sec", 0.0},
        {"less than a millisecond measures nothing",
         {{filled, ms(0)}, {filled, ms(0.9)}, {empty, ms(100)}}, "Flow Rate: inf \xCE\xBCL/min\nTime: 0.00 sec",
         0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Res::Set(10.0, kCalKey);
        kz::testing::LogCapture log;
        OpenWithFakeClock();
        StartRun();
        EXPECT_EQ(Label(), "Prime...");
        bool seen_measuring = false;
        for (const Step& s : c.steps) {
            Deliver(s.flag, s.at);
            seen_measuring = seen_measuring || Label() == "Measuring...";
        }
        ASSERT_TRUE(RunEnded());
        EXPECT_TRUE(seen_measuring);
        EXPECT_EQ(Label(), c.label);
        EXPECT_FALSE(window->measuring());
        EXPECT_TRUE(Find(window).start->IsEnabled());
        EXPECT_TRUE(PumpUntil([&] { return PumpStandsDisabled(); }, 5s)) << "the pump is stopped and disabled";
        if (c.cal > 0) {
            EXPECT_NEAR(Res::GetOr(0.0, kCalKey), c.cal, 1e-9);
            EXPECT_NEAR(window->cal(), c.cal, 1e-9);
            EXPECT_EQ(log.CountContaining("gives no flow rate"), 0);
        } else {
            EXPECT_EQ(Res::GetOr(0.0, kCalKey), 10.0) << "nothing stored";
            EXPECT_EQ(window->cal(), 10.0);
            EXPECT_EQ(log.Count(spdlog::level::warn,
                                "CalFlowRateFrame: a passage of 0 ms gives no flow rate; the calibration stays 10"),
                      1);
        }
        EXPECT_EQ(log.CountContaining("stopping the pump failed"), 0);
        window->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return WindowGone(); }));
    }
}

TEST_F(CalFlowRateTest, ScreenshotsOfARun)
{
    CalFlowRateFrame* frame = OpenWithFakeClock();
    StartRun();
    PumpFor(200ms);
    EXPECT_EQ(Label(), "Prime...");
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "cal_flow_rate_priming").empty());
    Deliver(FrameFlag::filled, 0s);
    PumpFor(200ms);
    EXPECT_EQ(Label(), "Measuring...");
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "cal_flow_rate_measuring").empty());
    Deliver(FrameFlag::filled, 30s);
    Deliver(FrameFlag::empty, 31s);
    ASSERT_TRUE(RunEnded());
    PumpFor(200ms);
    EXPECT_EQ(Label(), "Flow Rate: 200.00 \xCE\xBCL/min\nTime: 30.00 sec");
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "cal_flow_rate_result").empty());
}

TEST_F(CalFlowRateTest, JogsThePumpAtMinusItsInitSpeed)
{
    struct Case {
        double init_speed;
        double prime_speed;
        int32_t speed_word; // pulses per second at 0.001 units per pulse
    };
    for (const Case& c : {Case{10.0, -10.0, -10000}, Case{0.05, -0.05, -50}}) {
        SCOPED_TRACE(c.init_speed);
        Res::Set(c.init_speed, "/device/stages/pump/init_speed");
        CalFlowRateFrame* frame = OpenWithFakeClock();
        EXPECT_EQ(frame->prime_speed(), c.prime_speed);
        StartRun();
        EXPECT_EQ(Pump().speed, c.speed_word);
        EXPECT_EQ(Pump().mode, 0u) << "jog";
        Click(Find(frame).cancel);
        ASSERT_TRUE(RunEnded());
        frame->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return WindowGone(); }));
    }
}

// "Cancel" ends a run with the pump stopped and nothing stored; a second "Cancel" closes the window.
TEST_F(CalFlowRateTest, CancelWhilePrimingOrMeasuring)
{
    struct Case {
        const char* label;
        std::vector<FrameFlag> frames;
    };
    const Case cases[] = {
        {"Prime...", {}},
        {"Prime...", {FrameFlag::empty, FrameFlag::entering}},
        {"Measuring...", {FrameFlag::entering, FrameFlag::filled}},
        {"Measuring...", {FrameFlag::filled, FrameFlag::filled, FrameFlag::exiting}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label + std::to_string(c.frames.size()));
        Res::Set(10.0, kCalKey);
        kz::testing::LogCapture log;
        OpenWithFakeClock();
        StartRun();
        int at = 0;
        for (FrameFlag f : c.frames) {
            Deliver(f, std::chrono::seconds(at++));
        }
        EXPECT_EQ(Label(), c.label);
        const uint64_t stops_before = Pump().stop_commands;
        Click(Find(window).cancel);
        ASSERT_TRUE(RunEnded());
        EXPECT_TRUE(window) << "the first Cancel ends the run only";
        EXPECT_EQ(Label(), c.label);
        EXPECT_TRUE(Find(window).start->IsEnabled());
        EXPECT_FALSE(window->measuring());
        EXPECT_TRUE(PumpStandsDisabled());
        EXPECT_GT(Pump().stop_commands, stops_before);
        EXPECT_EQ(Res::GetOr(0.0, kCalKey), 10.0);
        EXPECT_EQ(window->cal(), 10.0);
        EXPECT_EQ(log.CountContaining("TaskGroup: system error"), 0);
        EXPECT_EQ(log.CountContaining("TaskGroup: exception"), 0);
        Click(Find(window).cancel);
        EXPECT_TRUE(PumpUntil([&] { return WindowGone(); })) << "the second Cancel closes";
    }
}

// The clean-up of a cancelled run cannot be cancelled in turn: a second "Cancel" while the pump is still
// stopping neither cuts that stop short nor closes the window.
TEST_F(CalFlowRateTest, ASecondCancelDuringTheCleanUpLetsThePumpStop)
{
    SimAxisSetup slow = rig->Sim().Motors().GetSetup(kPumpAxis);
    slow.stop_latency = 100; // status reads that stay busy after the stop
    rig->Sim().Motors().Setup(kPumpAxis, slow);
    kz::testing::LogCapture log;
    OpenWithFakeClock();
    StartRun();
    Click(Find(window).cancel);
    ASSERT_TRUE(window->running()) << "the clean-up waits for the pump";
    Click(Find(window).cancel);
    ASSERT_TRUE(RunEnded());
    EXPECT_TRUE(window);
    EXPECT_TRUE(PumpStandsDisabled());
    EXPECT_EQ(log.CountContaining("stopping the pump failed"), 0);
}

TEST_F(CalFlowRateTest, CancelBeforeAnyRunCloses)
{
    Open();
    Click(Find(window).cancel);
    EXPECT_TRUE(PumpUntil([&] { return WindowGone(); }));
    EXPECT_EQ(Pump().starts, 0u);
}

// A run cancelled while measuring leaves no start time behind: the next run times its own passage.
TEST_F(CalFlowRateTest, ACancelledMeasurementDoesNotCarryIntoTheNextRun)
{
    OpenWithFakeClock();
    StartRun();
    Deliver(FrameFlag::filled, 0s);
    Click(Find(window).cancel);
    ASSERT_TRUE(RunEnded());

    StartRun();
    EXPECT_EQ(Label(), "Prime...");
    Deliver(FrameFlag::filled, 100s);
    EXPECT_EQ(Label(), "Measuring...");
    Deliver(FrameFlag::filled, 103s);
    Deliver(FrameFlag::empty, 104s);
    ASSERT_TRUE(RunEnded());
    EXPECT_EQ(Label(), "Flow Rate: 2000.00 \xCE\xBCL/min\nTime: 3.00 sec");
    EXPECT_DOUBLE_EQ(Res::GetOr(0.0, kCalKey), 2000.0);
}

// Without any frame the run waits without holding the UI thread, and "Cancel" still ends it.
TEST_F(CalFlowRateTest, NoFramesAtAll)
{
    OpenWithFakeClock();
    StartRun();
    for (int i = 0; i < 3; ++i) {
        bool called = false;
        wxTheApp->CallAfter([&] { called = true; });
        ASSERT_TRUE(PumpUntil([&] { return called; }, 10s)) << "the UI thread is held";
        PumpFor(60ms);
    }
    EXPECT_EQ(clock.calls, 0);
    EXPECT_EQ(Label(), "Prime...");
    Click(Find(window).cancel);
    ASSERT_TRUE(RunEnded());
    EXPECT_TRUE(Find(window).start->IsEnabled());
    EXPECT_TRUE(PumpStandsDisabled());
}

TEST_F(CalFlowRateTest, ClosingDuringARunStopsThePumpAndReloadsTheConfiguration)
{
    const fs::path probe = ConfigFile(kz::testing::DevRoot(), "50 probe.json");
    for (const int measuring : {0, 1}) {
        SCOPED_TRACE(measuring ? "measuring" : "priming");
        Res::Set(10.0, kCalKey);
        OpenWithFakeClock();
        StartRun();
        if (measuring) {
            Deliver(FrameFlag::filled, 0s);
        }
        // A configuration file changes while the window is open: only a reload brings it in.
        std::ofstream(probe) << fmt::format(R"({{"probe": {}}})", 10 + measuring);
        window->Close();
        ASSERT_TRUE(PumpUntil([&] { return WindowGone(); }));
        EXPECT_TRUE(PumpStandsDisabled());
        EXPECT_EQ(Res::GetOr(0, "/probe"), 10 + measuring) << "reloaded";
        EXPECT_EQ(Res::GetOr(0.0, kCalKey), 10.0);
        // The window saved the rig's settings into the user file, so they came back with the reload.
        EXPECT_EQ(Res::Get("/device/avalon/port"), rig->Sim().PortName());
    }
}

// A finished run's calibration is saved when the window closes; when the save fails, a warning names it.
TEST_F(CalFlowRateTest, TheCalibrationIsSavedWhenTheWindowCloses)
{
    for (const bool save_fails : {false, true}) {
        SCOPED_TRACE(save_fails ? "save fails" : "saved");
        FileGuard user_files(TestFiles());
        if (save_fails) {
            // The temporary file of each save is a folder: no root's user file can be written.
            for (const fs::path& root : {kz::testing::DevRoot(), kz::testing::InstallRoot()}) {
                fs::create_directories(ConfigFile(root, kUserFile + ".tmp"));
            }
        }
        kz::testing::LogCapture log;
        OpenWithFakeClock();
        StartRun();
        Deliver(FrameFlag::filled, 0s);
        Deliver(FrameFlag::filled, 30s);
        Deliver(FrameFlag::empty, 31s);
        ASSERT_TRUE(RunEnded());
        ASSERT_EQ(Res::GetOr(0.0, kCalKey), 200.0);
        window->Close();
        ASSERT_TRUE(PumpUntil([&] { return WindowGone(); }));

        const std::string warning =
            "CalFlowRateFrame: the configuration was not saved; the reload drops /device/stages/pump/cal = 200";
        if (save_fails) {
            EXPECT_EQ(log.Count(spdlog::level::warn, warning), 1);
            EXPECT_EQ(Res::GetOr(10.0, kCalKey), 10.0);
        } else {
            EXPECT_EQ(log.Count(spdlog::level::warn, warning), 0);
            std::ifstream in(ConfigFile(kz::testing::DevRoot(), kUserFile));
            ASSERT_TRUE(in);
            const nlohmann::json user = nlohmann::json::parse(in);
            EXPECT_EQ(user.at("device").at("stages").at("pump").at("cal"), 200.0);
            EXPECT_EQ(Res::GetOr(0.0, kCalKey), 200.0) << "kept through the reload";
        }
    }
}

TEST_F(CalFlowRateTest, ClosingOnADeadBusReturnsWithinABound)
{
    kz::testing::AssertCapture asserts; // the jog task's bus failure asserts in its default handler
    kz::testing::LogCapture log;
    OpenWithFakeClock();
    StartRun();
    Deliver(FrameFlag::filled, 0s);
    rig->Sim().InjectFault(SimFault::drop_reply, 1 << 20);
    const auto start = Clock::now();
    window->Close();
    ASSERT_TRUE(PumpUntil([&] { return WindowGone(); }, 120s));
    // Each stop gives up after one unanswered transaction, far within the stage's own limit of 100 s.
    EXPECT_LT(Clock::now() - start, 40s);
    int stop_errors = 0;
    for (const auto& line : log.lines()) {
        stop_errors += line.level == spdlog::level::err &&
                       line.text.starts_with("CalFlowRateFrame: stopping the pump failed: ");
    }
    EXPECT_GE(stop_errors, 1) << "logged at error level";
    rig->Sim().InjectFault(SimFault::drop_reply, 0);
}

// A whole calibration on the rig: the simulated camera sees the slug that the priming pump moves.
class CalFlowRateRigTest : public CalFlowRateBase {
protected:
    CalFlowRateRigTest()
    {
        kz::testing::RigOptions options;
        options.model.slug_views = 8.0;
        model = options.model;
        rig = std::make_unique<kz::testing::Rig>(options);
    }
    SimRigConfig model;
};

TEST_F(CalFlowRateRigTest, CalibratesAgainstTheSlugThePumpMoves)
{
    CalFlowRateFrame* frame = Open();
    const Controls c = Find(frame);
    std::vector<std::string> labels;
    // The fill states the sink reported, each with the times the frame was taken and came, for a failure's
    // message.
    std::string flags;
    const auto t0 = Clock::now();
    const auto since_t0 = [&](auto t) { return std::chrono::duration<double>(t - t0).count(); };
    // The frames as seen here, on the window's own thread (when they come, and when the camera took them):
    // the first and the last filled one, and the longest time between two of them.
    struct Seen {
        double first_filled = -1.0;
        double last_filled = -1.0;
        double previous = -1.0;
        double max_gap = 0.0;

        void Add(double t, bool filled)
        {
            if (previous >= 0.0) {
                max_gap = std::max(max_gap, t - previous);
            }
            previous = t;
            if (filled) {
                first_filled = first_filled < 0.0 ? t : first_filled;
                last_filled = t;
            }
        }
        double Filled() const { return last_filled - first_filled; }
    };
    Seen arrived;
    Seen exposed;
    std::shared_ptr<Frame> last;
    const auto record = [&] {
        if (auto f = Devices::GetCameraSink("main")->GetLastFrame(); f && f != last) {
            last = f;
            const double t = since_t0(Clock::now());
            const double taken = since_t0(f->host_time);
            flags += fmt::format("{}@{:.2f}/{:.2f} ", FrameFlagName(f->flag), taken, t);
            arrived.Add(t, f->flag == FrameFlag::filled);
            exposed.Add(taken, f->flag == FrameFlag::filled);
        }
        const std::string l = Label();
        if (labels.empty() || labels.back() != l) {
            labels.push_back(l);
        }
    };
    Click(c.start);
    ASSERT_TRUE(frame->running());
    EXPECT_TRUE(PumpUntil([&] { return PumpJogging(); }));
    EXPECT_EQ(Pump().speed, -10000) << "-10 units/s at 0.001 units per pulse";
    ASSERT_TRUE(PumpUntil([&] {
        record();
        return !frame->running();
    }, 60s)) << "last label: " << Label() << "; frames: " << flags;
    record();

    // The window times the first and the last filled frame as they come to it, which is what this test
    // saw come, but for the frames one of the two missed: at most one gap between frames at either end.
    const double cal = Res::GetOr(0.0, kCalKey);
    ASSERT_GT(cal, 0.0);
    ASSERT_GE(arrived.first_filled, 0.0) << "frames: " << flags;
    EXPECT_NEAR(100.0 / cal * 60.0, arrived.Filled(), 2.0 * arrived.max_gap + 0.01)
        << "the window timed " << 100.0 / cal * 60.0 << " s; frames: " << flags;
    // The camera shows the slug the pump moves. The view is filled while the slug's front is above the view
    // and its tail below it: slug length less one view height, at the pump's speed in pulses per second.
    // Measured on the frames' exposure times, which a loaded machine delays less than their delivery;
    // each edge of the slug falls somewhere in the gap between two frames.
    const double seconds = (model.slug_views - 1.0) * model.pump_pulses_per_view / 10000.0;
    EXPECT_NEAR(exposed.Filled(), seconds, seconds * 0.08 + 2.0 * exposed.max_gap)
        << "exposed filled for " << exposed.Filled() << " s, expected " << seconds << "; frames: " << flags;
    EXPECT_EQ(frame->cal(), cal);
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(labels[labels.size() - 3], "Prime...");
    EXPECT_EQ(labels[labels.size() - 2], "Measuring...");
    // The window times whole milliseconds and shows their seconds (6.915 s as "6.92", which the time
    // computed back from the flow, 6.91499..., would not give).
    const double shown_seconds = static_cast<double>(std::llround(100.0 / cal * 60.0 * 1000.0)) / 1000.0;
    EXPECT_EQ(labels.back(), fmt::format("Flow Rate: {:.2f} \xCE\xBCL/min\nTime: {:.2f} sec", cal, shown_seconds));
    EXPECT_TRUE(c.start->IsEnabled());
    EXPECT_TRUE(PumpStandsDisabled());
    EXPECT_EQ(Pump().mode, 0u);
}

} // namespace
} // namespace kz::ui
