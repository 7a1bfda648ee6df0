// The focus panel on the simulated instrument: the grid and its readout, short presses and holds on the
// arrows as the motor words the axes get, releases and lost captures, stages that are not ready or not
// configured, Home and Stop, the calibration opener, closing during a press and on a dead bus, one press
// with the real mouse, and the make-blank run with scripted frames and on the rig.
#include "device_panel_fixture.h"
#include "kz/camera_sink.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/stage.h"
#include "kz/testing/scripted_frames.h"
#include "kz/testing/test_env.h"
#include "kz/ui/cal_flow_rate_frame.h"
#include "kz/ui/focus_panel.h"

#include <atomic>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

namespace fs = std::filesystem;
using kz::testing::FindAll;
using kz::testing::FindByLabel;
using kz::testing::FindByName;
using namespace kz::ui::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kX = 0;
constexpr int kY = 1;
constexpr int kPump = 2;
constexpr uint32_t kJogMode = 0;
constexpr uint32_t kRelativeMode = 1;
constexpr uint32_t kHomeMode = 4;
// Pulses per second of the speeds of a make-blank run (0.001 units per pulse).
constexpr int32_t kFillWord = -1000;
constexpr int32_t kSlowWord = -100;

const wxString kUp = wxString::FromUTF8("\u25B2");
const wxString kDown = wxString::FromUTF8("\u25BC");
const wxString kLeft = wxString::FromUTF8("\u25C0");
const wxString kRight = wxString::FromUTF8("\u25B6");
const wxString kStop = wxString::FromUTF8("\u25A0");

fs::path BlankFile()
{
    return GetTmpDir() / "blank.bmp";
}

void RemoveBlankFile()
{
    std::error_code ec;
    fs::remove_all(BlankFile(), ec);
}

// The panel in a host frame on the rig's instrument; the make-blank file goes with the test.
class FocusPanelBase : public PanelRigTest {
protected:
    FocusPanelBase() { RemoveBlankFile(); }
    ~FocusPanelBase() override
    {
        CloseAllWindows();
        RemoveBlankFile();
    }

    FocusPanel* Open()
    {
        panel = OpenInHost<FocusPanel>(frame, "focus");
        return panel;
    }
    void Close()
    {
        CloseHost(frame);
        panel = nullptr;
    }
    // Until the first wait on x has filled the readout (it polls x once) and the window has been painted,
    // so that a short press timed by the test stays short.
    void Settle()
    {
        ASSERT_TRUE(PumpUntil([&] { return ReadoutText() != "0"; }, 10s)) << "no readout";
        PumpFor(200ms);
    }
    wxButton* Button(const wxString& label) { return dynamic_cast<wxButton*>(FindByLabel(frame, label)); }
    wxStaticText* Readout() { return dynamic_cast<wxStaticText*>(FindByName(frame, "staticText")); }
    std::string ReadoutText() { return Readout()->GetLabel().utf8_string(); }

    SimAxisView Axis(int index) { return rig->Sim().Motors().Axis(index); }
    bool Enabled(int index) { return (rig->Sim().Outputs().axis_enables >> index) & 1u; }
    bool Jogging(int index, int32_t speed)
    {
        const SimAxisView a = Axis(index);
        return a.busy && a.mode == kJogMode && a.speed == speed;
    }
    bool StandsDisabled(int index) { return !Axis(index).busy && !Enabled(index); }

    wxFrame* frame = nullptr;
    FocusPanel* panel = nullptr;
};

// Motor time advances with the status reads, so moves do not depend on the machine's speed.
class FocusPanelTest : public FocusPanelBase {
protected:
    FocusPanelTest()
    {
        rig->Sim().Motors().SetTimeMode(SimTimeMode::deterministic);
        x = Devices::GetStage("x");
        y = Devices::GetStage("y");
        EXPECT_TRUE(x && x->IsReady() && y && y->IsReady());
    }
    ~FocusPanelTest() override
    {
        CloseAllWindows();
        x.reset();
        y.reset();
    }

    // A press by the mouse events on the arrow, held for the time, then released.
    void Press(wxButton* button, std::chrono::milliseconds hold)
    {
        const wxPoint centre(button->GetSize().x / 2, button->GetSize().y / 2);
        Mouse(button, wxEVT_LEFT_DOWN, centre);
        PumpFor(hold);
        Mouse(button, wxEVT_LEFT_UP, centre);
    }

    std::shared_ptr<Stage> x;
    std::shared_ptr<Stage> y;
};

TEST_F(FocusPanelTest, GridReadoutAndStyles)
{
    kz::testing::ScopedLocale c_locale("C");
    frame = NewHost("focus");
    panel = new FocusPanel(frame);
    EXPECT_EQ(panel->GetName(), "panel");
    EXPECT_TRUE(panel->GetChildren().empty()) << "no controls before Init";
    panel->Init();
    AddStyled(frame->GetSizer(), panel, BaseStyleSelectors());
    EXPECT_EQ(ReadoutText(), "0") << "before the first publication";
    ShowStyled(frame);

    auto* box = dynamic_cast<wxStaticBox*>(Readout()->GetParent());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->GetLabel(), "Focus");
    // Three rows of three, left to right.
    const wxString rows[3][3] = {{"0", kUp, "Home"}, {kLeft, kStop, kRight}, {"Cal\nFlow Rate", kDown, "Make\nBlank"}};
    std::vector<wxWindow*> cells;
    for (const auto& row : rows) {
        for (const wxString& label : row) {
            wxWindow* w = label == "0" ? static_cast<wxWindow*>(Readout()) : static_cast<wxWindow*>(Button(label));
            ASSERT_TRUE(w) << label;
            EXPECT_EQ(w->GetParent(), box);
            EXPECT_TRUE(w->IsEnabled());
            cells.push_back(w);
        }
    }
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const wxRect cell = cells[r * 3 + c]->GetRect();
            if (c > 0) {
                EXPECT_LT(cells[r * 3 + c - 1]->GetRect().GetRight(), cell.GetLeft()) << r << "," << c;
            }
            if (r > 0) {
                EXPECT_LT(cells[(r - 1) * 3 + c]->GetRect().GetBottom(), cell.GetTop()) << r << "," << c;
            }
        }
    }
    for (const wxString& label : {kUp, kDown, kLeft, kRight, kStop}) {
        EXPECT_EQ(Button(label)->GetBackgroundColour(), wxColour("#dde4ee")) << label;
        EXPECT_EQ(Button(label)->GetName(), "button");
    }
    for (const wxString label : {"Home", "Cal\nFlow Rate", "Make\nBlank"}) {
        EXPECT_NE(Button(label)->GetBackgroundColour(), wxColour("#dde4ee")) << label;
    }

    // The first wait on x publishes; every line comes from the latest state of its stage. Both axes stand
    // on their home switch (status bit 2).
    ASSERT_TRUE(PumpUntil([&] { return ReadoutText() != "0"; }, 10s));
    EXPECT_EQ(ReadoutText(), "x: 0.000 [2]\ny: 0.000 [2]");
    panel->Layout();
    frame->Fit();
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "focus_panel").empty());

    x->GetState().position = 0.5;
    x->GetState().status = 1;
    y->GetState().position = -1.25;
    y->GetState().status = 10;
    y->Notify();
    EXPECT_EQ(ReadoutText(), "x: 0.500 [1]\ny: -1.250 [A]") << "a publication of y rewrites the x line";
}

TEST_F(FocusPanelTest, AShortPressMovesItsAxisOnceByTheMoveDistance)
{
    struct Case {
        const wxString& button;
        int axis;
        int64_t pulses;
    };
    const Case cases[] = {{kRight, kX, 100}, {kLeft, kX, -100}, {kUp, kY, 100}, {kDown, kY, -100}};
    Open();
    Settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button.utf8_string());
        const int other = c.axis == kX ? kY : kX;
        const SimAxisView before = Axis(c.axis);
        const SimAxisView other_before = Axis(other);
        Press(Button(c.button), 50ms);
        EXPECT_EQ(wxWindow::GetCapture(), nullptr);
        ASSERT_TRUE(PumpUntil([&] { return Axis(c.axis).starts == before.starts + 1 && !Axis(c.axis).busy; }, 10s));
        const SimAxisView after = Axis(c.axis);
        EXPECT_EQ(after.mode, kRelativeMode);
        EXPECT_EQ(after.speed, 10000) << "speed 10";
        EXPECT_EQ(after.target, c.pulses);
        EXPECT_EQ(after.position, before.position + c.pulses);
        EXPECT_TRUE(PumpUntil([&] { return !Enabled(c.axis); }, 10s));
        EXPECT_EQ(Axis(other).starts, other_before.starts);
        EXPECT_EQ(Axis(other).position, other_before.position);
    }
}

// Both stages take the settings of x: its move distance and speeds serve y too.
TEST_F(FocusPanelTest, YMovesWithTheSettingsOfX)
{
    struct Case {
        json x_settings;
        json y_settings;
        std::chrono::milliseconds hold;
        uint32_t mode;
        int32_t speed;
        int64_t target;
    };
    const Case cases[] = {
        {{{"move_dist", 0.5}}, {{"move_dist", 0.2}}, 50ms, kRelativeMode, 10000, 500},
        {{{"move_speed", 2.0}}, {{"move_speed", 5.0}}, 50ms, kRelativeMode, 2000, 100},
        {{{"jog_speed", 3.0}}, {{"jog_speed", 0.5}}, 600ms, kJogMode, 3000, 0},
        {{{"move_dist", "far"}}, json::object(), 50ms, kRelativeMode, 10000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x_settings.dump());
        for (const auto& [key, value] : c.x_settings.items()) {
            Res::Set(value, "/device/stages/x/" + key);
        }
        for (const auto& [key, value] : c.y_settings.items()) {
            Res::Set(value, "/device/stages/y/" + key);
        }
        Open();
        Settle();
        const SimAxisView before = Axis(kY);
        bool seen = false;
        panel->OnYButtonDown(Button(kUp), 1.0);
        PumpUntil([&] {
            seen = seen || (Axis(kY).busy && Axis(kY).speed == c.speed);
            return false;
        }, c.hold);
        panel->OnButtonUp();
        ASSERT_TRUE(PumpUntil([&] { return Axis(kY).starts == before.starts + 1 && StandsDisabled(kY); }, 10s));
        EXPECT_EQ(Axis(kY).mode, c.mode);
        EXPECT_EQ(Axis(kY).speed, c.speed);
        if (c.mode == kRelativeMode) {
            EXPECT_EQ(Axis(kY).target, c.target);
            EXPECT_EQ(Axis(kY).position, before.position + c.target);
        } else {
            EXPECT_TRUE(seen) << "jogging before the release";
        }
        Close();
        for (const json* settings : {&c.x_settings, &c.y_settings}) {
            for (const auto& [key, value] : settings->items()) {
                Res::Set(nullptr, "/device/stages/x/" + key);
                Res::Set(nullptr, "/device/stages/y/" + key);
            }
        }
    }
}

// A hold jogs after the hold time; its end (release or a lost capture) stops both stages.
TEST_F(FocusPanelTest, AHoldJogsUntilReleaseOrLostCapture)
{
    struct Case {
        const char* what;
        const wxString& button;
        int axis;
        int32_t speed;
        bool capture_lost;
    };
    const Case cases[] = {
        {"hold down, release", kDown, kY, -1000, false},
        {"hold up, capture lost", kUp, kY, 1000, true},
        {"hold right, release", kRight, kX, 1000, false},
        {"hold left, capture lost", kLeft, kX, -1000, true},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wxButton* button = Button(c.button);
        const wxPoint centre(button->GetSize().x / 2, button->GetSize().y / 2);
        const SimAxisView before = Axis(c.axis);
        const auto pressed = Clock::now();
        Mouse(button, wxEVT_LEFT_DOWN, centre);
        EXPECT_TRUE(button->HasCapture());
        ASSERT_TRUE(PumpUntil([&] { return Jogging(c.axis, c.speed); }, 10s));
        EXPECT_GE(Clock::now() - pressed, 190ms) << "not before the hold time";
        PumpFor(800ms);
        EXPECT_TRUE(Jogging(c.axis, c.speed)) << "jogs while held";
        EXPECT_EQ(Axis(c.axis).starts, before.starts + 1);
        if (c.capture_lost) {
            CaptureLost(button);
        } else {
            Mouse(button, wxEVT_LEFT_UP, centre);
        }
        EXPECT_EQ(wxWindow::GetCapture(), nullptr);
        EXPECT_TRUE(x->GetState().stop_requested && y->GetState().stop_requested) << "both stages stopped";
        EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(c.axis); }, 10s));
        EXPECT_EQ(Axis(c.axis).starts, before.starts + 1) << "no move after the jog";
        EXPECT_EQ(Axis(c.axis).position > before.position, c.speed > 0) << "in the arrow's direction";
    }
}

// After a released jog a release without a press still stops both stages, until the next press.
TEST_F(FocusPanelTest, AReleaseAfterAJogStopsBothStagesAgainUntilTheNextPress)
{
    Open();
    Press(Button(kDown), 400ms);
    ASSERT_TRUE(PumpUntil([&] { return StandsDisabled(kY); }, 10s));
    // x is homed from elsewhere; a release over an arrow stops it.
    TaskGroup other;
    other.Start(x->AsyncHome(1.0, true, 100s), TaskGroup::DefaultHandler);
    SimAxisSetup far = rig->Sim().Motors().GetSetup(kX);
    far.home_switch = -1e6;
    rig->Sim().Motors().Setup(kX, far);
    ASSERT_TRUE(PumpUntil([&] { return Axis(kX).busy && Axis(kX).mode == kHomeMode; }, 10s));
    Mouse(Button(kRight), wxEVT_LEFT_UP, wxPoint(2, 2));
    EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kX); }, 10s));
    EXPECT_FALSE(Axis(kX).homed);
    ASSERT_FALSE(other.Join());

    // A short press clears the jog: its release stops nothing.
    Press(Button(kUp), 50ms);
    ASSERT_TRUE(PumpUntil([&] { return StandsDisabled(kY) && Axis(kY).mode == kRelativeMode; }, 10s));
    other.Start(x->AsyncJog(1.0, true), TaskGroup::DefaultHandler);
    ASSERT_TRUE(PumpUntil([&] { return Jogging(kX, 1000); }, 10s));
    Mouse(Button(kRight), wxEVT_LEFT_UP, wxPoint(2, 2));
    PumpFor(300ms);
    EXPECT_TRUE(Jogging(kX, 1000));
    x->Stop();
    ASSERT_FALSE(other.Join());
}

// A press is refused while its stage is not ready or while another window holds the mouse capture.
TEST_F(FocusPanelTest, APressThatIsRefusedMovesNothing)
{
    for (const bool not_ready : {true, false}) {
        for (const std::chrono::milliseconds hold : {100ms, 500ms}) {
            SCOPED_TRACE(fmt::format("{}, held {} ms", not_ready ? "not ready" : "capture elsewhere", hold.count()));
            Open();
            Settle();
            wxWindow* holder = Button("Home");
            if (not_ready) {
                y->GetState().ready = false;
            } else {
                holder->CaptureMouse();
            }
            const SimAxisView before = Axis(kY);
            const uint64_t requests = rig->Sim().Requests();
            Press(Button(kDown), hold);
            PumpFor(300ms);
            EXPECT_EQ(rig->Sim().Requests(), requests) << "nothing sent";
            EXPECT_EQ(Axis(kY).starts, before.starts);
            EXPECT_EQ(Axis(kY).position, before.position);
            if (not_ready) {
                EXPECT_EQ(wxWindow::GetCapture(), nullptr) << "the release frees the mouse";
                y->GetState().ready = true;
            } else {
                EXPECT_EQ(wxWindow::GetCapture(), holder);
                holder->ReleaseMouse();
            }
            Close();
        }
    }
}

TEST_F(FocusPanelTest, HomeHomesBothStagesAndStopEndsAJog)
{
    Open();
    for (const int axis : {kX, kY}) {
        SimAxisSetup setup = rig->Sim().Motors().GetSetup(axis);
        setup.home_switch = 50;
        rig->Sim().Motors().Setup(axis, setup);
    }
    Click(Button("Home"));
    EXPECT_TRUE(PumpUntil([&] { return Axis(kX).homed && Axis(kY).homed && StandsDisabled(kX) && StandsDisabled(kY); },
                          10s));
    for (const int axis : {kX, kY}) {
        EXPECT_EQ(Axis(axis).mode, kHomeMode);
        EXPECT_EQ(Axis(axis).speed, 10000) << "home speed 10";
        EXPECT_EQ(Axis(axis).starts, 1u);
    }

    // Stop while the arrow is still held.
    wxButton* down = Button(kDown);
    panel->OnYButtonDown(down, -1.0);
    ASSERT_TRUE(PumpUntil([&] { return Jogging(kY, -1000); }, 10s));
    Click(Button(kStop));
    EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kY); }, 10s));
    EXPECT_TRUE(down->HasCapture());
    panel->OnButtonUp();
    EXPECT_EQ(wxWindow::GetCapture(), nullptr);
}

TEST_F(FocusPanelTest, EachCalFlowRateClickOpensAWindowThatStaysOnTop)
{
    Open();
    Click(Button("Cal\nFlow Rate"));
    Click(Button("Cal\nFlow Rate"));
    const std::vector<CalFlowRateFrame*> opened = [] {
        std::vector<CalFlowRateFrame*> found;
        for (wxWindow* w : wxTopLevelWindows) {
            if (auto* f = dynamic_cast<CalFlowRateFrame*>(w)) {
                found.push_back(f);
            }
        }
        return found;
    }();
    ASSERT_EQ(opened.size(), 2u);
    for (CalFlowRateFrame* f : opened) {
        EXPECT_EQ(f->GetParent(), panel);
        EXPECT_TRUE(f->HasFlag(wxSTAY_ON_TOP));
        EXPECT_TRUE(f->IsShown());
        EXPECT_TRUE(FindByLabel(f, "Start"));
    }
    Close();
    wxTheApp->ProcessIdle();
    PumpFor(100ms);
    EXPECT_TRUE(wxTopLevelWindows.empty()) << "they close with the panel";
}

// Closing while an arrow is held: a pending press moves nothing, a jog is stopped, both axes end disabled.
TEST_F(FocusPanelTest, ClosingDuringAPressMovesNothingAndStopsBothAxes)
{
    for (const std::chrono::milliseconds held : {50ms, 500ms}) {
        SCOPED_TRACE(held.count());
        Open();
        Settle();
        const SimAxisView before = Axis(kY);
        const uint64_t violations = rig->Sim().Violations();
        panel->OnYButtonDown(Button(kUp), 1.0);
        PumpFor(held);
        const bool jogging = Jogging(kY, 1000);
        EXPECT_EQ(jogging, held > 200ms);
        Close();
        EXPECT_EQ(wxWindow::GetCapture(), nullptr);
        // Stopped within the destructor, not after it.
        EXPECT_TRUE(StandsDisabled(kX));
        EXPECT_TRUE(StandsDisabled(kY));
        const SimAxisView closed = Axis(kY);
        PumpFor(500ms);
        EXPECT_EQ(Axis(kY).starts, before.starts + (jogging ? 1 : 0)) << "no move after closing";
        EXPECT_EQ(Axis(kY).position, closed.position);
        if (!jogging) {
            EXPECT_EQ(Axis(kY).position, before.position);
            EXPECT_EQ(Axis(kY).target, before.target);
        }
        EXPECT_EQ(rig->Sim().Violations(), violations);
    }
}

TEST_F(FocusPanelTest, ClosingOnADeadBusReturnsWithinABoundAndLogsEachStop)
{
    kz::testing::AssertCapture asserts; // the jog's bus failure asserts in its default handler
    Open();
    panel->OnYButtonDown(Button(kUp), 1.0);
    ASSERT_TRUE(PumpUntil([&] { return Jogging(kY, 1000); }, 10s));
    kz::testing::LogCapture log;
    rig->Sim().InjectFault(SimFault::drop_reply, 1 << 20);
    const auto start = Clock::now();
    Close();
    EXPECT_LT(Clock::now() - start, 40s);
    for (const char* stage : {"x", "y"}) {
        int errors = 0;
        for (const auto& line : log.lines()) {
            errors += line.level == spdlog::level::err &&
                      line.text.starts_with(fmt::format("FocusPanel: stopping stage '{}' failed - ", stage));
        }
        EXPECT_EQ(errors, 1) << stage;
    }
    rig->Sim().InjectFault(SimFault::drop_reply, 0);
}

TEST_F(FocusPanelTest, AMissingStageOrPumpDisablesItsControls)
{
    struct Case {
        const char* stage;
        std::vector<wxString> disabled;
        const char* readout; // after the first publication, or before when x is missing
    };
    const Case cases[] = {
        {"x", {kLeft, kRight}, "0"},
        {"y", {kUp, kDown}, "x: 0.000 [2]\ny: -"},
        {"pump", {"Make\nBlank"}, "x: 0.000 [2]\ny: 0.000 [2]"},
    };
    const json stages = Res::Get("/device/stages");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        Devices::Shutdown();
        Res::Set(nullptr, fmt::format("/device/stages/{}", c.stage));
        Devices::Init();
        kz::testing::LogCapture log;
        Open();
        EXPECT_EQ(log.Count(spdlog::level::err, fmt::format("FocusPanel: no stage '{}'; its controls do nothing", c.stage)),
                  1);
        for (const wxString& label : {kUp, kDown, kLeft, kRight, kStop, wxString("Home"), wxString("Make\nBlank"),
                                      wxString("Cal\nFlow Rate")}) {
            const bool off = std::find(c.disabled.begin(), c.disabled.end(), label) != c.disabled.end();
            EXPECT_EQ(Button(label)->IsEnabled(), !off) << label;
        }
        PumpFor(300ms);
        EXPECT_EQ(ReadoutText(), c.readout);
        // Direct calls on what is missing start nothing.
        const uint64_t requests = rig->Sim().Requests();
        if (std::string(c.stage) == "pump") {
            ASSERT_FALSE(EventLoop::Run(panel->AsyncRun()));
            EXPECT_EQ(log.Count(spdlog::level::err, "FocusPanel: no pump or no camera sink; no blank is made"), 1);
        } else {
            if (std::string(c.stage) == "x") {
                panel->OnXButtonDown(Button(kLeft), -1.0);
            } else {
                panel->OnYButtonDown(Button(kUp), 1.0);
            }
            PumpFor(300ms);
            panel->OnButtonUp();
            PumpFor(100ms);
            EXPECT_EQ(wxWindow::GetCapture(), nullptr);
        }
        EXPECT_EQ(rig->Sim().Requests(), requests);
        Close();
        Res::Set(stages, "/device/stages");
    }
}

// The real mouse: the press reaches the arrow, the hold jogs, the release stops the jog.
TEST_F(FocusPanelTest, HoldingAnArrowWithTheRealMouseJogsUntilTheRelease)
{
    Open();
    frame->Raise();
    PumpFor(300ms);
    const SimAxisView before = Axis(kY);
    PressAndHold(Button(kUp), 500ms);
    const bool jogged = Axis(kY).starts == before.starts + 1 && Axis(kY).mode == kJogMode && Axis(kY).speed == 1000;
    EXPECT_TRUE(jogged);
    EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kY); }, 10s)) << "the release stops the jog";
    EXPECT_TRUE(y->GetState().stop_requested && x->GetState().stop_requested);
    EXPECT_GT(Axis(kY).position, before.position);
    EXPECT_EQ(wxWindow::GetCapture(), nullptr);
}

TEST_F(FocusPanelTest, ScreenshotInAJog)
{
    Open();
    ASSERT_TRUE(PumpUntil([&] { return ReadoutText() != "0"; }, 10s));
    panel->Layout();
    frame->Fit();
    panel->OnYButtonDown(Button(kDown), -1.0);
    ASSERT_TRUE(PumpUntil([&] { return Jogging(kY, -1000) && y->GetState().position < -0.05; }, 10s));
    PumpFor(100ms);
    EXPECT_TRUE(ReadoutText().starts_with("x: 0.000 [2]\ny: -0.")) << ReadoutText();
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "focus_panel_jogging").empty());
    panel->OnButtonUp();
    EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kY); }, 10s));
}

// The channel as scripted frames show it, fed from a thread of its own every 20 ms. The flag follows the
// pump: what the run has driven decides the phase.
struct ChannelScript {
    FrameFlag at_rest = FrameFlag::empty;      // before the pump was started
    int empty_frames = 3;                       // after the first start, then filled; < 0: never filled
    std::vector<FrameFlag> while_slow = {FrameFlag::filled}; // cycled while the pump runs slowly
    int drain_filled = 3;                       // filled after the pump speeds up again, then empty; < 0: stays filled
    cv::Size slow_size{16, 12};                 // image size while slow; every other frame is 16 x 12
    std::vector<cv::Size> slow_sizes;           // cycled in place of slow_size when set
};

class Channel {
public:
    Channel(kz::testing::ScriptedSink& sink, SimMotors& motors, ChannelScript script)
        : sink_(sink), motors_(motors), script_(std::move(script)), starts_at_rest_(motors.Axis(kPump).starts),
          thread_([this](std::stop_token stop) { Run(stop); })
    {
    }
    ~Channel() { Stop(); }
    void Stop()
    {
        thread_.request_stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // The pump's speed words in the order they were first seen while it ran.
    std::vector<int32_t> Speeds() const
    {
        std::lock_guard lock(mutex_);
        return speeds_;
    }
    Clock::time_point DrainStart() const
    {
        std::lock_guard lock(mutex_);
        return drain_start_;
    }

    static constexpr uint8_t kRestValue = 10;
    static constexpr uint8_t kFillValue = 40;
    static constexpr uint8_t kSlowValue = 77;
    static constexpr uint8_t kDrainValue = 120;

private:
    void Run(std::stop_token stop)
    {
        int filling = 0, slow = 0, draining = 0;
        bool seen_slow = false, draining_seen = false;
        while (!stop.stop_requested()) {
            const SimAxisView pump = motors_.Axis(kPump);
            kz::testing::FrameScript frame;
            cv::Size size(16, 12);
            uint8_t value = kRestValue;
            if (pump.starts == starts_at_rest_) {
                frame.flag = script_.at_rest;
            } else if (pump.speed == kSlowWord) {
                seen_slow = true;
                frame.flag = script_.while_slow[slow % script_.while_slow.size()];
                size = script_.slow_sizes.empty() ? script_.slow_size
                                                  : script_.slow_sizes[slow % script_.slow_sizes.size()];
                ++slow;
                value = kSlowValue;
            } else if (!seen_slow) {
                frame.flag = script_.empty_frames < 0 || filling < script_.empty_frames ? FrameFlag::empty
                                                                                         : FrameFlag::filled;
                ++filling;
                value = kFillValue;
            } else {
                if (!draining_seen) {
                    draining_seen = true;
                    std::lock_guard lock(mutex_);
                    drain_start_ = Clock::now();
                }
                frame.flag = script_.drain_filled < 0 || draining < script_.drain_filled ? FrameFlag::filled
                                                                                         : FrameFlag::empty;
                ++draining;
                value = kDrainValue;
            }
            if (pump.starts != starts_at_rest_) {
                std::lock_guard lock(mutex_);
                if (speeds_.empty() || speeds_.back() != pump.speed) {
                    speeds_.push_back(pump.speed);
                }
            }
            frame.full = cv::Mat(size, CV_8UC1, cv::Scalar(value));
            sink_.Feed(frame);
            std::this_thread::sleep_for(20ms);
        }
    }

    kz::testing::ScriptedSink& sink_;
    SimMotors& motors_;
    const ChannelScript script_;
    const uint64_t starts_at_rest_;
    mutable std::mutex mutex_;
    std::vector<int32_t> speeds_;
    Clock::time_point drain_start_{};
    std::jthread thread_;
};

// Scripted frames as the camera sink "main"; the pump on the simulated instrument.
class MakeBlankTest : public FocusPanelTest {
protected:
    MakeBlankTest()
    {
        scripted = std::make_unique<kz::testing::ScriptedSink>("main");
        pump = Devices::GetStage("pump");
        EXPECT_TRUE(pump && pump->IsReady());
    }
    ~MakeBlankTest() override
    {
        channel.reset();
        CloseAllWindows();
        pump.reset();
        scripted.reset();
    }
    void Feed(ChannelScript script)
    {
        channel = std::make_unique<Channel>(*scripted, rig->Sim().Motors(), std::move(script));
    }
    // The blank as written, or an empty image.
    static cv::Mat WrittenBlank() { return cv::imread(BlankFile().string(), cv::IMREAD_UNCHANGED); }
    static bool AllPixels(const cv::Mat& image, uint8_t value)
    {
        return !image.empty() && cv::countNonZero(image != value) == 0;
    }

    std::unique_ptr<kz::testing::ScriptedSink> scripted;
    std::unique_ptr<Channel> channel;
    std::shared_ptr<Stage> pump;
};

TEST_F(MakeBlankTest, AChannelFilledAtTheStartEndsTheRunAfterASecondWithoutPumping)
{
    Open();
    Settle();
    ChannelScript script;
    script.at_rest = FrameFlag::filled;
    Feed(script);
    const uint64_t requests = rig->Sim().Requests();
    const auto start = Clock::now();
    ASSERT_FALSE(EventLoop::Run(panel->AsyncRun()));
    EXPECT_GE(Clock::now() - start, 950ms);
    EXPECT_EQ(rig->Sim().Requests(), requests) << "no pump word";
    EXPECT_EQ(Axis(kPump).starts, 0u);
    EXPECT_FALSE(fs::exists(BlankFile()));
}

// Pump until filled, take the blank from the frames at the slow speed whatever their flag, pump on until
// the channel is no longer filled or the drain limit has passed, stop. The blank replaces the file.
TEST_F(MakeBlankTest, RunsThePumpAndWritesTheBlankOfTheSlowFrames)
{
    struct Case {
        const char* what;
        std::vector<FrameFlag> while_slow;
        int drain_filled;
        std::chrono::milliseconds drain_limit; // 0: the default
        std::chrono::milliseconds min_drain;
        std::chrono::milliseconds max_drain;
    };
    const Case cases[] = {
        {"filled throughout", {FrameFlag::filled}, 3, 0ms, 40ms, 10s},
        {"exiting, empty and entering among the 31",
         {FrameFlag::exiting, FrameFlag::filled, FrameFlag::empty, FrameFlag::entering},
         0, 0ms, 0ms, 10s},
        // The drain is timed from when the channel saw the pump speed up, a little after the run did.
        {"a channel that stays filled is pumped for the drain limit", {FrameFlag::filled}, -1, 600ms, 500ms, 10s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whatever was there is replaced.
        cv::imwrite(BlankFile().string(), cv::Mat(4, 4, CV_8UC1, cv::Scalar(200)));
        Open();
        if (c.drain_limit > 0ms) {
            panel->SetDrainLimit(c.drain_limit);
        }
        ChannelScript script;
        script.while_slow = c.while_slow;
        script.drain_filled = c.drain_filled;
        Feed(script);
        const SimAxisView before = Axis(kPump);
        kz::testing::LogCapture log;
        ASSERT_FALSE(EventLoop::Run(panel->AsyncRun()));
        const auto end = Clock::now();
        EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kPump); }, 10s)) << "the pump is stopped";
        EXPECT_GT(Axis(kPump).stop_commands, before.stop_commands);
        channel->Stop();
        EXPECT_EQ(channel->Speeds(), (std::vector<int32_t>{kFillWord, kSlowWord, kFillWord}));
        if (c.drain_filled == 0) {
            // The first frame of the drain already ends it: the stop may overtake the drain jog's start,
            // which then never runs. Either way the pump ends stopped (checked above).
            EXPECT_GE(Axis(kPump).starts, before.starts + 2);
            EXPECT_LE(Axis(kPump).starts, before.starts + 3);
        } else {
            EXPECT_EQ(Axis(kPump).starts, before.starts + 3);
            const auto drained = end - channel->DrainStart();
            EXPECT_GE(drained, c.min_drain);
            EXPECT_LT(drained, c.max_drain);
        }
        const cv::Mat blank = WrittenBlank();
        EXPECT_EQ(blank.size(), cv::Size(16, 12));
        EXPECT_TRUE(AllPixels(blank, Channel::kSlowValue)) << "the blank is made of the frames at the slow speed";
        EXPECT_EQ(log.CountContaining("FocusPanel:"), 0);
        Close();
        channel.reset();
    }
}

// A blank that cannot be written is logged with its path; the run goes on and stops the pump.
TEST_F(MakeBlankTest, AFailedWriteOfTheBlankIsLoggedAndTheRunGoesOn)
{
    fs::create_directories(BlankFile() / "in the way");
    Open();
    Feed({});
    kz::testing::LogCapture log;
    ASSERT_FALSE(EventLoop::Run(panel->AsyncRun()));
    EXPECT_EQ(log.Count(spdlog::level::err, fmt::format("FocusPanel: writing the blank to {} failed", BlankFile().string())) +
                  log.CountContaining(fmt::format("FocusPanel: writing the blank to {} failed - ", BlankFile().string())),
              1);
    EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kPump); }, 10s));
    channel->Stop();
    EXPECT_EQ(channel->Speeds(), (std::vector<int32_t>{kFillWord, kSlowWord, kFillWord}));
    EXPECT_TRUE(fs::is_directory(BlankFile()));
}

// A run that fails after it started the pump leaves it stopped.
TEST_F(MakeBlankTest, ARunThatFailsStopsThePump)
{
    Open();
    ChannelScript script;
    script.slow_sizes = {{16, 12}, {8, 8}};
    Feed(script);
    const uint64_t stops = Axis(kPump).stop_commands;
    const std::exception_ptr error = EventLoop::Run(panel->AsyncRun());
    ASSERT_TRUE(error);
    EXPECT_NE(ErrorText(error).find("invalid"), std::string::npos) << ErrorText(error);
    EXPECT_TRUE(StandsDisabled(kPump)) << "stopped before the run ended";
    EXPECT_GT(Axis(kPump).stop_commands, stops);
    EXPECT_FALSE(fs::exists(BlankFile()));
}

// Until the sink has a frame the run waits without holding the UI thread, then goes on.
TEST_F(MakeBlankTest, NoFrameYetIsWaitedFor)
{
    Open();
    Click(Button("Make\nBlank"));
    for (int i = 0; i < 3; ++i) {
        bool called = false;
        wxTheApp->CallAfter([&] { called = true; });
        ASSERT_TRUE(PumpUntil([&] { return called; }, 10s)) << "the UI thread is held";
        PumpFor(60ms);
    }
    EXPECT_EQ(Axis(kPump).starts, 0u);
    ChannelScript script;
    script.empty_frames = -1;
    Feed(script);
    EXPECT_TRUE(PumpUntil([&] { return Jogging(kPump, kFillWord); }, 10s));
}

// Closing while runs wait for the channel to fill cancels them, and they stop the pump they started.
TEST_F(MakeBlankTest, TwoClicksStartTwoRunsAndClosingStopsThePump)
{
    Open();
    ChannelScript script;
    script.empty_frames = -1;
    Feed(script);
    Click(Button("Make\nBlank"));
    ASSERT_TRUE(PumpUntil([&] { return Jogging(kPump, kFillWord); }, 10s));
    Click(Button("Make\nBlank"));
    EXPECT_TRUE(PumpUntil([&] { return Axis(kPump).starts == 2; }, 10s)) << "a second run started the pump again";
    EXPECT_TRUE(Jogging(kPump, kFillWord));
    PumpFor(300ms);
    const uint64_t stops = Axis(kPump).stop_commands;
    kz::testing::LogCapture log;
    Close();
    EXPECT_TRUE(StandsDisabled(kPump)) << "stopped while the panel closed";
    EXPECT_GT(Axis(kPump).stop_commands, stops);
    for (const auto& line : log.lines()) {
        EXPECT_LT(line.level, spdlog::level::err) << line.text;
    }
    channel->Stop();
    EXPECT_EQ(channel->Speeds(), std::vector<int32_t>{kFillWord});
    PumpFor(300ms);
    EXPECT_EQ(Axis(kPump).starts, 2u);
}

// The whole run on the rig: the simulated camera sees the slug the pump moves, the frame builder finds
// particles once it has the blank.
class MakeBlankRigTest : public FocusPanelBase {
protected:
    static kz::testing::RigOptions Options()
    {
        kz::testing::RigOptions options;
        options.camera_width = 1440;
        options.camera_height = 1080;
        options.camera_fps = 20.0;
        options.model.pump_fill_start = -200;
        options.model.pump_pulses_per_view = 1000;
        options.model.slug_views = 3.0;
        return options;
    }
    MakeBlankRigTest()
    {
        rig.reset();
        rig = std::make_unique<kz::testing::Rig>(Options());
    }
};

TEST_F(MakeBlankRigTest, MakesTheBlankFromTheSlugThePumpMoves)
{
    Open();
    const std::shared_ptr<CameraSink> sink = Devices::GetCameraSink("main");
    const std::shared_ptr<Stage> pump = Devices::GetStage("pump");
    ASSERT_TRUE(sink && pump);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        fs::file_time_type written{};
        if (run == 1) {
            written = fs::last_write_time(BlankFile());
            // Every pump jog of the first run has ended (the last one to see the stop disables the axis),
            // then back to where the channel is empty.
            ASSERT_FALSE(static_cast<TaskGroup*>(panel)->Join());
            ASSERT_FALSE(EventLoop::Run(pump->AsyncMoveAbs(10.0, 0.0, true)));
            ASSERT_EQ(Axis(kPump).position, 0);
            // Frames taken during the move back are still on their way; the run starts on an empty channel.
            int empty = 0;
            std::shared_ptr<Frame> seen;
            ASSERT_TRUE(PumpUntil([&] {
                if (auto f = sink->GetLastFrame(); f && f != seen) {
                    seen = f;
                    empty = f->flag == FrameFlag::empty ? empty + 1 : 0;
                }
                return empty >= 10;
            }, 30s));
        }
        std::vector<int32_t> speeds;
        std::shared_ptr<Frame> last;
        size_t particles_before_blank = 0, frames_before_blank = 0, particles_after = 0;
        std::vector<std::pair<FrameFlag, int>> flags; // runs of frames of one flag
        const auto flag_text = [&] {
            std::string text;
            for (const auto& [flag, count] : flags) {
                text += fmt::format("{} x{} ", FrameFlagName(flag), count);
            }
            return text;
        };
        const uint64_t starts = Axis(kPump).starts;
        bool blank_written = false;
        Click(Button("Make\nBlank"));
        ASSERT_TRUE(PumpUntil([&] {
            const SimAxisView a = Axis(kPump);
            if (a.busy && (speeds.empty() || speeds.back() != a.speed)) {
                speeds.push_back(a.speed);
            }
            blank_written = blank_written ||
                            (fs::exists(BlankFile()) && (run == 0 || fs::last_write_time(BlankFile()) != written));
            if (auto f = sink->GetLastFrame(); f && f != last) {
                last = f;
                if (flags.empty() || flags.back().first != f->flag) {
                    flags.emplace_back(f->flag, 0);
                }
                ++flags.back().second;
                if (!blank_written) {
                    ++frames_before_blank;
                    particles_before_blank += f->particles.size();
                } else {
                    particles_after += f->particles.size();
                }
            }
            return a.starts == starts + 3 && !a.busy && !a.enabled;
        }, 60s)) << "flags: " << flag_text() << "speeds: " << fmt::format("{}", fmt::join(speeds, " "))
                  << " at " << Axis(kPump).position;
        EXPECT_EQ(speeds, (std::vector<int32_t>{kFillWord, kSlowWord, kFillWord})) << flag_text();
        EXPECT_TRUE(blank_written);
        const cv::Mat blank = cv::imread(BlankFile().string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(blank.size(), cv::Size(1440, 1080));
        EXPECT_EQ(blank.type(), CV_8UC1);
        if (run == 1) {
            break; // the second run replaces the file
        }
        EXPECT_GT(frames_before_blank, 40u);
        EXPECT_EQ(particles_before_blank, 0u) << "no particles without a blank";
        // Frames built against the blank (the drain's, then the slug's tail where the pump stopped) show them.
        ASSERT_TRUE(PumpUntil([&] {
            if (auto f = sink->GetLastFrame(); f && f != last) {
                last = f;
                particles_after += f->particles.size();
            }
            return particles_after > 0;
        }, 10s)) << "particles are found against the blank; frames: " << flag_text();
    }
}

} // namespace
} // namespace kz::ui
