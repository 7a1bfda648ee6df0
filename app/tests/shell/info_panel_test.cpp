// The test-information panel and the port chooser: what they show, and the record's texts after Update.
#include "shell_fixture.h"

#include "kz/ui/connect_frame.h"
#include "kz/ui/info_panel.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

using kz::testing::FindAll;
using namespace kz::ui::testing;

// Shows an InfoPanel in a plain frame of its own, so the panel is checked without the main frame.
// The tests leave their windows open, since ShellTest's destructor closes them and puts the record
// back.
class InfoPanelTest : public ShellTest {
protected:
    InfoPanel* Open()
    {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "info");
        frame->SetSizer(new wxBoxSizer(wxVERTICAL));
        auto* panel = new InfoPanel(frame);
        frame->GetSizer()->Add(panel, wxSizerFlags(1).Expand());
        ShowAsTool(frame);
        host = frame;
        return panel;
    }
    std::vector<std::string> Labels(wxWindow* panel)
    {
        // GetLabelText drops mnemonic marks and turns a doubled ampersand into one, so "op & co"
        // compares equal only if the panel escaped it.
        std::vector<std::string> labels;
        for (wxStaticText* t : FindAll<wxStaticText>(panel)) {
            labels.push_back(t->GetLabelText().utf8_string());
        }
        return labels;
    }

    // Set by Open and not owned; null until then.
    wxFrame* host = nullptr;
};

TEST_F(InfoPanelTest, ShowsTheLabelsUntilUpdateThenTheRecordsTexts)
{
    kz::testing::ScopedLocale c_locale("C");
    // Filled before the panel is built, so the bare labels in the first check show that building
    // it does not put the record's texts up.
    TestInfo& info = GetTestInfo();
    info.sample_name = "S\u00f6 1";
    info.volume = "5 \u03bcL";
    info.flow_rate = "200";
    info.user_name = "op & co";
    info.note = "n1";
    InfoPanel* panel = Open();
    const std::vector<wxStaticBox*> boxes = FindAll<wxStaticBox>(panel);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->GetLabel(), "Test Info");
    for (wxStaticText* t : FindAll<wxStaticText>(panel)) {
        EXPECT_EQ(t->GetParent(), boxes[0]);
    }
    EXPECT_EQ(Labels(panel), (std::vector<std::string>{"Sample Name\t:", "Volume\t:", "Flow Rate\t:",
                                                       "User Name\t:", "Note\t:"}));
    panel->Update();
    // Update writes whole new labels with other padding: "Volume" gets four blanks before the tab
    // and "Note" five, and a blank follows each colon.
    EXPECT_EQ(Labels(panel),
              (std::vector<std::string>{"Sample Name\t: S\u00f6 1", "Volume    \t: 5 \u03bcL", "Flow Rate\t: 200",
                                        "User Name\t: op & co", "Note     \t: n1"}));
    // The texts have grown since Open fitted the frame.
    host->Fit();
    Screenshot(host, "info_panel_updated");

    // info refers to the shared record, so this empties what the panel reads; the old texts must
    // go while the padded labels stay.
    info = TestInfo{};
    panel->Update();
    EXPECT_EQ(Labels(panel), (std::vector<std::string>{"Sample Name\t: ", "Volume    \t: ", "Flow Rate\t: ",
                                                       "User Name\t: ", "Note     \t: "}));
}

TEST_F(InfoPanelTest, ThePortChooserOffersAnEmptyListAndAButton)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "port");
    frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    auto* chooser = new ConnectFrame(frame);
    chooser->Init();
    frame->GetSizer()->Add(chooser, wxSizerFlags(1).Expand());
    ShowAsTool(frame);
    // This name and the choice's are the toolkit's defaults.
    EXPECT_EQ(chooser->GetName(), "panel");
    EXPECT_EQ(Labels(chooser), std::vector<std::string>{"Comport"});
    const std::vector<wxChoice*> choices = FindAll<wxChoice>(chooser);
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0]->GetName(), "choice");
    EXPECT_EQ(choices[0]->GetCount(), 0u);
    const std::vector<wxButton*> buttons = FindAll<wxButton>(chooser);
    ASSERT_EQ(buttons.size(), 1u);
    EXPECT_EQ(buttons[0]->GetLabel(), "Connect");
    // Nothing happens on a click.
    Click(buttons[0]);
    EXPECT_EQ(choices[0]->GetCount(), 0u);
}

} // namespace
} // namespace kz::ui
