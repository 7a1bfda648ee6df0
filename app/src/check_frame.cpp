/*
 * Offers a table of parameters as radio buttons and hands the key of the chosen one to a callback.
 * Init fills the buttons map with one button per entry, and the Ok handler searches that map for
 * the selected one before it destroys the window.
 */
#include "kz/ui/check_frame.h"

#include "kz/error.h"
#include "kz/styled_layout.h"

#include <exception>
#include <spdlog/spdlog.h>
#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>

namespace kz::ui {

CheckFrame::CheckFrame(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Set Parameter", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame")
{
}

CheckFrame::~CheckFrame() = default;

void CheckFrame::Init(SelectGraphParam current, const ParamTable& params, Callback callback)
{
    // Checked before any control is made, so a missing callback shows at the call of Init and not
    // at the click.
    if (!callback) {
        ThrowError(make_error_code(Errc::invalid_argument), "CheckFrame: no callback for the chosen parameter");
    }
    SetBackgroundColour(*wxWHITE);
    auto* content = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    auto* box = AddStyledSizer(content, new wxStaticBoxSizer(wxVERTICAL, this, "Parameter"), BaseStyleSelectors());
    // Three columns: seven parameters would fill rows of 3, 3 and 1.
    auto* grid = AddStyledSizer(box, new wxFlexGridSizer(3, 0, 0), BaseStyleSelectors());
    bool first = true;
    for (const auto& [key, info] : params) {
        // Only the first button carries wxRB_GROUP; those after it join its group, so selecting
        // one clears the others.
        auto* button = new wxRadioButton(this, wxID_ANY, wxString::FromUTF8(info.name), wxDefaultPosition,
                                         wxDefaultSize, first ? wxRB_GROUP : 0, wxDefaultValidator, "radioButton");
        first = false;
        AddStyled(grid, button, BaseStyleSelectors());
        if (key == current) {
            button->SetValue(true);
        }
        buttons[key] = button;
    }
    static const wxSizerFlags okFlags = wxSizerFlags(0).Expand().Border(wxALL);
    ok = AddStyled(content, new wxButton(this, wxID_ANY, "Ok", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                         "button"),
                   okFlags, BaseStyleSelectors());
    ok->Bind(wxEVT_BUTTON, [this, callback = std::move(callback)](wxCommandEvent&) {
        for (const auto& [key, button] : buttons) {
            if (button->GetValue()) {
                // A failing callback is logged and goes no further, so the window still closes.
                try {
                    callback(key);
                } catch (const std::exception& e) {
                    spdlog::error("CheckFrame: taking the chosen parameter failed - {}", e.what());
                }
                break;
            }
        }
        Destroy();
    });
}

} // namespace kz::ui
