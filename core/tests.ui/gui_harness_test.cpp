// The window-test harness itself: events reach the real controls, handler exceptions fail the test,
// a real press is held for its duration, and the PNGs show what was drawn.
#include "kz/testing/gui.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <wx/button.h>
#include <wx/dc.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>

namespace kz {
namespace {

using namespace std::chrono_literals;
using kz::testing::FindAll;
using kz::testing::FindByLabel;
using kz::testing::FindByName;

// Each test gets a frame, not yet shown, with a panel above a button. Nothing is deleted here: the
// frame owns its children, and the base fixture destroys the top-level windows still open at the
// end.
class GuiHarnessTest : public kz::testing::GuiTest {
protected:
    GuiHarnessTest()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "harness", wxPoint(40, 40), wxSize(300, 200));
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        // The last argument is the window's name, which FindByName looks for; it is not the label.
        panel = new wxPanel(frame, wxID_ANY, wxDefaultPosition, wxSize(200, 80), 0, "area");
        button = new wxButton(frame, wxID_ANY, "Press me", wxDefaultPosition, wxSize(120, 40), 0, wxDefaultValidator, "button");
        // Proportion 1 gives the panel all the height the button leaves, and wxEXPAND the full
        // width.
        sizer->Add(panel, 1, wxEXPAND);
        sizer->Add(button, 0);
        frame->SetSizer(sizer);
    }
    void ShowFrame()
    {
        frame->Show();
        frame->Layout();
        ASSERT_TRUE(PumpUntil([&] { return button->IsShownOnScreen(); }));
        // A window counts as shown before its first paint has reached the screen, so this extra
        // time is for tests that read pixels or use the real pointer.
        PumpFor(200ms);
    }

    wxFrame* frame;
    wxPanel* panel;
    wxButton* button;
};

TEST_F(GuiHarnessTest, FindsControlsByLabelNameAndType)
{
    EXPECT_EQ(FindByLabel(frame, "Press me"), button);
    EXPECT_EQ(FindByName(frame, "area"), panel);
    EXPECT_EQ(FindByName(frame, "none"), nullptr);
    // Comparing the whole vector also proves that the frame and the panel, which are no wxButton,
    // are left out.
    EXPECT_EQ(FindAll<wxButton>(frame), std::vector<wxButton*>{button});
}

TEST_F(GuiHarnessTest, PostedEventsReachTheControlsHandlers)
{
    // The handlers add one word per event, and a different word when the event's data is wrong.
    // The single comparison at the end then covers order, number and content together.
    std::vector<std::string> seen;
    button->Bind(wxEVT_BUTTON, [&](wxCommandEvent& e) {
        seen.push_back(e.GetEventObject() == button && e.GetId() == button->GetId() ? "click" : "wrong click");
    });
    panel->Bind(wxEVT_LEFT_DOWN, [&](wxMouseEvent& e) {
        seen.push_back(e.LeftIsDown() && e.GetPosition() == wxPoint(3, 4) ? "down" : "wrong down");
    });
    panel->Bind(wxEVT_MOTION, [&](wxMouseEvent& e) { seen.push_back(e.Dragging() ? "drag" : "move"); });
    panel->Bind(wxEVT_LEFT_UP, [&](wxMouseEvent&) { seen.push_back("up"); });
    panel->Bind(wxEVT_MOUSE_CAPTURE_LOST, [&](wxMouseCaptureLostEvent&) { seen.push_back("lost"); });

    Click(button);
    Mouse(panel, wxEVT_LEFT_DOWN, {3, 4});
    // With dragging set the motion carries a held left button and reads as "drag"; the next one,
    // without it, reads as "move".
    Mouse(panel, wxEVT_MOTION, {5, 5}, true);
    Mouse(panel, wxEVT_MOTION, {6, 6});
    Mouse(panel, wxEVT_LEFT_UP, {6, 6});
    CaptureLost(panel);
    EXPECT_EQ(seen, (std::vector<std::string>{"click", "down", "drag", "move", "up", "lost"}));
}

// The application turns an exception leaving a handler into a test failure. The test catches that
// failure with gtest's fake reporter and looks for the exception's text in it.
TEST_F(GuiHarnessTest, ExceptionEscapingAPaintHandlerFailsTheTest)
{
    ShowFrame();
    panel->Bind(wxEVT_PAINT, [](wxPaintEvent&) { throw std::runtime_error("paint broke"); });
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        // The paint has to happen while the reporter is in place, or its failure would count
        // against this test. Update asks for the paint at once, and the pumping covers one that
        // the toolkit puts off.
        panel->Refresh();
        panel->Update();
        PumpFor(100ms);
    }
    // A lower bound, since the panel may be painted more than once and each paint throws.
    ASSERT_GE(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("paint broke"), std::string::npos)
        << failures.GetTestPartResult(0).message();
    // Drop the throwing handler for the screenshot-free teardown.
    panel->Destroy();
}

TEST_F(GuiHarnessTest, PressAndHoldIsARealPressOfTheGivenLength)
{
    ShowFrame();
    std::chrono::steady_clock::time_point down;
    // Starts at zero, so a release that never arrives fails the lower bound below.
    std::chrono::steady_clock::duration held{};
    button->Bind(wxEVT_LEFT_DOWN, [&](wxMouseEvent& e) {
        down = std::chrono::steady_clock::now();
        // Skip passes the event on, so the button still handles the press itself.
        e.Skip();
    });
    button->Bind(wxEVT_LEFT_UP, [&](wxMouseEvent& e) {
        held = std::chrono::steady_clock::now() - down;
        e.Skip();
    });
    PressAndHold(button, 400ms);
    // The times are taken when the handlers run, not when the pointer acts. A late press event
    // shortens the measured time, hence 50 ms of slack below the 400 ms asked for.
    EXPECT_GE(held, 350ms);
    EXPECT_LT(held, 5s);
}

TEST_F(GuiHarnessTest, PngsShowTheWindowAndTheOffscreenRender)
{
    // Set before the frame is shown, so the first paint is already red.
    panel->SetBackgroundColour(*wxRED);
    ShowFrame();
    const auto shot = kz::testing::SaveWindowPng(panel, "harness_panel");
    ASSERT_FALSE(shot.empty());
    wxImage window_png(wxString::FromUTF8(shot.string()), wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(window_png.IsOk());
    // Equal sizes show that the picture was cut to the panel and not to the frame or the screen.
    EXPECT_EQ(window_png.GetSize(), panel->GetSize());
    const wxPoint c(window_png.GetWidth() / 2, window_png.GetHeight() / 2);
    EXPECT_EQ(wxColour(window_png.GetRed(c.x, c.y), window_png.GetGreen(c.x, c.y), window_png.GetBlue(c.x, c.y)),
              *wxRED);

    // No window is involved here: the drawing goes to a bitmap, through a PNG file and back, and
    // the size and one pixel must survive the trip.
    const wxImage render = kz::testing::RenderOffscreen({30, 20}, [](wxDC& dc) {
        dc.SetBackground(*wxBLUE_BRUSH);
        dc.Clear();
    });
    const auto offscreen = kz::testing::SavePng(render, "harness_offscreen");
    ASSERT_FALSE(offscreen.empty());
    wxImage back(wxString::FromUTF8(offscreen.string()), wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(back.IsOk());
    EXPECT_EQ(back.GetSize(), wxSize(30, 20));
    EXPECT_EQ(back.GetBlue(5, 5), 255);
    EXPECT_EQ(back.GetRed(5, 5), 0);
}

} // namespace
} // namespace kz
