// The auto-focus window: its controls and configuration, the channel procedures on the rig (the pump's
// travel fills and empties the simulated camera's channel) and with scripted frames, homing failures,
// "Cancel", closing in the middle of a procedure, draining and closing, and the remote focus.
#include "auto_focus_fixture.h"

#include "kz/camera_sink.h"
#include "kz/error.h"
#include "kz/event_loop.h"

#include <asio/co_spawn.hpp>

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <wx/statbmp.h>

namespace kz::ui {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using AsyncFn = asio::awaitable<void> (AutoFocusDialog::*)(wxStaticText*);

TEST_F(AutoFocusTest, ControlsAndConfigurationAsBuilt)
{
    // Overrides go in before Open, because the window takes its values when it is built. The
    // speeds of x and y differ so that the check can tell which of them was read. Flow rate, step
    // count and region are not set here, so their expectations rest on the configuration already
    // in Res.
    Res::Set(2.5, "/device/stages/x/move_speed");
    Res::Set(9.0, "/device/stages/y/move_speed");
    Res::Set(0.125, "/device/auto_focus/focus_offset");
    Res::Set(0.002, "/device/auto_focus/focus_step");
    AutoFocusDialog* dialog = Open();
    EXPECT_EQ(Utf8(dialog->GetTitle()), "Auto Focus");
    EXPECT_EQ(Utf8(dialog->GetName()), "frame");
    EXPECT_EQ(dialog->move_speed(), 2.5) << "the speed of x serves both axes";
    EXPECT_EQ(dialog->flow_rate(), 10.0);
    EXPECT_EQ(dialog->focus_numofstep(), 4);
    EXPECT_EQ(dialog->focus_step(), 0.002);
    EXPECT_EQ(dialog->focus_offset(), 0.125) << "read although asked for without the leading slash";
    EXPECT_EQ(dialog->roi().width, 0.4);
    EXPECT_EQ(dialog->roi().lower_right.y, 0.05);
    EXPECT_FALSE(dialog->error());
    EXPECT_FALSE(dialog->IsRunning());

    auto* picture = dynamic_cast<wxStaticBitmap*>(kz::testing::FindByName(dialog, "staticBitmap"));
    // The cast gives null both when nothing has that name and when the control found is of another
    // class, so the test has to end here before the pointer is used.
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetMinSize(), wxSize(96, 96));
    EXPECT_EQ(picture->GetSize().y, 96);
    EXPECT_TRUE(picture->GetBitmap().IsOk()) << "the shipped picture";
    EXPECT_EQ(Utf8(dialog->status_text()->GetLabel()), "Are you ready?\nLoad Water 1mL");
    EXPECT_EQ(Utf8(dialog->status_text()->GetName()), "staticText");
    wxButton* full = Button("Full");
    wxButton* quick = Button("Quick");
    wxButton* cancel = Button("Cancel");
    ASSERT_TRUE(full && quick && cancel);
    for (wxButton* b : {full, quick, cancel}) {
        EXPECT_EQ(Utf8(b->GetName()), "button");
        EXPECT_TRUE(b->IsEnabled());
    }
    // Picture, text, then the buttons left to right.
    EXPECT_LT(picture->GetRect().GetBottom(), dialog->status_text()->GetRect().GetTop());
    // wxRect's bottom and right are the last pixels inside the rectangle, so the strict comparison
    // still accepts controls that touch: a picture at y 10 with height 96 ends at 105, and a text
    // starting at 106 passes.
    EXPECT_LT(dialog->status_text()->GetRect().GetBottom(), full->GetRect().GetTop());
    EXPECT_LT(full->GetRect().GetRight(), quick->GetRect().GetLeft());
    EXPECT_LT(quick->GetRect().GetRight(), cancel->GetRect().GetLeft());
    PumpFor(300ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(dialog, "auto_focus_idle").empty());
}

TEST_F(AutoFocusTest, APictureThatDoesNotLoadIsLoggedWithoutAMessageBox)
{
    // The temporary stream closes at the end of this statement, so the bad bytes are on disk
    // before LoadIcons reads the folder again. Both steps have to come before Open.
    std::ofstream(Icon(), std::ios::binary) << "not a PNG";
    Res::LoadIcons();
    kz::testing::LogCapture log;
    Open();
    EXPECT_EQ(log.CountContaining("AutoFocusDialog: no picture from "), 1);
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(wx_log->lines.empty()) << wx_log->lines.front();
}

TEST_F(AutoFocusTest, AValueOfTheWrongTypeMakesNoWindow)
{
    for (const char* key : {"/device/auto_focus/flow_rate", "/device/auto_focus/focus_numofstep",
                            "/device/auto_focus/ROI/upper_right_offset/y", "/device/stages/x/move_speed"}) {
        SCOPED_TRACE(key);
        // Each pass spoils one key with a string where a number is read. LoadConfig at the end of
        // the pass puts the configuration back, so the next key is tested alone.
        Res::Set(std::string("fast"), key);
        AutoFocusDialog* dialog = nullptr;
        try {
            dialog = new AutoFocusDialog(nullptr);
            ADD_FAILURE() << "a window was made";
        } catch (const nlohmann::json::type_error& e) {
            // 302 is the JSON library's id for reading a value as a type it does not hold. The id
            // tells this apart from other type errors, such as indexing into something that is not
            // an object.
            EXPECT_EQ(e.id, 302);
        }
        // When the constructor throws, the assignment does not happen and the pointer stays null.
        // Destroy therefore runs only in the failing case, so that an unexpected window does not
        // linger into the next pass.
        if (dialog) {
            dialog->Destroy();
        }
        Res::LoadConfig();
    }
}

// With the rig's camera: the pump's travel fills the channel; already filled, the pump stays.
TEST_F(AutoFocusTest, CheckFilledPumpsUntilTheChannelIsFilledAndLeavesAFilledOneAlone)
{
    Open();
    const uint64_t starts = Axis(kPump).starts;
    std::vector<std::string> statuses;
    bool jogged = false;
    const auto end = StartInWindow(window->AsyncCheckFilled(window->status_text()));
    ASSERT_TRUE(PumpNoting(statuses, [&] {
        // The jog is over by the time the procedure is done, so speed and mode have to be sampled
        // while the axis is busy. The flag proves that at least one sample was taken; without it
        // these checks could pass by not running.
        if (Axis(kPump).busy) {
            jogged = true;
            EXPECT_EQ(Axis(kPump).speed, -10000) << "-flow rate at 0.001 units per pulse";
            EXPECT_EQ(Axis(kPump).mode, 0u);
        }
        return end->done;
    }));
    ASSERT_FALSE(end->error) << ErrorText(end->error);
    EXPECT_TRUE(jogged);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Are you ready?\nLoad Water 1mL",
                                                   "Checking if the channel is filled...", "Channel is filled."}));
    // The procedure can report its end before the axis has come to a stand, so this waits up to 5
    // s instead of checking once.
    EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kPump); }, 5s)) << "stopped when filled";
    EXPECT_EQ(Devices::GetCameraSink("main")->GetLastFrame()->FillState(31, 0.1), FrameFlag::filled);

    // Filled now: a second check takes a second and leaves the pump alone.
    const uint64_t after_fill = Axis(kPump).starts;
    // Shows that the counter does rise with a jog, which gives the later check for an unchanged
    // count its meaning.
    EXPECT_GT(after_fill, starts);
    const auto t0 = Clock::now();
    EXPECT_FALSE(RunInWindow(window->AsyncCheckFilled(window->status_text())));
    EXPECT_GE(Clock::now() - t0, 1s);
    EXPECT_EQ(Axis(kPump).starts, after_fill);
    EXPECT_EQ(Status(), "Channel is filled.");
}

TEST_F(AutoFocusTest, DrainEmptiesTheChannelPumpsThreeSecondsMoreAndStops)
{
    Open();
    // The channel has to be full before the drain begins. Otherwise the first sample below would
    // already read as not filled, and the time measured would not start at the emptying.
    ASSERT_FALSE(RunInWindow(window->AsyncCheckFilled(window->status_text())));
    std::vector<std::string> statuses;
    Clock::time_point emptied{};
    // The fill has already sent stop commands, so the count is taken here and only a higher one
    // shows that the drain itself stopped the pump.
    const uint64_t stops = Axis(kPump).stop_commands;
    const auto end = StartInWindow(window->AsyncDrain(window->status_text()));
    ASSERT_TRUE(PumpNoting(statuses, [&] {
        const auto last = Devices::GetCameraSink("main")->GetLastFrame();
        // Keeps the first moment only; the default time point stands for "not seen yet". Any state
        // other than filled counts, so a channel that is still emptying already starts the clock.
        if (emptied == Clock::time_point{} && last && last->FillState(31, 0.1) != FrameFlag::filled) {
            emptied = Clock::now();
        }
        return end->done;
    }));
    EXPECT_FALSE(end->error) << ErrorText(end->error);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Channel is filled.", "Draining the water...", "Channel drained."}));
    const Clock::time_point ended = Clock::now();
    ASSERT_NE(emptied, Clock::time_point{}) << "the channel never read other than filled";
    // The limit lies below 3 s because the test sees the change at its own polling, perhaps later
    // than the procedure did. Noticed 150 ms late, a wait of 3 s measures as 2850 ms.
    EXPECT_GE(ended - emptied, 2800ms) << "3 s more after the channel emptied";
    EXPECT_LT(ended - emptied, 10s) << "not the 30 s limit (a loaded machine renders frames late)";
    EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kPump); }, 5s));
    EXPECT_GT(Axis(kPump).stop_commands, stops);
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(window, "auto_focus_drained").empty());
    const auto last = Devices::GetCameraSink("main")->GetLastFrame();
    EXPECT_NE(last->FillState(31, 0.1), FrameFlag::filled);
}

TEST_F(AutoFocusTest, ADrainThatStartsEmptyStopsThePumpAfterAboutThreeSeconds)
{
    Open();
    FrameScript script;
    // No frame ever reads as filled, so the drain has no change to wait for. The lower limit below
    // shows that it still pumps its three seconds, the upper one that it does not go on to its
    // time limit.
    script.frame = [](int) { return MakeFrame(FrameFlag::empty); };
    UseScript(script);
    const auto t0 = Clock::now();
    EXPECT_FALSE(RunInWindow(window->AsyncDrain(window->status_text())));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 6s);
    EXPECT_EQ(Status(), "Channel drained.");
    EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kPump); }, 5s));
    EXPECT_GT(Axis(kPump).stop_commands, 0u);
}

// The blank from scripted frames: 31 after the one dropped, each numbered as it is taken.
TEST_F(AutoFocusTest, MakeBlankBuildsInstallsAndStoresTheBackground)
{
    Open();
    FrameScript script;
    // Calls count from 0, so calls 1 to 31 give values from 100 to 104 with a mean near 102. Were
    // the bright frame averaged in as well, the mean would be about 106.8, above the upper limit
    // checked below.
    script.frame = [](int call) {
        // The dropped frame is bright; the blank's frames are 100 with a step of 5 per frame.
        const cv::Mat full(1080, 1440, CV_8UC1, cv::Scalar(call == 0 ? 255 : 100 + (call % 5)));
        return MakeFrame(FrameFlag::filled, cv::Mat(270, 360, CV_8UC1, cv::Scalar(100)), full);
    };
    // The script object itself counts the calls and notes the status at each, and the test reads
    // both afterwards. It therefore has to stay in scope for as long as frames are taken from it.
    UseScript(script);
    bool jogged_slowly = false;
    const auto end = StartInWindow(window->AsyncMakeBlank(window->status_text()));
    bool shot = false;
    ASSERT_TRUE(PumpUntil([&] {
        // A speed of -0.1 at 0.001 units per pulse is -100 pulses, against -10000 during a fill.
        jogged_slowly = jogged_slowly || (Axis(kPump).busy && Axis(kPump).speed == -100);
        if (!shot && Status() == "Make Blank(12/31)") {
            shot = true;
            EXPECT_FALSE(kz::testing::SaveWindowPng(window, "auto_focus_blank").empty());
        }
        return end->done;
    }, 60s));
    EXPECT_FALSE(end->error) << ErrorText(end->error);
    EXPECT_TRUE(jogged_slowly) << "the pump jogs at -0.1";
    // One dropped frame plus 31 for the blank. This is an ASSERT because the loop below indexes
    // the statuses up to 31.
    ASSERT_EQ(script.calls, 32);
    EXPECT_EQ(script.statuses[0], "Make Blank.") << "the frame after the pause is dropped";
    for (int k = 1; k <= 31; ++k) {
        // The status is recorded as the frame is taken, so the label for frame k is already
        // showing when frame k is asked for.
        EXPECT_EQ(script.statuses[k], fmt::format("Make Blank({}/31)", k));
    }
    EXPECT_TRUE(GetTestInfo().blank_made);
    // Read unchanged, since imread by default converts to three colour channels and the type check
    // below would then fail whatever was stored.
    const cv::Mat stored = cv::imread((GetTmpDir() / "blank.bmp").string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(stored.empty());
    // cv::Size takes width before height, while the Mat above was made with rows first. This size
    // is that of the full picture, so the blank was not made from the 360 by 270 one.
    EXPECT_EQ(stored.size(), cv::Size(1440, 1080));
    EXPECT_EQ(stored.type(), CV_8UC1);
    double lo = 0;
    double hi = 0;
    cv::minMaxLoc(stored, &lo, &hi);
    EXPECT_GE(lo, 100.0);
    EXPECT_LE(hi, 104.0) << "the bright dropped frame is not in the blank";
    EXPECT_TRUE(Axis(kPump).busy) << "the pump keeps jogging slowly";
}

TEST_F(AutoFocusTest, ABlankThatCannotBeStoredIsAWarningAndStillCountsAsMade)
{
    Open();
    FrameScript script;
    script.period = 5ms;
    script.frame = [](int) {
        return MakeFrame(FrameFlag::filled, {}, cv::Mat(1080, 1440, CV_8UC1, cv::Scalar(90)));
    };
    UseScript(script);
    // A folder where the file should be: the write fails as on a read-only folder.
    const fs::path blank = GetTmpDir() / "blank.bmp";
    fs::create_directories(blank);
    kz::testing::LogCapture log;
    // No exception comes back: a failed write does not end the procedure with an error, and the
    // blank still counts as made.
    EXPECT_FALSE(RunInWindow(window->AsyncMakeBlank(window->status_text())));
    EXPECT_TRUE(GetTestInfo().blank_made);
    int warnings = 0;
    for (const auto& line : log.lines()) {
        warnings += line.level == spdlog::level::warn && line.text.find(blank.string()) != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(Status(), "Make Blank(31/31)");
}

TEST_F(AutoFocusTest, WithoutFramesEveryStepFailsAsACameraError)
{
    Open();
    FrameScript script;
    script.frame = [](int) { return std::shared_ptr<Frame>(); };
    UseScript(script);
    // The three steps run one after another in the same window, so each also shows that the
    // failure before it did not keep the next from starting. A new log capture in each pass makes
    // the count of one hold per step.
    AsyncFn steps[] = {&AutoFocusDialog::AsyncCheckFilled, &AutoFocusDialog::AsyncDrain,
                       &AutoFocusDialog::AsyncMakeBlank};
    for (AsyncFn step : steps) {
        kz::testing::LogCapture log;
        const std::exception_ptr error = RunInWindow((window.get()->*step)(window->status_text()));
        EXPECT_EQ(kz::testing::CodeOf(error), make_error_code(Errc::camera_error));
        EXPECT_EQ(Status(), "No frame available.");
        EXPECT_EQ(log.CountContaining("No frame available."), 1);
    }
    EXPECT_FALSE(GetTestInfo().blank_made);
}

// Frames of an empty channel: a fill check waits for ever.
FrameScript EmptyFrames()
{
    // With these frames a procedure stays in its fill check until something ends it, which gives
    // the tests below a steady point at which to cancel or close.
    FrameScript script;
    script.frame = [](int) { return MakeFrame(FrameFlag::empty); };
    return script;
}

TEST_F(AutoFocusTest, AHomingThatTimesOutEndsFullWithAnErrorAndTheNextFullStartsClear)
{
    Open();
    // y is homed towards 0.5 but never stops; its stop is given up after 0.3 s.
    Res::Set(0.5, "/device/stages/y/home_offset");
    // The current setup is read first and one field changed, so the axis keeps its other simulated
    // properties. The same copy later sets it free again.
    SimAxisSetup stuck = rig->Sim().Motors().GetSetup(kY);
    stuck.stuck = true;
    rig->Sim().Motors().Setup(kY, stuck);
    Devices::GetStage("y")->SetStopGrace(300ms);
    kz::testing::AssertCapture asserts; // the homing task's failure reaches the default handler
    std::vector<std::string> statuses;
    bool x_and_y_homing = false;
    Click(Button("Full"));
    EXPECT_FALSE(Button("Full")->IsEnabled());
    EXPECT_FALSE(Button("Quick")->IsEnabled());
    ASSERT_TRUE(PumpNoting(statuses, [&] {
        // The overlap is latched because it is gone by the end of the run. Both axes have to be
        // homing in the same sample; homing one after the other would leave the flag false.
        x_and_y_homing = x_and_y_homing || (Axis(kX).mode == 4 && Axis(kY).mode == 4 && Axis(kY).busy);
        return !window->IsRunning();
    }, 60s));
    EXPECT_TRUE(x_and_y_homing) << "both axes home at once";
    EXPECT_EQ(statuses, (std::vector<std::string>{"Initializing the stages...", "Autofocus error!!!"}));
    // The two flags live for different times: the window clears its own at the end of Full, while
    // the stage's stays set until the next Full clears it, as checked further down.
    EXPECT_TRUE(Devices::GetStage("y")->TimedOut());
    EXPECT_FALSE(window->error()) << "cleared at the end of Full";
    EXPECT_TRUE(Button("Full")->IsEnabled());
    EXPECT_TRUE(Button("Quick")->IsEnabled());
    EXPECT_EQ(Axis(kPump).starts, 0u) << "no fill, sweep, blank or drain";
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(window, "auto_focus_error").empty());

    // The axis moves again: the next Full clears the flags and gets to the fill check.
    stuck.stuck = false;
    rig->Sim().Motors().Setup(kY, stuck);
    Devices::GetStage("y")->SetStopGrace(Stage::kDefaultStopGrace);
    Res::Set(0.0, "/device/stages/y/home_offset");
    FrameScript script = EmptyFrames();
    UseScript(script);
    Click(Button("Full"));
    // Reaching this text proves that the homing passed, as the failed run above went from the
    // first status straight to the error.
    ASSERT_TRUE(PumpUntil([&] { return Status() == "Checking if the channel is filled..."; }, 30s)) << Status();
    EXPECT_FALSE(window->error());
    EXPECT_FALSE(Devices::GetStage("y")->TimedOut());
    Click(Button("Cancel"));
    EXPECT_TRUE(PumpUntil([&] { return !window->IsRunning(); }, 10s));
}

TEST_F(AutoFocusTest, ADeadBusEndsFullWithAnErrorInsteadOfWaitingForTheChannel)
{
    Open();
    FrameScript script = EmptyFrames();
    UseScript(script);
    // Captured before the simulator's thread logs the hang-up: a sink is never added while others log.
    kz::testing::LogCapture log;
    kz::testing::AssertCapture asserts;
    rig->Sim().HangUp();
    Click(Button("Full"));
    ASSERT_TRUE(PumpUntil([&] { return !window->IsRunning(); }, 60s)) << Status();
    EXPECT_EQ(Status(), "Autofocus error!!!");
    EXPECT_TRUE(Button("Full")->IsEnabled());
    EXPECT_EQ(script.calls, 0) << "no fill check";
    EXPECT_GE(asserts.count(), 1) << "the homing failures are logged by the task group";

    // Quick does not home: its fill check fails at once on the pump that is not ready.
    Click(Button("Quick"));
    ASSERT_TRUE(PumpUntil([&] { return !window->IsRunning(); }, 30s)) << Status();
    // Unlike a failed homing, this failure leaves the last text standing and the buttons disabled.
    // The procedure no longer counts as running, though, so Cancel takes its idle meaning and
    // closes the window.
    EXPECT_EQ(Status(), "Checking if the channel is filled...");
    EXPECT_GE(log.CountContaining("stage 'pump' is not ready"), 1);
    EXPECT_FALSE(Button("Full")->IsEnabled()) << "a failed procedure leaves the buttons as they are";
    Click(Button("Cancel"));
    EXPECT_TRUE(PumpUntil([&] { return Gone(); }, 30s)) << "an idle Cancel closes";
}

TEST_F(AutoFocusTest, CancelClosesWhenIdleAndCancelsARunningProcedure)
{
    Open();
    Click(Button("Cancel"));
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }, 10s)) << "idle: the window closes";

    Open();
    FrameScript script = EmptyFrames();
    UseScript(script);
    Click(Button("Quick"));
    // More than two frames taken and a busy pump show that the procedure is in the middle of its
    // loop, so Cancel meets a running procedure and not one that is just starting.
    ASSERT_TRUE(PumpUntil([&] { return script.calls > 2 && Axis(kPump).busy; }, 30s)) << Status();
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(window, "auto_focus_checking").empty());
    Click(Button("Cancel"));
    EXPECT_TRUE(PumpUntil([&] { return !window->IsRunning(); }, 10s));
    EXPECT_TRUE(Button("Full")->IsEnabled());
    EXPECT_TRUE(Button("Quick")->IsEnabled());
    EXPECT_EQ(Status(), "Checking if the channel is filled...") << "the last text stays";
    // Taken only after the procedure has ended, so a frame requested before the cancellation took
    // effect does not count against it.
    const int calls = script.calls;
    PumpFor(300ms);
    EXPECT_EQ(script.calls, calls) << "the procedure takes no more frames";
    EXPECT_TRUE(window);
    Click(Button("Cancel"));
    EXPECT_TRUE(PumpUntil([&] { return Gone(); }, 10s)) << "a second Cancel closes";
}

TEST_F(AutoFocusTest, ClosingWhileTheChannelIsCheckedReturnsPromptlyAndStopsEveryAxis)
{
    Res::Set(0.25, "/device/stages/focus/home_offset"); // a value the saved user layer must hold
    Open();
    FrameScript script = EmptyFrames();
    UseScript(script);
    Click(Button("Quick"));
    ASSERT_TRUE(PumpUntil([&] { return script.calls > 2 && Axis(kPump).busy && Axis(kPump).enabled; }, 30s));
    const auto t0 = Clock::now();
    window->Close();
    // The wait is much longer than the limit below, so a slow close fails on its measured time and
    // is not mistaken for a window that never went.
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }, 30s));
    EXPECT_LT(Clock::now() - t0, 2s);
    // Checked at once, without waiting: by the time the window is gone the axes must already stand
    // disabled. The pump is the one that was jogging.
    for (int axis : {kX, kY, kPump}) {
        EXPECT_TRUE(StandsDisabled(axis)) << "axis " << axis;
    }
    std::ifstream in(UserFiles().front());
    ASSERT_TRUE(in) << "the user layer is saved";
    // at() throws when a level is missing, so a file saved without this value fails the test too.
    EXPECT_EQ(nlohmann::json::parse(in).at("device").at("stages").at("focus").at("home_offset"), 0.25);
}

TEST_F(AutoFocusTest, StartDrainingClosesTheWindowAfterTheDrainAndKeepsItOnAFailure)
{
    Open();
    FrameScript script = EmptyFrames();
    UseScript(script);
    window->StartDraining();
    // The window closes by itself after the drain, so the pointer is tested before the status is
    // read from it.
    EXPECT_TRUE(PumpUntil([&] { return window && Status() == "Draining the water..."; }, 5s));
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }, 20s));
    EXPECT_GT(Axis(kPump).stop_commands, 0u);

    Open();
    FrameScript none;
    none.frame = [](int) { return std::shared_ptr<Frame>(); };
    UseScript(none);
    kz::testing::AssertCapture asserts;
    window->StartDraining();
    ASSERT_TRUE(PumpUntil([&] { return none.calls > 0; }, 10s));
    // The failure comes right after the first call without a frame. This leaves time for a wrong
    // closing to happen before the window is checked.
    PumpFor(500ms);
    ASSERT_TRUE(window) << "a failed drain leaves the window open";
    EXPECT_EQ(Status(), "No frame available.");
}

TEST_F(AutoFocusTest, ARemoteFocusEndedByClosingReportsItsCancellation)
{
    Open();
    FrameScript script = EmptyFrames();
    UseScript(script);
    // Shared between the window and the test, so the result can still be read after the window has
    // been destroyed.
    auto completion = std::make_shared<FocusCompletion>();
    window->StartRemoteFocus(completion);
    EXPECT_TRUE(window->IsRunning());
    EXPECT_TRUE(Button("Full")->IsEnabled()) << "the remote road leaves the buttons alone";
    ASSERT_TRUE(PumpUntil([&] { return script.calls > 2; }, 30s)) << Status();
    EXPECT_FALSE(completion->done());
    Click(Button("Cancel")); // no local procedure: the window closes under the remote one
    ASSERT_TRUE(PumpUntil([&] { return Gone(); }, 10s));
    ASSERT_TRUE(completion->done());
    EXPECT_TRUE(IsCancellation(completion->error())) << ErrorText(completion->error());
    // The caller's wait ends with it.
    std::exception_ptr waited;
    bool ended = false;
    // The focus has already ended, so this also covers a wait that begins late. The handler writes
    // to two locals by reference, and it runs only while the loop is pumped, which the next
    // statement does until it has been called.
    asio::co_spawn(EventLoop::GetExecutor(), completion->AsyncWait(), [&](std::exception_ptr e) {
        waited = e;
        ended = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return ended; }, 5s));
    EXPECT_TRUE(IsCancellation(waited));
}

} // namespace
} // namespace kz::ui
