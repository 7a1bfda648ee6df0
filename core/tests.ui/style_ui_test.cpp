/*
 * Checks what style sheets do to real windows. A test writes a sheet into the development root and
 * loads it, builds a frame whose sizer items carry selectors, and calls ApplyStyles. Colours,
 * fonts, sizes and sizer flags are then read back from the toolkit and compared with the sheet.
 * The sheet must be loaded and the sizer set on the frame before ApplyStyles runs.
 */
#include "kz/res.h"
#include "kz/style_ui.h"
#include "kz/testing/test_env.h"
#include "kz/testing/wx_gui.h"

#include <fstream>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace kz {
namespace {

namespace fs = std::filesystem;

// Replaces the whole configuration folder of the development root, so nothing from an earlier
// sheet mixes with the new one.
void WriteStyles(const std::string& text)
{
    const fs::path dir = kz::testing::DevRoot() / "res" / "config";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is loaded.
    std::ofstream(dir / "50 styles.json", std::ios::binary) << text;
    Res::LoadConfig();
    LoadStyles();
}

// Adds a window or a child sizer with a style marker.
template <typename Content>
wxSizerItem* AddStyled(wxSizer* sizer, Content* content, const wxSizerFlags& flags, const StyleSelector& selector)
{
    wxSizerItem* item = sizer->Add(content, flags);
    // The sizer item owns its user data and deletes it, so the marker needs no other owner.
    item->SetUserData(new StyleItem(selector));
    return item;
}

// The application is a member, so it starts before the test body and outlives TearDown, where the
// frame is destroyed.
class StyleUiTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (frame_) {
            // Destroy only queues a top-level window for deletion at idle time; the pumping below
            // lets that happen while the library is still up.
            frame_->Destroy();
        }
        app_.PumpFor(std::chrono::milliseconds(50));
    }

    // Only the latest frame is remembered for TearDown, so a test should call this once.
    wxFrame* NewFrame(const char* title)
    {
        frame_ = new wxFrame(nullptr, wxID_ANY, title, wxPoint(10, 10));
        return frame_;
    }

    kz::testing::WxGuiApp app_;
    wxFrame* frame_ = nullptr;
};

// Names with "#" are ids and names with "." are classes. The sheet spells "#Info_Text" in mixed
// case while the test selects "#info_text" and expects a match: case in the sheet does not matter,
// unlike case in code.
constexpr const char* kSheet = R"json({"styles": {
    "#frame": {"bg": "#203040", "min_w": 420},
    ".base": {"fg": "#ffffff", "bg": "#404040", "border": 3, "border_mask": "all"},
    ".wide": {"bg": "rgb(0,128,0)"},
    "#Info_Text": {"fg": "rgb(255,200,0)", "font": "DejaVu Sans Bold 14", "min_w": 300, "min_h": 40,
                   "prop": 0, "align": "center"},
    "#box": {"fg": "#ff0000", "bg": "#ffff00", "min_w": 400, "min_h": 150, "border": 8,
             "border_mask": "left right", "prop": 2},
    "#no_border": {"border": 0},
    "#sized": {"bg": "#8080ff", "max_w": 500, "max_h": 60, "w": 150, "h": 0},
    "#hidden": {"bg": "#ff00ff", "prop": 7},
    "#upper": {"bg": "#00ffff", "prop": 5}
}})json";

// The tree under test: root holds a text and the content sizer; content holds the info text, the
// wide button, the static box with a text control, the unmarked sizer with the hidden button, the
// upper button and the sized panel. One call to ApplyStyles has to treat them all.
TEST_F(StyleUiTest, StyledFrameTakesTheSheetsValues)
{
    WriteStyles(kSheet);
    wxFrame* frame = NewFrame("styled");
    auto* root = new wxBoxSizer(wxVERTICAL);
    auto* content = new wxBoxSizer(wxVERTICAL);
    // A control item before the styled child sizer: the frame still takes the child sizer item's style.
    AddStyled(root, new wxStaticText(frame, wxID_ANY, "first"), wxSizerFlags(), BaseStyleSelectors());
    // A selector is an id and a list of classes, here empty. The sheet's "min_w" of 420 is
    // expected twice below, on the frame and on this sizer.
    wxSizerItem* content_item = AddStyled(root, content, wxSizerFlags(1).Expand(), {"#frame", {}});

    auto* info = new wxStaticText(frame, wxID_ANY, "Info text");
    // Starts with proportion 1 and border 2, both different from the sheet, so the expected 0
    // (from the id) and 3 (from the class) can only come from styling.
    wxSizerItem* info_item = AddStyled(content, info, wxSizerFlags(1).Border(wxALL, 2), {"#info_text", {".base"}});
    auto* wide = new wxButton(frame, wxID_ANY, "Wide");
    wxSizerItem* wide_item = AddStyled(content, wide, MakeSizerFlags(), {"", {".base", ".wide"}});

    auto* box = new wxStaticBoxSizer(wxVERTICAL, frame, "Box");
    // The control's parent is the static box, not the frame, as wx wants for the contents of a
    // static box sizer.
    auto* text = new wxTextCtrl(box->GetStaticBox(), wxID_ANY, "no border");
    wxSizerItem* text_item = AddStyled(box, text, MakeSizerFlags(), {"#no_border", {}});
    wxSizerItem* box_item = AddStyled(content, box, wxSizerFlags(0), {"#box", {}});

    // An unmarked item hides the styled button below it.
    auto* plain = new wxBoxSizer(wxHORIZONTAL);
    auto* hidden = new wxButton(frame, wxID_ANY, "Hidden");
    wxSizerItem* hidden_item = AddStyled(plain, hidden, wxSizerFlags(0), {"#hidden", {}});
    content->Add(plain);
    // Selectors in code are taken as written: upper case matches nothing.
    auto* upper = new wxButton(frame, wxID_ANY, "Upper");
    wxSizerItem* upper_item = AddStyled(content, upper, wxSizerFlags(0), {"#Upper", {}});

    auto* sized = new wxPanel(frame, wxID_ANY);
    wxSizerItem* sized_item = AddStyled(content, sized, wxSizerFlags(0), {"#sized", {}});
    frame->SetSizer(root);

    const int default_border = wxSizerFlags::GetDefaultBorder();
    // Checks of the starting point: if the border were 0 already, the later expectation of 0 would
    // prove nothing.
    ASSERT_GT(default_border, 0);
    ASSERT_EQ(text_item->GetBorder(), default_border);
    ASSERT_LT(box->GetMinSize().x, 400) << "the box would be wide enough without the style";
    // Kept for comparison, because the "#frame" style sets neither border nor alignment and must
    // leave the item's flags alone.
    const int content_flags = content_item->GetFlag();

    ApplyStyles(frame);
    frame->Show();
    // Gives the window time to appear and be painted, which the screenshot at the end relies on.
    app_.PumpFor(std::chrono::milliseconds(300));

    EXPECT_EQ(frame->GetBackgroundColour(), wxColour(0x20, 0x30, 0x40)) << "nearest styled child sizer";
    // The sheet gives no "min_h", which comes out as 0.
    EXPECT_EQ(frame->GetMinSize(), wxSize(420, 0));
    EXPECT_EQ(content->GetMinSize().x, 420);
    EXPECT_EQ(content_item->GetFlag(), content_flags);

    // The id's colour and numbers win over the class's; border_mask and align come from the id.
    EXPECT_EQ(info->GetForegroundColour(), wxColour(255, 200, 0));
    EXPECT_EQ(info->GetBackgroundColour(), wxColour(0x40, 0x40, 0x40));
    EXPECT_EQ(info->GetFont().GetPointSize(), 14);
    EXPECT_EQ(info->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
    EXPECT_EQ(info->GetFont().GetFaceName(), "DejaVu Sans");
    EXPECT_EQ(info->GetMinSize(), wxSize(300, 40));
    EXPECT_EQ(info_item->GetFlag(), wxALL | wxALIGN_CENTER);
    EXPECT_EQ(info_item->GetProportion(), 0);
    // The id has no border of its own, so the 3 of ".base" applies and replaces the 2 given in
    // code.
    EXPECT_EQ(info_item->GetBorder(), 3);

    // Two classes: fg from the first, bg from the second, border_mask 0 from the second; flags only gain.
    EXPECT_EQ(wide->GetForegroundColour(), *wxWHITE);
    EXPECT_EQ(wide->GetBackgroundColour(), wxColour(0, 128, 0));
    EXPECT_EQ(wide_item->GetFlag(), wxEXPAND | wxALL);
    EXPECT_EQ(wide_item->GetBorder(), 3);
    // Neither class has a "prop", so the proportion from MakeSizerFlags stays.
    EXPECT_EQ(wide_item->GetProportion(), 1);

    // The static box sizer: its minimum size, its box's colours, its item's flags, proportion and border.
    EXPECT_GE(box->GetMinSize().x, 400);
    EXPECT_GE(box->GetMinSize().y, 150);
    EXPECT_EQ(box->GetStaticBox()->GetForegroundColour(), wxColour(255, 0, 0));
    EXPECT_EQ(box->GetStaticBox()->GetBackgroundColour(), wxColour(255, 255, 0));
    // The item began without flags, so these two come from the mask "left right" alone.
    EXPECT_EQ(box_item->GetFlag(), wxLEFT | wxRIGHT);
    EXPECT_EQ(box_item->GetProportion(), 2);
    EXPECT_EQ(box_item->GetBorder(), 8);
    // Border 0 removes the visible border while the item keeps wxALL.
    EXPECT_EQ(text_item->GetBorder(), 0);
    EXPECT_EQ(text_item->GetFlag() & wxALL, wxALL);

    // (Unstyled children show the frame's inherited colour.)
    EXPECT_NE(hidden->GetBackgroundColour(), wxColour(255, 0, 255));
    // It would be 7 if the search for styled items went on below an unmarked one.
    EXPECT_EQ(hidden_item->GetProportion(), 0);
    EXPECT_NE(upper->GetBackgroundColour(), wxColour(0, 255, 255));
    // It would be 5 if "#Upper" matched the sheet's "#upper".
    EXPECT_EQ(upper_item->GetProportion(), 0);

    EXPECT_EQ(sized->GetMaxSize(), wxSize(500, 60));
    EXPECT_EQ(sized->GetMinSize(), wxSize(150, 0)) << "the initial size is also the minimum";
    EXPECT_EQ(sized_item->GetFlag(), 0);

    // Fitted: the frame's client area is what its sizer needs.
    EXPECT_EQ(frame->GetClientSize(), root->GetMinSize());

    const fs::path shot = kz::testing::SaveScreenshot("style_frame");
    EXPECT_FALSE(shot.empty()) << "no screenshot";
}

TEST_F(StyleUiTest, WithoutStylesNothingChangesButTheFrameIsFitted)
{
    // Valid configuration without a "styles" entry, so every selector below finds nothing.
    WriteStyles(R"({"other": 1})");
    wxFrame* frame = NewFrame("plain");
    auto* root = new wxBoxSizer(wxVERTICAL);
    auto* button = new wxButton(frame, wxID_ANY, "Button");
    wxSizerItem* button_item = AddStyled(root, button, MakeSizerFlags(), BaseStyleSelectors());
    auto* child = new wxBoxSizer(wxHORIZONTAL);
    wxSizerItem* child_item = AddStyled(root, child, wxSizerFlags(0).Border(wxLEFT, 4), {"#info_text", {".base"}});
    auto* label = new wxStaticText(frame, wxID_ANY, "Label");
    AddStyled(child, label, wxSizerFlags(2), BaseStyleSelectors());
    frame->SetSizer(root);
    // Far larger than the contents need, so that the fitting by ApplyStyles shows as a smaller
    // width at the end.
    frame->SetClientSize(900, 700);

    // Taken before styling; the same values must be read afterwards.
    const wxColour fg = button->GetForegroundColour();
    const wxColour bg = button->GetBackgroundColour();
    const wxSize min = label->GetMinSize();
    ApplyStyles(frame);
    // A null window must be accepted and do nothing.
    ApplyStyles(nullptr);
    frame->Show();
    app_.PumpFor(std::chrono::milliseconds(100));

    EXPECT_EQ(button_item->GetFlag(), wxEXPAND | wxALL);
    EXPECT_EQ(button_item->GetProportion(), 1);
    EXPECT_EQ(button_item->GetBorder(), wxSizerFlags::GetDefaultBorder());
    // The item's own flag, border and proportion survive, though its selector names an id and a
    // class that the sheet lacks.
    EXPECT_EQ(child_item->GetFlag(), wxLEFT);
    EXPECT_EQ(child_item->GetBorder(), 4);
    EXPECT_EQ(child_item->GetProportion(), 0);
    EXPECT_EQ(button->GetForegroundColour(), fg);
    EXPECT_EQ(button->GetBackgroundColour(), bg);
    EXPECT_EQ(label->GetMinSize(), min);
    EXPECT_EQ(frame->GetClientSize(), root->GetMinSize());
    EXPECT_LT(frame->GetClientSize().x, 900);
}

TEST_F(StyleUiTest, ToolkitRefusedColoursAndFontsLeaveFieldsUnset)
{
    // "#12" is no colour, so the class's colour stays; an empty font description is no font.
    WriteStyles(R"({"styles": {".a": {"bg": "#102030", "font": "DejaVu Sans 9"}, "#b": {"bg": "#12", "fg": "", "font": ""}}})");
    wxFrame* frame = NewFrame("refused");
    auto* root = new wxBoxSizer(wxVERTICAL);
    auto* label = new wxStaticText(frame, wxID_ANY, "Label");
    // The id would win over the class for each field it sets, so the class's values can show only
    // where the id's are refused.
    AddStyled(root, label, wxSizerFlags(), {"#b", {".a"}});
    frame->SetSizer(root);
    // The frame is not shown in this test; colours and fonts can be read without that.
    ApplyStyles(frame);
    // "#102030" from ".a" gives 0x10, 0x20, 0x30: the refused "#12" counts as not set rather than
    // as some default colour.
    EXPECT_EQ(label->GetBackgroundColour(), wxColour(0x10, 0x20, 0x30));
    EXPECT_EQ(label->GetFont().GetPointSize(), 9);
}

} // namespace
} // namespace kz
