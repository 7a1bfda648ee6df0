/*
 * Builds a small panel with a label, a choice and a button stacked vertically. The constructor
 * creates only the bare window and Init fills it, so Init has to follow construction and run once.
 */
#include "kz/ui/connect_frame.h"

#include "kz/styled_layout.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/stattext.h>

namespace kz::ui {

ConnectFrame::ConnectFrame(wxWindow* parent)
{
    Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
}

ConnectFrame::~ConnectFrame() = default;

void ConnectFrame::Init()
{
    auto* box = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    AddStyled(box, new wxStaticText(this, wxID_ANY, "Comport", wxDefaultPosition, wxDefaultSize, 0, "staticText"),
              BaseStyleSelectors());
    // The choice starts with no entries: its count is 0 and its array null.
    AddStyled(box,
              new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0, wxDefaultValidator,
                           "choice"),
              BaseStyleSelectors());
    AddStyled(box,
              new wxButton(this, wxID_ANY, "Connect", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                           "button"),
              BaseStyleSelectors());
}

} // namespace kz::ui
