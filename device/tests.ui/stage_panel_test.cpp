// The pump panel on the simulated instrument: typed flow rates and calibrations against the speed word
// and mode the pump gets (or nothing at all), a pump that is not ready, clicks during a jog and "Stop",
// closing while the pump runs or while a press is pending, and the press-and-hold operations.
#include "device_panel_fixture.h"
#include "kz/event_loop.h"
#include "kz/stage.h"
#include "kz/testing/test_env.h"
#include "kz/ui/offtime_panel.h"
#include "kz/ui/stage_panel.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

namespace kz::ui {
namespace {

using kz::testing::FindByLabel;
using kz::testing::FindByName;
using namespace kz::ui::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr int kPumpAxis = 2;
constexpr uint32_t kJogMode = 0;
constexpr uint32_t kRelativeMode = 1;
// The tests find the buttons by these label texts, so the strings must match the panel's labels
// exactly.
const wxString kLeft = wxString::FromUTF8("\u25C0");
const wxString kRight = wxString::FromUTF8("\u25B6");

// Tests drive the panel through its widgets or press handlers and then read the simulated axis,
// not the panel's own state. Commands take effect while the event loop runs, which is why
// expectations on a running pump go through PumpUntil.
class StagePanelTest : public PanelRigTest {
protected:
    StagePanelTest()
    {
        pump = Devices::GetStage("pump");
        // A constructor can't use ASSERT_, which returns from the function, so a missing pump is
        // only recorded as a failure here.
        EXPECT_TRUE(pump && pump->IsReady());
    }
    ~StagePanelTest() override
    {
        // Windows are closed first, because a panel that closes while the pump jogs still has to
        // stop it. The test's own reference to the stage is dropped after that.
        CloseAllWindows();
        pump.reset();
    }

    // Button(), Text() and Type() search the frame set here, so Open() has to come before them.
    StagePanel* Open(const std::string& stage = "pump")
    {
        panel = OpenInHost<StagePanel>(frame, "pump", stage);
        return panel;
    }
    void Close()
    {
        CloseHost(frame);
        // The panel goes with its host window, so the pointer is cleared to keep a test from using
        // it after closing.
        panel = nullptr;
    }
    wxButton* Button(const wxString& label) { return dynamic_cast<wxButton*>(FindByLabel(frame, label)); }
    wxTextCtrl* Text() { return dynamic_cast<wxTextCtrl*>(FindByName(frame, "text")); }
    // ChangeValue sends no text event, so the panel sees the new text only when it reads the field
    // itself.
    void Type(const std::string& text) { Text()->ChangeValue(wxString::FromUTF8(text)); }

    SimAxisView Axis() { return rig->Sim().Motors().Axis(kPumpAxis); }
    // Enables are one bit per axis: for axis 2 the word 0b100 shifted right by 2 gives 1.
    bool Enabled() { return (rig->Sim().Outputs().axis_enables >> kPumpAxis) & 1u; }
    bool Jogging(int32_t speed)
    {
        const SimAxisView a = Axis();
        // The speed is compared with its sign, so a jog in the wrong direction does not count.
        return a.busy && a.mode == kJogMode && a.speed == speed;
    }
    // The pump stands, disabled, and nothing polls it any more.
    ::testing::AssertionResult Idle()
    {
        // Works in two steps: wait up to 20 s for the axis to stand and be disabled, then allow 50
        // ms for late requests and expect the request counter to hold still for 200 ms. The second
        // step catches a status poll that goes on after the stop.
        if (!PumpUntil([&] { return !Axis().busy && !Enabled(); }, 20s)) {
            return ::testing::AssertionFailure() << "the pump still runs or is enabled";
        }
        PumpFor(50ms);
        const uint64_t requests = rig->Sim().Requests();
        PumpFor(200ms);
        if (rig->Sim().Requests() != requests) {
            return ::testing::AssertionFailure() << "something still polls the pump";
        }
        return ::testing::AssertionSuccess();
    }

    std::shared_ptr<Stage> pump;
    wxFrame* frame = nullptr;
    StagePanel* panel = nullptr;
};

TEST_F(StagePanelTest, TypedFlowRateAndCalibrationGiveTheJogSpeedOrNothing)
{
    struct Case {
        const char* text;
        json cal; // null: the default 10.0
        const wxString& button;
        // Pulses per second (1000 per unit of the pump), or nothing written.
        std::optional<int32_t> speed;
    };
    // The speed word is text * 0.05 / cal * 1000, negative for the right button. 1000 at cal 10
    // gives 5 units and 5000 pulses; 50 at 2.5 gives 1000. Reading stops at the first character
    // that is no part of the number, so "12,5" counts as 12. A calibration of 1e-320 is positive,
    // but dividing by it overflows to infinity, so nothing is sent.
    const Case cases[] = {
        {"1000", nullptr, kLeft, 5000},
        {"1000", nullptr, kRight, -5000},
        {"50", 2.5, kLeft, 1000},
        // cal 0.05: the pump speed is the number read.
        {"  12.5 uL", 0.05, kLeft, 12500},
        {"12,5", 0.05, kLeft, 12000},
        {"+7", 0.05, kRight, -7000},
        {"-2", 0.05, kLeft, -2000},
        {"", nullptr, kLeft, std::nullopt},
        {"   ", nullptr, kLeft, std::nullopt},
        {"abc", nullptr, kLeft, std::nullopt},
        {"nan", nullptr, kLeft, std::nullopt},
        {"inf", nullptr, kRight, std::nullopt},
        {"-inf", nullptr, kRight, std::nullopt},
        {"1e400", nullptr, kLeft, std::nullopt},
        {"1e12", nullptr, kLeft, std::nullopt}, // 5e9 pulses/s: more than the register holds
        {"\xC2\xB5L", nullptr, kLeft, std::nullopt},
        {"1000", 0, kLeft, std::nullopt},
        {"1000", -1, kRight, std::nullopt},
        {"1000", 1e-320, kLeft, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("'{}' cal {} {}", c.text, c.cal.dump(), c.button == kLeft ? "left" : "right"));
        // The calibration is set before the panel opens, and each case opens a new panel, so none
        // depends on when the panel reads it.
        Res::Set(c.cal, "/device/stages/pump/cal");
        Open();
        Type(c.text);
        const SimAxisView before = Axis();
        const uint64_t requests = rig->Sim().Requests();
        // Capturing starts after Open(), so only messages caused by the click are counted.
        kz::testing::LogCapture log;
        Click(Button(c.button));
        if (c.speed) {
            EXPECT_TRUE(PumpUntil([&] { return Jogging(*c.speed); }, 10s)) << Axis().speed;
            // Exactly one start: a click that started the axis twice would still show the right
            // speed above.
            EXPECT_EQ(Axis().starts, before.starts + 1);
            EXPECT_TRUE(Enabled());
            EXPECT_EQ(log.CountContaining("StagePanel:"), 0);
            Click(Button("Stop"));
            EXPECT_TRUE(Idle());
        } else {
            PumpFor(100ms);
            // The request counter also catches reads, so a rejected input must not lead to any
            // traffic at all.
            EXPECT_EQ(rig->Sim().Requests(), requests) << "nothing sent";
            EXPECT_EQ(Axis().starts, before.starts);
            EXPECT_EQ(Axis().speed, before.speed);
            int warnings = 0;
            for (const auto& line : log.lines()) {
                // The comparison yields 0 or 1 and is added up. Only warnings that begin with the
                // panel's prefix count, not those that mention it further on.
                warnings += line.level == spdlog::level::warn && line.text.find("StagePanel: ") == 0;
            }
            EXPECT_EQ(warnings, 1);
            // The warning has to name the value at fault: the calibration when it is zero or
            // negative, otherwise the typed text in quotes. Empty input is therefore looked up as
            // '' and the 1e-320 case as '1000'.
            const std::string named =
                c.cal.is_number() && c.cal.get<double>() <= 0 ? "calibration" : fmt::format("'{}'", c.text);
            EXPECT_EQ(log.CountContaining(named), 1);
        }
        Close();
    }
}

TEST_F(StagePanelTest, APumpThatIsNotReadyOnlyGetsTheSpeed)
{
    Open();
    // The flag is changed in the stage's own state after the panel has opened, so the click itself
    // has to notice it. The speed word is still written, but the axis is neither enabled nor
    // started.
    pump->GetState().ready = false;
    const SimAxisView before = Axis();
    Click(Button(kRight));
    EXPECT_TRUE(PumpUntil([&] { return Axis().speed == -5000; }, 10s));
    PumpFor(100ms);
    EXPECT_EQ(Axis().starts, before.starts);
    EXPECT_FALSE(Axis().busy);
    EXPECT_FALSE(Enabled());
    // The stage is shared with the rest of the program, so the flag is put back before teardown.
    pump->GetState().ready = true;
}

TEST_F(StagePanelTest, ASecondClickChangesTheSpeedAndStopEndsBothJogs)
{
    Open();
    Click(Button(kRight));
    ASSERT_TRUE(PumpUntil([&] { return Jogging(-5000); }, 10s));
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "stage_panel_jogging").empty());
    // 500 at the default calibration is half the earlier rate: -2500 instead of -5000. No stop
    // comes between the clicks, so the second one has to take over a running jog, and a single
    // Stop must then leave nothing running or polling.
    Type("500");
    Click(Button(kRight));
    ASSERT_TRUE(PumpUntil([&] { return Jogging(-2500); }, 10s));
    Click(Button("Stop"));
    EXPECT_TRUE(Idle());
}

TEST_F(StagePanelTest, StopWithNothingRunningMovesNothingAndTheNextClickJogs)
{
    Open();
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "stage_panel_idle").empty());
    const SimAxisView before = Axis();
    Click(Button("Stop"));
    PumpFor(100ms);
    EXPECT_EQ(Axis().starts, before.starts);
    EXPECT_EQ(Axis().position, before.position);
    // A Stop without a jog must not linger and cancel the jog started by the next click.
    Click(Button(kLeft));
    EXPECT_TRUE(PumpUntil([&] { return Jogging(5000); }, 10s));
    Click(Button("Stop"));
    EXPECT_TRUE(Idle());
}

TEST_F(StagePanelTest, ClosingWhileThePumpJogsStopsItAndDisablesItsAxis)
{
    Open();
    Click(Button(kLeft));
    ASSERT_TRUE(PumpUntil([&] { return Jogging(5000); }, 10s));
    // Taken just before closing, so a higher count afterwards can only come from the close.
    const uint64_t stops = Axis().stop_commands;
    Close();
    // Stopped within the destructor, not after it.
    EXPECT_FALSE(Axis().busy);
    EXPECT_FALSE(Enabled());
    EXPECT_GT(Axis().stop_commands, stops);
    EXPECT_TRUE(Idle());
}

TEST_F(StagePanelTest, AFailedStopOnClosingIsLoggedAndClosingGoesOn)
{
    Open();
    Click(Button(kLeft));
    ASSERT_TRUE(PumpUntil([&] { return Jogging(5000); }, 10s));
    // The current setup is read and only one field changed, so the axis keeps its other settings
    // when it is written back.
    SimAxisSetup stuck = rig->Sim().Motors().GetSetup(kPumpAxis);
    stuck.stuck = true;
    rig->Sim().Motors().Setup(kPumpAxis, stuck);
    // Closing waits for the stop, so the grace is shortened to reach the failure after 300 ms. It
    // has to be set before Close().
    pump->SetStopGrace(300ms);
    kz::testing::LogCapture log;
    Close();
    int failures = 0;
    for (const auto& line : log.lines()) {
        failures += line.level == spdlog::level::err && line.text.find("StagePanel: stopping stage 'pump' failed") == 0;
    }
    EXPECT_EQ(failures, 1);
    // Axis and grace are restored before teardown, so that later use of the stage doesn't meet an
    // axis that can't stop.
    stuck.stuck = false;
    rig->Sim().Motors().Setup(kPumpAxis, stuck);
    pump->SetStopGrace(Stage::kDefaultStopGrace);
}

TEST_F(StagePanelTest, PressAndHoldMovesOrJogsWithTheConfiguredSettings)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds hold;
        json settings; // merged into "/device/stages/pump"
        uint32_t mode;
        int32_t speed;
        int64_t target; // relative moves
    };
    // A short press makes one relative move on release; a hold jogs until the release. With 1000
    // pulses per unit, a distance of 0.25 to the right gives -250. In the last case the text
    // "fast" is no usable speed, so the expected 10000 is the same as without a setting, while the
    // valid distance beside it still applies.
    const Case cases[] = {
        {"short press", 100ms, json::object(), kRelativeMode, 10000, -100},
        {"hold", 1000ms, json::object(), kJogMode, -1000, 0},
        {"hold, jog speed 2.5 read as 2", 1000ms, {{"jog_speed", 2.5}}, kJogMode, -2000, 0},
        {"short press, speed of the wrong type", 100ms, {{"move_speed", "fast"}, {"move_dist", 0.25}}, kRelativeMode,
         10000, -250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [key, value] : c.settings.items()) {
            Res::Set(value, "/device/stages/pump/" + key);
        }
        Open();
        wxButton* button = Button(kRight);
        const SimAxisView before = Axis();
        // The handlers are called directly, with -1.0 as the direction of the right button, so the
        // hold time is set by the test and not by real mouse input.
        panel->OnButtonDown(button, -1.0);
        // While pressed, the button holds the mouse capture, so the release arrives even if the
        // pointer has left the button.
        EXPECT_TRUE(button->HasCapture());
        bool seen = false;
        PumpUntil([&] {
            const SimAxisView a = Axis();
            seen = seen || (a.busy && a.mode == c.mode && a.speed == c.speed);
            // Returning false keeps PumpUntil going for the full hold time, while each call
            // samples the axis and seen remembers a match.
            return false;
        }, c.hold);
        panel->OnButtonUp();
        EXPECT_FALSE(button->HasCapture());
        if (c.mode == kRelativeMode) {
            EXPECT_FALSE(seen) << "nothing moves before the release";
            // Waiting for the axis to be idle is not enough, since it is also idle before the move
            // begins; the start count shows that the move has taken place.
            EXPECT_TRUE(PumpUntil([&] { return Axis().starts == before.starts + 1 && !Axis().busy; }, 10s));
            EXPECT_EQ(Axis().mode, c.mode);
            EXPECT_EQ(Axis().speed, c.speed);
            EXPECT_EQ(Axis().target, c.target);
            EXPECT_EQ(Axis().position, before.position + c.target);
        } else {
            EXPECT_TRUE(seen) << "jogging before the release";
            EXPECT_EQ(Axis().starts, before.starts + 1);
        }
        EXPECT_TRUE(Idle());
        Close();
        for (const auto& [key, value] : c.settings.items()) {
            // Null removes the override, so the next case starts from the defaults again.
            Res::Set(nullptr, "/device/stages/pump/" + key);
        }
    }
}

TEST_F(StagePanelTest, ClosingDuringAPressMovesNothing)
{
    Open();
    const SimAxisView before = Axis();
    const uint64_t violations = rig->Sim().Violations();
    panel->OnButtonDown(Button(kLeft), 1.0);
    PumpFor(50ms);
    Close();
    EXPECT_EQ(wxWindow::GetCapture(), nullptr);
    // Waits past the close so that a hold timer still pending from the press would have time to
    // fire and show up in the checks below.
    PumpFor(600ms);
    // Not started, and neither speed nor distance written (a start would race the closing disable).
    EXPECT_EQ(Axis().starts, before.starts);
    EXPECT_EQ(Axis().position, before.position);
    EXPECT_EQ(Axis().speed, before.speed);
    EXPECT_EQ(Axis().target, before.target);
    EXPECT_EQ(rig->Sim().Violations(), violations);
}

TEST_F(StagePanelTest, AStageThatIsNotConfiguredLeavesEveryControlHarmless)
{
    kz::testing::LogCapture log;
    Open("nope");
    EXPECT_EQ(log.CountContaining("StagePanel: no stage 'nope'"), 1);
    // Counted after opening, so only traffic caused by the controls would make a difference. The
    // 500 ms press below covers the hold path too.
    const uint64_t requests = rig->Sim().Requests();
    Click(Button(kLeft));
    Click(Button("Stop"));
    panel->OnButtonDown(Button(kRight), -1.0);
    PumpFor(500ms);
    panel->OnButtonUp();
    Close();
    PumpFor(100ms);
    EXPECT_EQ(rig->Sim().Requests(), requests);
    EXPECT_EQ(wxWindow::GetCapture(), nullptr);
}

TEST_F(StagePanelTest, AReleaseAfterAHoldStopsThePumpAgainUntilTheNextPress)
{
    Open();
    wxButton* button = Button(kLeft);
    panel->OnButtonDown(button, 1.0);
    ASSERT_TRUE(PumpUntil([&] { return Jogging(1000); }, 10s));
    panel->OnButtonUp();
    EXPECT_TRUE(Idle());
    // The pump is run from elsewhere; a second release still stops it.
    ASSERT_FALSE(EventLoop::Run(pump->AsyncJog(3.0, false)));
    ASSERT_TRUE(PumpUntil([&] { return Jogging(3000); }, 10s));
    panel->OnButtonUp();
    // Checked without pumping in between: the release has to request the stop at once.
    EXPECT_TRUE(pump->GetState().stop_requested);
    // Clears an older timeout, so that TimedOut() below speaks only for this wait.
    pump->ClearTimedOut();
    ASSERT_FALSE(EventLoop::Run(pump->AsyncWaitStopped(10s)));
    EXPECT_FALSE(pump->TimedOut()) << "stopped by the release, not by the wait's limit";
    EXPECT_FALSE(Axis().busy);
}

TEST_F(StagePanelTest, LayoutOfBothHandControlsIdleAndJogging)
{
    // Built by hand instead of through Open(), because two panels share one frame. Both are
    // initialised and added to the sizer before ShowStyled.
    frame = NewHost("device control");
    panel = new StagePanel(frame, "pump");
    panel->Init();
    auto* offtime = new OfftimePanel(frame);
    offtime->Init();
    AddStyled(frame->GetSizer(), panel, BaseStyleSelectors());
    AddStyled(frame->GetSizer(), offtime, BaseStyleSelectors());
    ShowStyled(frame);

    auto* box = dynamic_cast<wxStaticBox*>(Text()->GetParent());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->GetLabel(), "pump");
    EXPECT_EQ(Text()->GetValue(), "1000");
    EXPECT_TRUE(FindByLabel(frame, wxString::FromUTF8("Speed [\u03BCL/min]")));
    // The three buttons side by side, in the order left, stop, right.
    const wxRect l = Button(kLeft)->GetRect(), s = Button("Stop")->GetRect(), r = Button(kRight)->GetRect();
    // GetRight() is the last pixel inside the button, so a strict less-than means that the buttons
    // don't overlap.
    EXPECT_LT(l.GetRight(), s.GetLeft());
    EXPECT_LT(s.GetRight(), r.GetLeft());
    EXPECT_EQ(l.y, r.y);
    EXPECT_EQ(l.height, 34);
    EXPECT_EQ(Button("Stop")->GetBackgroundColour(), wxColour("#2f6db5"));
    EXPECT_EQ(panel->GetBackgroundColour(), wxColour("#dde4ee"));
    EXPECT_EQ(offtime->GetBackgroundColour(), wxColour("#eee8dc"));
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "hand_controls_idle").empty());

    Click(Button(kLeft));
    ASSERT_TRUE(PumpUntil([&] { return Jogging(5000); }, 10s));
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "hand_controls_jogging").empty());
    Click(Button("Stop"));
    EXPECT_TRUE(Idle());
}

} // namespace
} // namespace kz::ui
