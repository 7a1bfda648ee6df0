// The test-information form and the background prompt: what they show, what their buttons and the close box
// store in the test information record, and texts that must come back unchanged whatever the locale.
#include "shell_fixture.h"

#include "kz/ui/check_background_frame.h"
#include "kz/ui/test_information_frame.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace kz::ui {
namespace {

using kz::testing::FindAll;
using kz::testing::FindByLabel;
using namespace kz::ui::testing;

// The form's fields in the order shown.
struct Form {
    // Turns null when the frame is destroyed, which is what Gone waits for. The field pointers
    // below are plain and dangle from then on, so a test that reopens the form takes a new Form
    // from Open.
    wxWeakRef<wxWindow> frame;
    wxTextCtrl* sample = nullptr;
    wxTextCtrl* volume = nullptr;
    wxTextCtrl* flow = nullptr;
    wxTextCtrl* user = nullptr;
    wxTextCtrl* note = nullptr;
    wxCheckBox* save_image = nullptr;
};

// The five texts as UTF-8 copies, which outlive the form. Braced lists fill them by position, so
// the order here must match Shown, Stored and the case tables.
struct Texts {
    std::string sample, volume, flow, user, note;
};

// Converts explicitly from UTF-8; the implicit conversion from a narrow string goes by the current
// locale and would lose Greek and accented letters under the C locale.
wxString Wx(const std::string& s)
{
    return wxString::FromUTF8(s);
}

class TestInformationFrameTest : public ShellTest {
protected:
    // Runs after ShellTest has saved and cleared the record, so only the flow rate is filled and
    // the saved record still comes back at the end.
    TestInformationFrameTest()
    {
        // As the main frame leaves the record when it is built.
        GetTestInfo().flow_rate = "200";
    }

    // Tells the fields apart by their order in the window. The checks are EXPECT because ASSERT
    // needs a function returning void; on a wrong count the pointers stay null, and callers assert
    // on them before use.
    Form Open()
    {
        auto* frame = new TestInformationFrame(nullptr);
        frame->Init();
        ShowAsTool(frame);
        Form f;
        f.frame = frame;
        const std::vector<wxTextCtrl*> fields = FindAll<wxTextCtrl>(frame);
        EXPECT_EQ(fields.size(), 5u);
        if (fields.size() == 5) {
            f.sample = fields[0];
            f.volume = fields[1];
            f.flow = fields[2];
            f.user = fields[3];
            f.note = fields[4];
        }
        const std::vector<wxCheckBox*> boxes = FindAll<wxCheckBox>(frame);
        EXPECT_EQ(boxes.size(), 1u);
        f.save_image = boxes.empty() ? nullptr : boxes[0];
        return f;
    }

    // Typed as the operator types: every field's text replaced.
    static void Type(const Form& f, const Texts& t)
    {
        f.sample->SetValue(Wx(t.sample));
        f.volume->SetValue(Wx(t.volume));
        f.flow->SetValue(Wx(t.flow));
        f.user->SetValue(Wx(t.user));
        f.note->SetValue(Wx(t.note));
    }

    static Texts Shown(const Form& f)
    {
        return {f.sample->GetValue().utf8_string(), f.volume->GetValue().utf8_string(),
                f.flow->GetValue().utf8_string(), f.user->GetValue().utf8_string(),
                f.note->GetValue().utf8_string()};
    }

    static Texts Stored()
    {
        const TestInfo& i = GetTestInfo();
        return {i.sample_name, i.volume, i.flow_rate, i.user_name, i.note};
    }
};

// Compares field by field, so that a failure names the field and the rest are still checked.
void ExpectTexts(const Texts& got, const Texts& want)
{
    EXPECT_EQ(got.sample, want.sample);
    EXPECT_EQ(got.volume, want.volume);
    EXPECT_EQ(got.flow, want.flow);
    EXPECT_EQ(got.user, want.user);
    EXPECT_EQ(got.note, want.note);
}

TEST_F(TestInformationFrameTest, FirstOpeningShowsTheLabelsInOrderAndOnlyTheFlowRate)
{
    const Form f = Open();
    // Open sets the five text pointers together, so a non-null note vouches for all of them.
    ASSERT_TRUE(f.note && f.save_image);
    EXPECT_EQ(f.frame->GetLabel(), "Test Information");
    std::vector<std::string> labels;
    for (wxStaticText* t : FindAll<wxStaticText>(f.frame)) {
        labels.push_back(t->GetLabel().utf8_string());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"Sample Name", "Volume", "Flow Rate [\u03bcL/min]", "User Name",
                                                "Note"}));
    // Each label sits right above its field.
    EXPECT_LT(FindByLabel(f.frame, "Volume")->GetPosition().y, f.volume->GetPosition().y);
    EXPECT_GT(FindByLabel(f.frame, "Volume")->GetPosition().y, f.sample->GetPosition().y);
    ExpectTexts(Shown(f), {"", "", "200", "", ""});
    EXPECT_FALSE(f.save_image->GetValue());
    EXPECT_TRUE(f.note->IsMultiLine());
    EXPECT_FALSE(f.sample->IsMultiLine());
    ASSERT_TRUE(FindByLabel(f.frame, "Start") && FindByLabel(f.frame, "Cancel"));
    Screenshot(f.frame, "test_information_empty");
}

TEST_F(TestInformationFrameTest, StartStoresEveryFieldAndReopeningShowsThemWithoutTheNote)
{
    Form f = Open();
    ASSERT_TRUE(f.note);
    Type(f, {"S1", "1", "150", "op", "n1\nn2"});
    f.save_image->SetValue(true);
    Screenshot(f.frame, "test_information_filled");
    Click(FindByLabel(f.frame, "Start"));
    EXPECT_TRUE(Gone(f.frame));
    EXPECT_TRUE(GetTestInfo().accepted);
    EXPECT_TRUE(GetTestInfo().save_original_image);
    ExpectTexts(Stored(), {"S1", "1", "150", "op", "n1\nn2"});

    // Clearing it also lets the check after the second Start prove that this Start sets it.
    GetTestInfo().accepted = false; // as the main frame does after acting on it
    f = Open();
    ASSERT_TRUE(f.note);
    // The note is the one text not carried over: the record still holds both its lines here, yet
    // the field opens empty, so the unedited Start below stores an empty note over it.
    ExpectTexts(Shown(f), {"S1", "1", "150", "op", ""});
    EXPECT_TRUE(f.save_image->GetValue());
    Click(FindByLabel(f.frame, "Start"));
    EXPECT_TRUE(Gone(f.frame));
    EXPECT_TRUE(GetTestInfo().accepted);
    ExpectTexts(Stored(), {"S1", "1", "150", "op", ""});
}

TEST_F(TestInformationFrameTest, CancelAndTheCloseBoxKeepTheRecord)
{
    for (const bool close_box : {false, true}) {
        for (const bool accepted : {false, true}) {
            SCOPED_TRACE(std::string(close_box ? "close box" : "Cancel") + (accepted ? ", accepted" : ""));
            TestInfo& info = GetTestInfo();
            // The record outlives each round, so it is set up anew; the fixture resets it only
            // once per test.
            info = TestInfo{};
            info.sample_name = "S0";
            info.volume = "2";
            info.flow_rate = "200";
            info.user_name = "u";
            info.note = "kept";
            info.accepted = accepted;
            const Form f = Open();
            ASSERT_TRUE(f.note);
            // Every field gets a text unlike the stored one, so a single field written by mistake
            // would show up below.
            Type(f, {"S9", "9", "9", "x", "y"});
            f.save_image->SetValue(true);
            if (close_box) {
                f.frame->Close();
            } else {
                Click(FindByLabel(f.frame, "Cancel"));
            }
            EXPECT_TRUE(Gone(f.frame));
            // Cancel answers "no"; the close box answers nothing.
            EXPECT_EQ(GetTestInfo().accepted, close_box && accepted);
            EXPECT_FALSE(GetTestInfo().save_original_image);
            ExpectTexts(Stored(), {"S0", "2", "200", "u", "kept"});
        }
    }
}

// Under the C locale, where the narrow character set is ASCII: what is typed is stored as UTF-8, shown again
// unchanged, and stored unchanged by a Start without edits.
TEST_F(TestInformationFrameTest, TextsRoundTripUnchangedUnderTheCLocale)
{
    kz::testing::ScopedLocale c_locale("C");
    // Ampersands could be taken as mnemonics, the Greek and accented letters do not exist in
    // ASCII, and the last row has leading and trailing blanks and a tab that must not be trimmed.
    // "abc" as flow rate shows that the form stores the text without requiring a number.
    const Texts cases[] = {
        {"n", "v", "200", "u", "n1\nn2"},
        {"a&b", "1&2", "200", "Tom & Jerry", "&"},
        {"\u03bcL", "5 \u03bcL", "200", "\u03bc", "\u03bcL/min"},
        {"\u00d6l\u00e7\u00fc", "\u00e7", "200", "\u00d6z", "\u00d6l\u00e7\u00fc\n\u00f6"},
        {"s", "v", "abc", "u", ""},
        {"", "", "", "", ""},
        {"  blanks ", "\t1", " 200 ", "u ", " "},
    };
    for (const Texts& t : cases) {
        SCOPED_TRACE(t.sample + " / " + t.flow + " / " + t.note);
        Form f = Open();
        ASSERT_TRUE(f.note);
        Type(f, t);
        Click(FindByLabel(f.frame, "Start"));
        EXPECT_TRUE(Gone(f.frame));
        ExpectTexts(Stored(), t);

        GetTestInfo().accepted = false;
        f = Open();
        ASSERT_TRUE(f.note);
        ExpectTexts(Shown(f), {t.sample, t.volume, t.flow, t.user, ""});
        // The note opens empty, so it is typed again; the other four fields are left as shown, and
        // the second Start must store them as they were.
        f.note->SetValue(Wx(t.note));
        Click(FindByLabel(f.frame, "Start"));
        EXPECT_TRUE(Gone(f.frame));
        ExpectTexts(Stored(), t);
    }
}

// Opens the prompt alone; its answer is read from create_background in the record, not from the
// window.
class CheckBackgroundFrameTest : public ShellTest {
protected:
    wxFrame* Open()
    {
        auto* frame = new CheckBackgroundFrame(nullptr);
        frame->Init();
        ShowAsTool(frame);
        return frame;
    }
};

TEST_F(CheckBackgroundFrameTest, AsksOnTwoLinesWithButtonsOfTheirNaturalWidth)
{
    wxFrame* frame = Open();
    EXPECT_EQ(frame->GetLabel(), "Set Parameter");
    EXPECT_EQ(frame->GetBackgroundColour(), *wxWHITE);
    const std::vector<wxStaticText*> texts = FindAll<wxStaticText>(frame);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]->GetLabel(), "Background does not exist. \nWould you like to create it?");
    // Two lines: taller than one line of the same font.
    const int line = texts[0]->GetTextExtent("Background").y;
    // Allows two pixels of slack: with a 16-pixel line the text must be at least 30 high, which
    // one line cannot reach.
    EXPECT_GE(texts[0]->GetSize().y, 2 * line - 2);

    auto* ok = dynamic_cast<wxButton*>(FindByLabel(frame, "Ok"));
    auto* cancel = dynamic_cast<wxButton*>(FindByLabel(frame, "Cancel"));
    ASSERT_TRUE(ok && cancel);
    EXPECT_LT(ok->GetPosition().x, cancel->GetPosition().x);
    EXPECT_GT(ok->GetPosition().y, texts[0]->GetPosition().y);
    // Widened so that buttons stretched to share the row would be caught: together they would then
    // fill it, not stay under half, about 350 of 700 pixels.
    frame->SetSize(wxSize(700, frame->GetSize().y));
    frame->Layout();
    Pump();
    const int row = frame->GetClientSize().x;
    EXPECT_LT(ok->GetSize().x + cancel->GetSize().x, row / 2);
    EXPECT_EQ(ok->GetSize().x, ok->GetBestSize().x);
    Screenshot(frame, "check_background");
}

TEST_F(CheckBackgroundFrameTest, OkCancelAndTheCloseBoxAnswer)
{
    struct Case {
        const char* answer; // a button's label, or empty for the close box
        bool before;
        bool after;
    };
    // Each button is tried from both earlier values, so an answer that merely leaves the flag
    // alone cannot pass; for the close box before and after are equal, since it gives no answer.
    const Case cases[] = {
        {"Ok", false, true},     {"Ok", true, true},       {"Cancel", true, false},
        {"Cancel", false, false}, {"", false, false},       {"", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(*c.answer ? c.answer : "close box") + (c.before ? " after true" : ""));
        GetTestInfo().create_background = c.before;
        // Set so that the last check can show that the prompt leaves the form's own answer
        // untouched.
        GetTestInfo().accepted = true;
        wxWeakRef<wxWindow> frame = Open();
        if (*c.answer) {
            Click(FindByLabel(frame, c.answer));
        } else {
            frame->Close();
        }
        EXPECT_TRUE(Gone(frame));
        EXPECT_EQ(GetTestInfo().create_background, c.after);
        EXPECT_TRUE(GetTestInfo().accepted);
    }
}

} // namespace
} // namespace kz::ui
