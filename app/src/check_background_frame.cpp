/*
 * Asks whether a missing background should be created and leaves the answer in the shared test
 * info. Init builds the controls; either button writes create_background and then destroys the
 * window, so the answer has to be read from GetTestInfo() and not from the frame.
 */
#include "kz/ui/check_background_frame.h"

#include "kz/styled_layout.h"
#include "kz/ui/test_info.h"

#include <wx/button.h>
#include <wx/stattext.h>

namespace kz::ui {

CheckBackgroundFrame::CheckBackgroundFrame(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Set Parameter", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame")
{
}

CheckBackgroundFrame::~CheckBackgroundFrame() = default;

void CheckBackgroundFrame::Init()
{
    SetBackgroundColour(*wxWHITE);
    auto* box = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    AddStyled(box,
              new wxStaticText(this, wxID_ANY, "Background does not exist. \nWould you like to create it?",
                               wxDefaultPosition, wxDefaultSize, 0, "staticText"),
              BaseStyleSelectors());
    auto* row = AddStyledSizer(box, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    // Natural widths: the buttons do not share the row.
    const wxSizerFlags natural = wxSizerFlags(0).Expand().Border(wxALL);
    // Captures by reference, which holds because it is called only within Init; the click handlers
    // below outlive Init and so capture just this.
    auto button = [&](const wxString& text) {
        return AddStyled(row, new wxButton(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0,
                                           wxDefaultValidator, "button"),
                         natural, BaseStyleSelectors());
    };
    wxButton* ok = button("Ok");
    wxButton* cancel = button("Cancel");
    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        GetTestInfo().create_background = true;
        // Deletion of a top-level window is deferred, so the handler can still return normally.
        Destroy();
    });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        GetTestInfo().create_background = false;
        Destroy();
    });
}

} // namespace kz::ui
