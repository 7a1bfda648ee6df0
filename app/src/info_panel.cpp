/*
 * Shows the current test's sample, volume, flow rate, user and note as text lines in a framed box.
 * The constructor creates the window and runs Init, which stores the text controls that Update
 * later fills from the shared TestInfo. Nothing here watches TestInfo, so a change shows up when
 * Update is called.
 */
#include "kz/ui/info_panel.h"

#include "kz/styled_layout.h"
#include "kz/ui/test_info.h"

#include <fmt/format.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

// Shown as it stands: an ampersand in a text is no mnemonic.
void SetText(wxStaticText* text, std::string_view pattern, const std::string& value)
{
    // The pattern arrives at run time, so fmt checks it here and throws if it does not fit the one
    // argument.
    const std::string s = fmt::format(fmt::runtime(pattern), value);
    text->SetLabelText(wxString::FromUTF8(s.data(), s.size()));
}

} // namespace

InfoPanel::InfoPanel(wxWindow* parent)
{
    Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    Init();
}

InfoPanel::~InfoPanel() = default;

void InfoPanel::Init()
{
    auto* box = SetStyledRootSizer(this, new wxStaticBoxSizer(wxVERTICAL, this, "Test Info"), BaseStyleSelectors());
    wxStaticBox* frame = box->GetStaticBox();
    // The texts are children of the static box itself, as wxStaticBoxSizer expects of the controls
    // inside it.
    auto text = [&](const char* label) {
        return AddStyled(box, new wxStaticText(frame, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, 0,
                                               "staticText"),
                         BaseStyleSelectors());
    };
    sample_ = text("Sample Name\t:");
    volume_ = text("Volume\t:");
    flow_ = text("Flow Rate\t:");
    user_ = text("User Name\t:");
    note_ = text("Note\t:");
}

void InfoPanel::Update()
{
    const TestInfo& info = GetTestInfo();
    SetText(sample_, "Sample Name\t: {}", info.sample_name);
    SetText(note_, "Note     \t: {}", info.note);
    SetText(user_, "User Name\t: {}", info.user_name);
    SetText(volume_, "Volume    \t: {}", info.volume);
    SetText(flow_, "Flow Rate\t: {}", info.flow_rate);
    // Repaints at once instead of waiting for the next paint event.
    wxPanel::Update();
}

} // namespace kz::ui
