// Styled adds: each item carries its own copy of the selectors, ApplyStyles reads them and passes
// unmarked items by, and a new root drops the old layout but not the windows in it.
#include "kz/res.h"
#include "kz/styled_layout.h"
#include "kz/testing/gui.h"
#include "kz/testing/test_env.h"

#include <fstream>
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/stattext.h>

namespace kz {
namespace {

namespace fs = std::filesystem;

// Tests that need rules call WriteStyles, which puts a sheet under the development root and loads
// it; the destructor takes both the files and their loaded effect away again.
class StyledLayoutTest : public kz::testing::GuiTest {
protected:
    ~StyledLayoutTest() override
    {
        // The style sheet goes with the test.
        fs::remove_all(kz::testing::DevRoot() / "res" / "config");
        // Deleting the files does not touch what is already loaded. Loading again, config first
        // and then styles as in WriteStyles, keeps this test's rules from reaching the next one.
        Res::LoadConfig();
        LoadStyles();
    }
    static void WriteStyles(const std::string& text)
    {
        const fs::path dir = kz::testing::DevRoot() / "res" / "config";
        fs::create_directories(dir);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before LoadConfig reads the file.
        std::ofstream(dir / "50 styles.json", std::ios::binary) << text;
        Res::LoadConfig();
        LoadStyles();
    }
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "layout");
};

// Gives null for an item without user data or with user data of another type. The item itself must
// not be null.
const StyleItem* MarkerOf(const wxSizerItem* item)
{
    return dynamic_cast<const StyleItem*>(item->GetUserData());
}

TEST_F(StyledLayoutTest, EveryHelperMarksItsItemWithACopyOfTheSpec)
{
    auto* box = new wxBoxSizer(wxVERTICAL);
    // Returned with their own types, from temporary style markers that are gone after each call.
    wxBoxSizer* content = SetStyledRootSizer(frame, box, StyleSpec{"#stage_dir_btn", {".non_prop"}});
    wxButton* plain = AddStyled(content, new wxButton(frame, wxID_ANY, "Plain"), StyleSpec{"#one", {".a", ".b"}});
    wxStaticText* flagged = AddStyled(content, new wxStaticText(frame, wxID_ANY, "Flagged"),
                                      wxSizerFlags(0).Border(wxLEFT, 7).Center(), StyleSpec{"", {".c"}});
    wxBoxSizer* row = AddStyledSizer(content, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    // These flags set only the proportion, so the grid is expected with flag 0 and border 0
    // instead of the defaults.
    auto* grid = AddStyledSizer(content, new wxGridSizer(2), wxSizerFlags(3), StyleSpec{"#grid", {}});
    ASSERT_EQ(content, box);

    struct Case {
        const char* what;
        const wxSizerItem* item;
        StyleSpec spec;
        int proportion;
        int flags;
        int border;
    };
    // The default border is asked for, not written as a number, because it can differ by platform.
    // It must be above 0, or a missing border would look like the default one.
    const int border = wxSizerFlags::GetDefaultBorder();
    ASSERT_GT(border, 0);
    // The frame's own sizer is an outer one whose single item is box. That item carries the root's
    // marker; content is one level below it.
    wxSizer* root = frame->GetSizer();
    ASSERT_TRUE(root);
    ASSERT_EQ(root->GetItemCount(), 1u);
    const Case cases[] = {
        {"root", root->GetItem(box), {"#stage_dir_btn", {".non_prop"}}, 1, wxEXPAND, 0},
        {"window, default flags", content->GetItem(plain), {"#one", {".a", ".b"}}, 1, wxEXPAND | wxALL, border},
        {"window, own flags", content->GetItem(flagged), {"", {".c"}}, 0, wxLEFT | wxALIGN_CENTER, 7},
        {"sizer, default flags", content->GetItem(row), {"", {".base"}}, 1, wxEXPAND | wxALL, border},
        {"sizer, own flags", content->GetItem(grid), {"#grid", {}}, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // GetItem returns null for something that is not a direct child, so the test stops here
        // before the item is dereferenced.
        ASSERT_TRUE(c.item);
        const StyleItem* marker = MarkerOf(c.item);
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker->selector().id, c.spec.id);
        EXPECT_EQ(marker->selector().classes, c.spec.classes);
        EXPECT_EQ(c.item->GetProportion(), c.proportion);
        EXPECT_EQ(c.item->GetFlag(), c.flags);
        EXPECT_EQ(c.item->GetBorder(), c.border);
    }
    // The shared spec is copied, not referred to.
    EXPECT_NE(&MarkerOf(content->GetItem(row))->selector(), &BaseStyleSelectors());
}

TEST_F(StyledLayoutTest, ApplyStylesStylesMarkedItemsAndPassesPlainAddsBy)
{
    // The sheet has to be loaded before ApplyStyles runs. The id rule is meant for the frame, the
    // class rule for items marked with the base selectors.
    WriteStyles(R"({"styles": {
        "#stage_dir_btn": {"bg": "#102030"},
        ".base": {"bg": "#00ff00", "prop": 0, "border": 2, "align": "center"}}})");
    wxBoxSizer* content = SetStyledRootSizer(frame, new wxBoxSizer(wxVERTICAL), StyleSpec{"#stage_dir_btn", {}});
    auto* styled = AddStyled(content, new wxButton(frame, wxID_ANY, "Styled"), BaseStyleSelectors());
    auto* plain = new wxButton(frame, wxID_ANY, "Plain");
    // Added with the same layout values as a styled item but no marker, so any difference after
    // ApplyStyles comes from the marker alone.
    wxSizerItem* plain_item = content->Add(plain, MakeSizerFlags());

    ApplyStyles(frame);

    EXPECT_EQ(frame->GetBackgroundColour(), wxColour(0x10, 0x20, 0x30)) << "the root item's spec styles the window";
    EXPECT_EQ(styled->GetBackgroundColour(), wxColour(0, 255, 0));
    const wxSizerItem* styled_item = content->GetItem(styled);
    // The item started with proportion 1 and the default border; the rule's "prop" 0 and "border"
    // 2 replace both.
    EXPECT_EQ(styled_item->GetProportion(), 0);
    EXPECT_EQ(styled_item->GetBorder(), 2);
    // A style adds alignment but cannot take expand or the border sides away.
    EXPECT_EQ(styled_item->GetFlag(), wxEXPAND | wxALL | wxALIGN_CENTER);

    EXPECT_NE(plain->GetBackgroundColour(), wxColour(0, 255, 0));
    EXPECT_FALSE(plain_item->GetUserData());
    EXPECT_EQ(plain_item->GetProportion(), 1);
    EXPECT_EQ(plain_item->GetBorder(), wxSizerFlags::GetDefaultBorder());
    EXPECT_EQ(plain_item->GetFlag(), wxEXPAND | wxALL);
}

TEST_F(StyledLayoutTest, SecondRootDropsTheOldLayoutAndKeepsTheChildWindows)
{
    wxBoxSizer* first = SetStyledRootSizer(frame, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    auto* button = AddStyled(first, new wxButton(frame, wxID_ANY, "Kept"), BaseStyleSelectors());
    ASSERT_TRUE(button->GetContainingSizer());
    // Kept only to compare addresses. The old layout is gone after the second SetStyledRootSizer
    // call, so this pointer must not be dereferenced then.
    wxSizer* first_root = frame->GetSizer();

    auto* second = new wxBoxSizer(wxHORIZONTAL);
    EXPECT_EQ(SetStyledRootSizer(frame, second, StyleSpec{"#again", {}}), second);

    wxSizer* root = frame->GetSizer();
    ASSERT_TRUE(root);
    EXPECT_NE(root, first_root);
    EXPECT_EQ(root->GetItemCount(), 1u);
    EXPECT_TRUE(root->GetItem(second));
    // The button lives on, no longer laid out.
    EXPECT_EQ(wxWindow::FindWindowById(button->GetId(), frame), button);
    EXPECT_FALSE(button->GetContainingSizer());
    // The true makes the search go into nested sizers, so this also rules out the button sitting
    // inside second.
    EXPECT_FALSE(root->GetItem(button, true));

    // Added again, it is laid out again.
    AddStyled(second, button, BaseStyleSelectors());
    // The containing sizer is the one the button was added to directly, not the outer root.
    EXPECT_EQ(button->GetContainingSizer(), second);
}

} // namespace
} // namespace kz
