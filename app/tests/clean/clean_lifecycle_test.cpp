// The cleaning window around its runs: controls and settings as built, the drain's choice of frames, second
// starts and remote calls while a run ends, closing in every state, a stuck pump, a dead bus and no pump.
#include "clean_fixture.h"

#include "kz/async.h"
#include "kz/camera_sink.h"
#include "kz/error.h"
#include "kz/frame.h"
#include "kz/task_group.h"
#include "kz/testing/test_env.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <system_error>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/log.h>

namespace kz::ui {
namespace {

namespace fs = std::filesystem;
using namespace kz::ui::testing;
using Clock = std::chrono::steady_clock;

const std::string kAgain = "Clean again?";
const std::string kDraining = "Draining...";
const std::string kRunning = "cleaning already running";

// Records the toolkit's log messages, which a GUI application would show in a message box.
class LogRecorder : public wxLog {
public:
    std::string text;

protected:
    void DoLogTextAtLevel(wxLogLevel, const wxString& message) override { text += message.utf8_string() + "\n"; }
};

int ErrorLines(const kz::testing::LogCapture& log, const std::string& fragment)
{
    int n = 0;
    for (const auto& line : log.lines()) {
        n += line.level == spdlog::level::err && line.text.find(fragment) != std::string::npos;
    }
    return n;
}

// What a refused remote start raised: its code and text.
struct Refusal {
    std::error_code code;
    std::string text;
};

class CleanLifecycleTest : public CleanTest {
protected:
    // Runs the remote start; what it raised, if it raised.
    std::optional<Refusal> TryRemoteStart()
    {
        try {
            RemoteStart();
        } catch (const std::system_error& e) {
            return Refusal{e.code(), e.what()};
        }
        return std::nullopt;
    }
    // Starts a run on the road and waits until its first second shows and the pump jogs.
    void StartRun(bool remote)
    {
        if (remote) {
            RemoteStart();
        } else {
            Click(Find().start);
        }
        ASSERT_TRUE(WaitStatus("Cleaning... 1/3"));
        ASSERT_TRUE(PumpUntil([&] { return Jogging(); }));
    }
    // Feeds the frame and waits until the sink has delivered it.
    void Deliver(FrameFlag flag)
    {
        kz::testing::FrameScript script;
        script.flag = flag;
        const std::shared_ptr<Frame> frame = kz::testing::MakeFrame(script);
        scripted->Feed(frame);
        ASSERT_TRUE(PumpUntil([&] { return scripted->sink->GetLastFrame() == frame; }))
            << FrameFlagName(flag) << " frame not delivered";
        PumpFor(30ms);
    }
    // Counts the window's destroy events from now on, and those at which the window, already being
    // deleted, was scheduled for deletion once more.
    void DestroyEvents()
    {
        destroyed = 0;
        rescheduled = 0;
        window->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == static_cast<wxObject*>(window.get())) {
                ++destroyed;
                rescheduled += wxTheApp->IsScheduledForDestruction(window.get()) ? 1 : 0;
            }
            event.Skip();
        });
    }

    int destroyed = 0;
    int rescheduled = 0;
};

TEST_F(CleanLifecycleTest, ControlsAsBuiltWithAndWithoutThePicture)
{
    for (const bool picture : {true, false}) {
        SCOPED_TRACE(picture ? "picture" : "no picture");
        if (picture) {
            ASSERT_TRUE(WritePicture());
        } else {
            fs::remove(PictureFile());
            Res::LoadIcons();
        }
        kz::testing::LogCapture log;
        auto* recorder = new LogRecorder;
        wxLog* previous = wxLog::SetActiveTarget(recorder);
        CleanDialog* dialog = Open();
        wxLog::FlushActive();
        wxLog::SetActiveTarget(previous);
        EXPECT_EQ(recorder->text, "") << "no message box";
        delete recorder;

        EXPECT_EQ(dialog->GetTitle().utf8_string(), "Clean");
        EXPECT_EQ(dialog->GetName().utf8_string(), "frame");
        const Controls c = Find();
        ASSERT_TRUE(c.picture && c.status && c.start && c.cancel);
        EXPECT_EQ(Status(), "Are you ready?");
        EXPECT_EQ(c.start->GetName(), "button");
        EXPECT_EQ(c.cancel->GetName(), "button");
        EXPECT_TRUE(c.start->IsEnabled());
        EXPECT_TRUE(c.cancel->IsEnabled());
        EXPECT_EQ(c.picture->GetMinSize(), wxSize(96, 96));
        EXPECT_EQ(c.picture->GetSize().y, 96);
        EXPECT_EQ(c.picture->GetBitmap().IsOk(), picture);
        EXPECT_EQ(log.Count(spdlog::level::warn, fmt::format("CleanDialog: the picture 'cleanL' did not load from {}",
                                                             Res::GetIcon("cleanL").string())),
                  picture ? 0 : 1);
        // Top to bottom picture, status, buttons; "Start" left of "Cancel"; the buttons styled.
        EXPECT_LT(c.picture->GetRect().GetBottom(), c.status->GetRect().GetTop());
        EXPECT_LT(c.status->GetRect().GetBottom(), c.start->GetRect().GetTop());
        EXPECT_LT(c.start->GetRect().GetRight(), c.cancel->GetRect().GetLeft());
        EXPECT_EQ(c.start->GetRect().y, c.cancel->GetRect().y);
        EXPECT_EQ(c.cancel->GetBackgroundColour(), wxColour("#2f6db5"));
        EXPECT_EQ(c.start->GetSize().y, 34);
        EXPECT_TRUE(PumpIdle());
        EXPECT_EQ(Axis().starts, 0u) << "opening starts nothing";
        dialog->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
    }
}

TEST_F(CleanLifecycleTest, SettingsAreReadOnceAndAWrongTypeRefusesTheWindow)
{
    using json = nlohmann::json;
    struct Row {
        json speed; // absent when discarded
        json seconds;
        std::optional<double> expected_speed; // empty: the constructor raises
        int expected_seconds;
    };
    const Row rows[] = {
        {json::value_t::discarded, json::value_t::discarded, 1.0, 60},
        {nullptr, nullptr, 1.0, 60},
        {json::object(), json::array(), 1.0, 60},
        {2.5, 5, 2.5, 5},
        {-0.5, 0, -0.5, 0},
        {"fast", 3, std::nullopt, 0},
        {1.0, "ten", std::nullopt, 0},
        {1.0, json::array({1}), std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("speed {} seconds {}", row.speed.dump(), row.seconds.dump()));
        Res::Set(nullptr, kSpeedKey);
        Res::Set(nullptr, kSecondsKey);
        if (!row.speed.is_discarded()) {
            Res::Set(row.speed, kSpeedKey);
        }
        if (!row.seconds.is_discarded()) {
            Res::Set(row.seconds, kSecondsKey);
        }
        const std::size_t windows = wxTopLevelWindows.GetCount();
        if (row.expected_speed) {
            auto* dialog = new CleanDialog(nullptr);
            EXPECT_EQ(dialog->clean_speed(), *row.expected_speed);
            EXPECT_EQ(dialog->clean_seconds(), row.expected_seconds);
            // Read once: a later change does not reach the window.
            Res::Set(9.0, kSpeedKey);
            Res::Set(9, kSecondsKey);
            EXPECT_EQ(dialog->clean_speed(), *row.expected_speed);
            EXPECT_EQ(dialog->clean_seconds(), row.expected_seconds);
            dialog->Destroy();
            Pump();
        } else {
            EXPECT_THROW(new CleanDialog(nullptr), json::type_error);
            Pump();
            EXPECT_EQ(wxTopLevelWindows.GetCount(), windows) << "no window is left";
        }
    }
}

TEST_F(CleanLifecycleTest, ThePumpRunsAtMinusTheCleanSpeed)
{
    struct Row {
        double speed;
        int32_t pulses;
    };
    for (const Row& row : {Row{1.0, -1000}, Row{0.25, -250}, Row{-2.0, 2000}}) {
        SCOPED_TRACE(row.speed);
        Res::Set(row.speed, kSpeedKey);
        Open();
        Click(Find().start);
        EXPECT_TRUE(PumpUntil([&] { return Jogging(row.pulses); })) << Axis().speed;
        Click(Find().cancel);
        ASSERT_TRUE(WaitStatus(kAgain));
        EXPECT_TRUE(PumpIdle());
        window->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
    }
}

// Scripted frames as the camera sink "main".
class CleanDrainTest : public CleanLifecycleTest {
protected:
    CleanDrainTest() { scripted = std::make_unique<kz::testing::ScriptedSink>("main"); }
};

TEST_F(CleanDrainTest, TheDrainEndsAtTheFirstEmptyFrameDeliveredAfterItBegan)
{
    Open();
    DestroyEvents();
    StartRun(true);
    // Empty frames before the remote stop, and after it while the current second runs out: not seen.
    Deliver(FrameFlag::empty);
    RemoteStop();
    EXPECT_TRUE(window->stop_requested());
    Deliver(FrameFlag::empty);
    ASSERT_EQ(Status(), "Cleaning... 1/3") << "the second ran out before the frame came";
    ASSERT_TRUE(WaitStatus(kDraining));
    // Skipped: a null frame, and every fill state but empty.
    scripted->sink->Push(nullptr);
    for (const FrameFlag flag : {FrameFlag::unknown, FrameFlag::entering, FrameFlag::filled, FrameFlag::exiting}) {
        Deliver(flag);
    }
    PumpFor(200ms);
    ASSERT_FALSE(Gone()) << "ended on a frame that is not empty";
    EXPECT_EQ(Status(), kDraining);
    EXPECT_TRUE(Jogging()) << "the pump runs on while draining";
    Deliver(FrameFlag::empty);
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(PumpIdle());
    EXPECT_EQ(Axis().starts, 1u);
}

TEST_F(CleanDrainTest, ClosingDuringADrainDestroysTheWindowOnceAndStopsThePump)
{
    Open();
    DestroyEvents();
    StartRun(true);
    RemoteStop();
    ASSERT_TRUE(WaitStatus(kDraining));
    EXPECT_FALSE(Find().cancel->IsEnabled());
    window->Close();
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
    // Stopped within the destructor.
    EXPECT_TRUE(PumpIdle());
    PumpFor(300ms);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(rescheduled, 0) << "the run's end destroyed the window again while it was being deleted";
}

TEST_F(CleanLifecycleTest, ASecondStartIsRefusedWhileARunGoes)
{
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote run" : "local run");
        NewRig();
        Open();
        StartRun(remote);
        const SimAxisView before = Axis();
        kz::testing::LogCapture log;
        Click(Find().start); // queued while the run goes
        const std::optional<Refusal> refused = TryRemoteStart();
        ASSERT_TRUE(refused) << "a second run was started";
        EXPECT_EQ(refused->code, make_error_code(Errc::not_ready));
        EXPECT_NE(refused->text.find(kRunning), std::string::npos) << refused->text;
        EXPECT_EQ(log.CountContaining("CleanDialog: Start ignored"), 1);
        PumpFor(300ms);
        EXPECT_EQ(Axis().starts, before.starts) << "no second jog";
        EXPECT_EQ(Axis().speed, before.speed);
        EXPECT_EQ(window->remote_started(), remote);
        EXPECT_EQ(Find().cancel->IsEnabled(), !remote);
        if (remote) {
            ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
        } else {
            Click(Find().cancel);
            ASSERT_TRUE(WaitStatus(kAgain));
            // No other run goes on beside.
            PumpFor(1200ms);
            EXPECT_EQ(Status(), kAgain);
            EXPECT_FALSE(window->running());
        }
        EXPECT_TRUE(PumpIdle());
        EXPECT_EQ(Axis().starts, 1u);
    }
}

// Waits on the UI executor until the pump is told to stop, then makes a remote stop and a remote start as
// requests arriving at that moment would.
struct Probe {
    bool ran = false;
    bool window_open = false;
    std::optional<Refusal> refused;
};

asio::awaitable<void> AsyncProbe(std::shared_ptr<Stage> pump, wxWeakRef<CleanDialog>* window, Probe* probe)
{
    while (!pump->GetState().stop_requested) {
        co_await AsyncSleep(std::chrono::milliseconds(1));
    }
    probe->ran = true;
    probe->window_open = *window;
    if (!*window) {
        co_return;
    }
    (*window)->OnStop();
    try {
        (*window)->OnStart();
    } catch (const std::system_error& e) {
        probe->refused = Refusal{e.code(), e.what()};
    }
}

TEST_F(CleanLifecycleTest, RemoteCallsWhileTheRunStopsThePumpDoNothingOrAreRefused)
{
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote run" : "local run");
        NewRig();
        Open();
        DestroyEvents();
        StartRun(remote);
        const std::shared_ptr<Stage> pump = Devices::GetStage("pump");
        // The pump takes a while to come to a stand once told to.
        SimAxisSetup slow = rig->Sim().Motors().GetSetup(kPumpAxis);
        slow.stop_latency = 100;
        rig->Sim().Motors().Setup(kPumpAxis, slow);
        Probe probe;
        TaskGroup probes;
        probes.Start(AsyncProbe(pump, &window, &probe), TaskGroup::DefaultHandler);
        if (!remote) {
            Click(Find().cancel);
        }
        ASSERT_TRUE(PumpUntil([&] { return probe.ran; }, 20s));
        EXPECT_TRUE(probe.window_open);
        ASSERT_TRUE(probe.refused) << "a second run was started";
        EXPECT_EQ(probe.refused->code, make_error_code(Errc::not_ready));
        EXPECT_NE(probe.refused->text.find(kRunning), std::string::npos);
        if (remote) {
            ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
            PumpFor(300ms);
            EXPECT_EQ(destroyed, 1);
        } else {
            ASSERT_TRUE(WaitStatus(kAgain)) << "the remote stop closed the window";
            PumpFor(1200ms);
            EXPECT_FALSE(Gone());
            EXPECT_EQ(Status(), kAgain);
            EXPECT_TRUE(Find().start->IsEnabled());
            EXPECT_FALSE(window->running());
            EXPECT_FALSE(window->remote_started());
            EXPECT_FALSE(window->stop_requested());
        }
        EXPECT_TRUE(PumpIdle());
        EXPECT_EQ(Axis().starts, 1u) << "no second jog";
        probes.Stop();
        slow.stop_latency = 0;
        rig->Sim().Motors().Setup(kPumpAxis, slow);
    }
}

// Waits on the UI executor until the window offers another run, then starts one remotely at once.
asio::awaitable<void> AsyncStartWhenIdle(wxWeakRef<CleanDialog>* window, bool* started)
{
    while (*window && (*window)->running()) {
        co_await AsyncSleep(std::chrono::microseconds(200));
    }
    if (*window) {
        (*window)->OnStart();
        *started = true;
    }
}

TEST_F(CleanLifecycleTest, ARunStartedRightAfterAnotherEndedJogsThePump)
{
    Open();
    const uint64_t violations = rig->Sim().Violations();
    // A run cancelled as soon as it began: its jog is still on its way to the pump when the run ends.
    Click(Find().start);
    ASSERT_TRUE(PumpUntil([&] { return window->running(); }));
    bool started = false;
    TaskGroup probes;
    probes.Start(AsyncStartWhenIdle(&window, &started), TaskGroup::DefaultHandler);
    Click(Find().cancel);
    ASSERT_TRUE(PumpUntil([&] { return started; }));
    // The ended run's jog does not disable the axis under the new one.
    EXPECT_TRUE(PumpUntil([&] { return Jogging(); }, 5s));
    EXPECT_EQ(rig->Sim().Violations(), violations);
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
    EXPECT_TRUE(PumpIdle());
    probes.Stop();
}

TEST_F(CleanLifecycleTest, ClosingWhileIdleStopsAndDisablesThePump)
{
    Open();
    const std::shared_ptr<Stage> pump = Devices::GetStage("pump");
    ASSERT_FALSE(EventLoop::Run(pump->AsyncJog(2.0, false)));
    ASSERT_TRUE(PumpUntil([&] { return Jogging(2000); }));
    window->Close();
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
    EXPECT_TRUE(PumpIdle()) << "stopped within the destructor";
}

TEST_F(CleanLifecycleTest, ClosingWithAStuckPumpReturnsWithinTheStopGrace)
{
    kz::testing::AssertCapture asserts; // the jog task may fail on the stuck axis
    Open();
    StartRun(false);
    const std::shared_ptr<Stage> pump = Devices::GetStage("pump");
    SimAxisSetup stuck = rig->Sim().Motors().GetSetup(kPumpAxis);
    stuck.stuck = true;
    rig->Sim().Motors().Setup(kPumpAxis, stuck);
    pump->SetStopGrace(300ms);
    kz::testing::LogCapture log;
    const auto start = Clock::now();
    window->Close();
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }, 60s));
    // Two stops (the run's end and the destructor's), each given up after the grace; the stage's own
    // grace of 10 s would take 20 s.
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_GE(ErrorLines(log, "CleanDialog: stopping the pump failed - "), 1);
    stuck.stuck = false;
    rig->Sim().Motors().Setup(kPumpAxis, stuck);
    pump->SetStopGrace(Stage::kDefaultStopGrace);
}

TEST_F(CleanLifecycleTest, OnADeadBusTheJogFailsAndTheCountGoesOn)
{
    kz::testing::AssertCapture asserts; // the jog task's failure asserts in its default handler
    kz::testing::LogCapture log;
    rig->Sim().HangUp();
    Open();
    std::vector<std::string> seen{Status()};
    Click(Find().start);
    ASSERT_TRUE(PumpUntil([&] {
        if (seen.empty() || seen.back() != Status()) {
            seen.push_back(Status());
        }
        return Status() == kAgain;
    }, 30s));
    EXPECT_EQ(seen, (std::vector<std::string>{"Are you ready?", "Cleaning... 1/3", "Cleaning... 2/3",
                                              "Cleaning... 3/3", kAgain}));
    EXPECT_GE(ErrorLines(log, "[kz:203]"), 1) << "the jog's failure";
    EXPECT_GE(asserts.count(), 1);
    EXPECT_GE(ErrorLines(log, "CleanDialog: stopping the pump failed - "), 1);
    EXPECT_TRUE(Find().start->IsEnabled());
    const auto start = Clock::now();
    window->Close();
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }, 30s));
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(CleanLifecycleTest, WithoutAPumpARunFailsClearlyAndStopsSkipIt)
{
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "remote run" : "local run");
        NewRig();
        Res::Set(nullptr, "/device/stages/pump");
        kz::testing::AssertCapture asserts; // the run's failure asserts in its default handler
        kz::testing::LogCapture log;
        Open();
        EXPECT_EQ(log.Count(spdlog::level::err, "CleanDialog: no stage 'pump'; a run will fail"), 1);
        const uint64_t requests = rig->Sim().Requests();
        if (remote) {
            RemoteStart();
            ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
        } else {
            Click(Find().start);
            ASSERT_TRUE(WaitStatus(kAgain));
            EXPECT_TRUE(Find().start->IsEnabled());
            EXPECT_TRUE(Find().cancel->IsEnabled());
            window->Close();
            ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
        }
        EXPECT_GE(ErrorLines(log, "no stage 'pump' to clean with"), 1);
        EXPECT_EQ(asserts.count(), 1);
        EXPECT_EQ(rig->Sim().Requests(), requests) << "nothing sent to the instrument";
    }
}

} // namespace
} // namespace kz::ui
