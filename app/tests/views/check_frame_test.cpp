// The parameter selection window: the grid of 29 radio buttons read back from their positions, the current
// parameter selected, "Ok" calling back once and closing, the close box calling nothing, an empty callback
// refused; and a screenshot.
#include "kz/error.h"
#include "kz/testing/gui.h"
#include "kz/ui/check_frame.h"

#include <gtest/gtest.h>
#include <map>
#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;

// Opens the real CheckFrame under a throwaway parent and observes it from outside: chosen collects
// what its callback delivers, alive tells whether the window still exists. The tests set radio
// buttons directly, then click "Ok" or close the frame, and pump until alive turns false, because
// wx deletes a closed top-level window later, from the event loop. The empty-callback test
// bypasses Open, since Open passes a working callback.
class CheckFrameTest : public kz::testing::GuiTest {
protected:
    ~CheckFrameTest() override { CloseAllWindows(); }

    // Each call makes a new parent and overwrites the pointer to the last one, so a test that
    // opens several windows has to destroy the old parent between them.
    CheckFrame* Open(SelectGraphParam current)
    {
        parent = new wxFrame(nullptr, wxID_ANY, "parent", wxPoint(0, 0), wxSize(200, 100));
        auto* frame = new CheckFrame(parent);
        frame->Init(current, params, [this](SelectGraphParam p) { chosen.push_back(p); });
        frame->Fit();
        frame->Show();
        frame->Layout();
        Pump();
        alive = true;
        // Destroy events are command events and can travel up from child controls; the comparison
        // lets only the frame's own destruction clear the flag. Skip leaves the event to other
        // handlers.
        frame->Bind(wxEVT_DESTROY, [this, frame](wxWindowDestroyEvent& e) {
            if (e.GetEventObject() == frame) {
                alive = false;
            }
            e.Skip();
        });
        return frame;
    }

    // Filled in the initialiser, so the table is ready before the first Open and lives as long as
    // the fixture.
    ParamTable params = [] {
        ParamTable t;
        FillParamTable(t);
        return t;
    }();
    wxFrame* parent = nullptr;
    std::vector<SelectGraphParam> chosen;
    bool alive = false;
};

TEST_F(CheckFrameTest, ShowsEveryParameterInRowsOfThreeWithTheCurrentOneSelected)
{
    CheckFrame* frame = Open(SelectGraphParam::EllipseRatio);
    EXPECT_EQ(frame->GetTitle(), "Set Parameter");
    EXPECT_EQ(frame->GetName(), "frame");
    EXPECT_EQ(frame->GetBackgroundColour(), *wxWHITE);
    ASSERT_NE(kz::testing::FindByLabel(frame, "Parameter"), nullptr);
    EXPECT_NE(dynamic_cast<wxStaticBox*>(kz::testing::FindByLabel(frame, "Parameter")), nullptr);

    const auto buttons = kz::testing::FindAll<wxRadioButton>(frame);
    ASSERT_EQ(buttons.size(), 29u);
    // Rows by their top edge, each row's buttons from left to right.
    std::map<int, std::map<int, wxRadioButton*>> rows;
    // The nested maps sort by y and then x, so creation order plays no part. Buttons belong to one
    // row only if their top edges match exactly, and two at the same spot would collapse into one
    // entry and fail the comparison.
    for (wxRadioButton* b : buttons) {
        EXPECT_EQ(b->GetName(), "radioButton");
        rows[b->GetPosition().y][b->GetPosition().x] = b;
    }
    // Nine full rows and a last one of two: 9 * 3 + 2 = 29.
    const std::vector<std::vector<std::string>> expected = {
        {"AED", "PED", "Sharpness"},
        {"Area", "Perimeter", "Circularity"},
        {"XB Long", "XB Short", "L/W Ratio"},
        {"XFmax", "XFmin", "Aspect Ratio"},
        {"Extent", "Box Ratio", "Compactness"},
        {"Ellipse Major", "Ellipse Minor", "Ellipse Ratio"},
        {"Ellipse Theta", "Hull Area", "Hull Perimeter"},
        {"Solidity", "Convexity", "Concavity"},
        {"Intensity", "Intensity Mean", "Intensity Std"},
        {"Intensity Min", "Intensity Max"},
    };
    std::vector<std::vector<std::string>> shown;
    for (const auto& [y, row] : rows) {
        shown.emplace_back();
        for (const auto& [x, b] : row) {
            shown.back().push_back(b->GetLabel().utf8_string());
        }
    }
    EXPECT_EQ(shown, expected);
    // One group: the first starts it, no other does.
    EXPECT_TRUE(frame->GetButtons().at(SelectGraphParam::AED)->HasFlag(wxRB_GROUP));
    // A second wxRB_GROUP flag would split the buttons into groups that each keep their own
    // selection.
    int groups = 0;
    for (wxRadioButton* b : buttons) {
        groups += b->HasFlag(wxRB_GROUP) ? 1 : 0;
        EXPECT_EQ(b->GetValue(), b == frame->GetButtons().at(SelectGraphParam::EllipseRatio)) << b->GetLabel();
    }
    EXPECT_EQ(groups, 1);

    // "Ok" below the box, as wide as the content.
    wxButton* ok = frame->GetOkButton();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->GetLabel(), "Ok");
    EXPECT_EQ(ok->GetName(), "button");
    EXPECT_GT(ok->GetPosition().y, rows.rbegin()->first);
    EXPECT_GT(ok->GetSize().x, frame->GetClientSize().x / 2);
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "check_frame").empty());
}

TEST_F(CheckFrameTest, OkCallsBackOnceWithTheSelectionAndCloses)
{
    struct Case {
        SelectGraphParam current;
        // Empty means "Ok" is clicked with the initial selection untouched.
        std::optional<SelectGraphParam> pick;
        SelectGraphParam expected;
    };
    for (const Case c : {Case{SelectGraphParam::EllipseRatio, SelectGraphParam::Solidity, SelectGraphParam::Solidity},
             Case{SelectGraphParam::AED, std::nullopt, SelectGraphParam::AED},
             Case{SelectGraphParam::IntensityMax, SelectGraphParam::AED, SelectGraphParam::AED}}) {
        SCOPED_TRACE(static_cast<int>(c.expected));
        chosen.clear();
        CheckFrame* frame = Open(c.current);
        if (c.pick) {
            frame->GetButtons().at(*c.pick)->SetValue(true);
        }
        Click(frame->GetOkButton());
        ASSERT_TRUE(PumpUntil([&] { return !alive; }, 5s)) << "the window closes";
        // Comparing with a one-element vector checks the value and the single call together.
        EXPECT_EQ(chosen, std::vector<SelectGraphParam>{c.expected});
        parent->Destroy();
        Pump();
    }
}

TEST_F(CheckFrameTest, TheCloseBoxCallsNothing)
{
    CheckFrame* frame = Open(SelectGraphParam::PED);
    // Moving the selection away from PED first makes the close box discard a real change.
    frame->GetButtons().at(SelectGraphParam::Area)->SetValue(true);
    EXPECT_TRUE(frame->Close());
    ASSERT_TRUE(PumpUntil([&] { return !alive; }, 5s));
    EXPECT_TRUE(chosen.empty());
}

TEST_F(CheckFrameTest, AnEmptyCallbackIsRefusedBeforeAnythingIsBuilt)
{
    auto* frame = new CheckFrame(nullptr);
    try {
        frame->Init(SelectGraphParam::AED, params, {});
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument));
    }
    // No children and no buttons show that the callback is checked before any control is created.
    EXPECT_TRUE(frame->GetChildren().empty());
    EXPECT_TRUE(frame->GetButtons().empty());
    frame->Destroy();
    Pump();
}

} // namespace
} // namespace kz::ui
