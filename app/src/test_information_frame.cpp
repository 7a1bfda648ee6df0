/*
 * Builds the form for the shared test record and moves values between its controls and
 * GetTestInfo(). Init creates the controls and loads the sample, user, volume, flow rate and image
 * choice; Start writes the entries back and marks the record accepted, while Cancel only clears
 * that mark. Both then destroy the window. Entries are stored as typed: a flow rate that is no
 * number is refused only when a run parses it.
 */
#include "kz/ui/test_information_frame.h"

#include "kz/styled_layout.h"
#include "kz/ui/test_info.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace kz::ui {
namespace {

// The record keeps UTF-8 whatever the locale, so texts survive a C locale unchanged.
wxString ToWx(const std::string& text)
{
    // Bytes that are not valid UTF-8 give an empty string.
    return wxString::FromUTF8(text.data(), text.size());
}

std::string FromWx(const wxString& text)
{
    return text.utf8_string();
}

} // namespace

TestInformationFrame::TestInformationFrame(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Test Information", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE,
              "frame")
{
}

TestInformationFrame::~TestInformationFrame() = default;

void TestInformationFrame::Init()
{
    const StyleSpec label_spec{"#info_text", {".non_prop"}};
    auto* box = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    auto label = [&](const wxString& text) {
        AddStyled(box, new wxStaticText(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, "staticText"),
                  label_spec);
    };
    auto field = [&](long style) {
        return AddStyled(box, new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, style,
                                             wxDefaultValidator, "text"),
                         BaseStyleSelectors());
    };
    label("Sample Name");
    wxTextCtrl* sample = field(0);
    label("Volume");
    wxTextCtrl* volume = field(0);
    // Decoded explicitly, so the Greek letter does not depend on the locale.
    label(wxString::FromUTF8("Flow Rate [\u03bcL/min]"));
    wxTextCtrl* flow = field(0);
    label("User Name");
    wxTextCtrl* user = field(0);
    label("Note");
    // Made multi-line: the toolkit cannot turn a single-line entry into a multi-line one afterwards.
    wxTextCtrl* note = field(wxTE_MULTILINE);
    auto* save_image = AddStyled(box, new wxCheckBox(this, wxID_ANY, "Save Original Image", wxDefaultPosition,
                                                     wxDefaultSize, 0, wxDefaultValidator, "check"),
                                 BaseStyleSelectors());
    auto* row = AddStyledSizer(box, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    auto button = [&](const wxString& text) {
        return AddStyled(row, new wxButton(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0,
                                           wxDefaultValidator, "button"),
                         BaseStyleSelectors());
    };
    wxButton* start = button("Start");
    wxButton* cancel = button("Cancel");

    const TestInfo& info = GetTestInfo();
    // ChangeValue sends no text event, so loading the form does not look like typing.
    sample->ChangeValue(ToWx(info.sample_name));
    user->ChangeValue(ToWx(info.user_name));
    volume->ChangeValue(ToWx(info.volume));
    flow->ChangeValue(ToWx(info.flow_rate));
    save_image->SetValue(info.save_original_image);

    // The control pointers are captured by value because Init's locals are gone when the click
    // comes; the controls are children of this frame and live as long as it does.
    start->Bind(wxEVT_BUTTON, [this, sample, volume, flow, user, note, save_image](wxCommandEvent&) {
        TestInfo& record = GetTestInfo();
        record.accepted = true;
        record.sample_name = FromWx(sample->GetValue());
        record.save_original_image = save_image->GetValue();
        record.user_name = FromWx(user->GetValue());
        record.volume = FromWx(volume->GetValue());
        record.flow_rate = FromWx(flow->GetValue());
        record.note = FromWx(note->GetValue());
        // A top-level window is deleted later, from the event loop, so the handler can still
        // return through it.
        Destroy();
    });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // Texts accepted earlier stay in the record; only the mark changes.
        GetTestInfo().accepted = false;
        Destroy();
    });
}

} // namespace kz::ui
