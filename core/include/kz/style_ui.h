#pragma once

// Applying the style sheet to windows (library kz_core_ui, needs the GUI toolkit).

#include <wx/object.h>
#include <wx/sizer.h>

#include "kz/style.h"

class wxWindow;

namespace kz {

// The style marker of a sizer item, set as the item's user data (the item owns it). ApplyStyles styles the
// item and the window or sizer it holds by these selectors.
class StyleItem : public wxObject {
public:
    explicit StyleItem(const StyleSelector& selector);
    ~StyleItem() override;

    const StyleSelector& selector() const { return selector_; }

private:
    StyleSelector selector_;
};

// Rebuilds the style map from the configuration key "styles". UI thread only.
void LoadStyles();

// Styles the window and everything below it in its sizer tree, then fits, lays out and refreshes it.
// A style only adds: colours, fonts and sizes stay when a later sheet drops them, and item flags only
// gain bits. A null window does nothing. UI thread only.
void ApplyStyles(wxWindow* window);

// The default flags of styled items: proportion 1, expand, the toolkit's default border on all sides.
const wxSizerFlags& MakeSizerFlags();

} // namespace kz
