/*
 * Turns the "styles" configuration into colours, fonts, sizes and sizer flags on live windows.
 * LoadStyles fills one map shared by the whole process, which starts empty, so it has to run
 * before ApplyStyles has anything to apply. ApplyStyles then walks the sizer tree, reads the
 * selectors from the StyleItem on each marked item, resolves them against that map and sets the
 * result on the item and what it holds.
 */
#include "kz/style_ui.h"

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/statbox.h>
#include <wx/window.h>

#include "kz/res.h"

namespace kz {
namespace {

// ApplyToItem ORs the parsed masks straight into the item's flags without translation, so the
// toolkit-free constants must equal the wx values.
static_assert(style_flags::left == wxLEFT && style_flags::right == wxRIGHT && style_flags::top == wxTOP &&
              style_flags::bottom == wxBOTTOM && style_flags::all == wxALL);
static_assert(style_flags::expand == wxEXPAND && style_flags::align_center == wxALIGN_CENTER &&
              style_flags::align_center_horizontal == wxALIGN_CENTER_HORIZONTAL &&
              style_flags::align_center_vertical == wxALIGN_CENTER_VERTICAL &&
              style_flags::align_right == wxALIGN_RIGHT && style_flags::align_bottom == wxALIGN_BOTTOM);

StyleMap& Styles()
{
    static StyleMap styles;
    return styles;
}

wxColour ToColour(const std::string& text)
{
    wxColour colour;
    colour.Set(wxString::FromUTF8(text));
    return colour;
}

wxFont ToFont(const std::string& text)
{
    wxFont font;
    font.SetNativeFontInfoUserDesc(wxString::FromUTF8(text));
    return font;
}

// Values below 1 are passed as 0.
wxSize SizeOf(int w, int h)
{
    return {w < 1 ? 0 : w, h < 1 ? 0 : h};
}

void ApplyToWindow(wxWindow* window, const Style& style)
{
    if (style.fg) {
        window->SetForegroundColour(ToColour(*style.fg));
    }
    if (style.bg) {
        window->SetBackgroundColour(ToColour(*style.bg));
    }
    if (style.font) {
        window->SetFont(ToFont(*style.font));
    }
    if (style.min_w >= 0 || style.min_h >= 0) {
        window->SetMinSize(SizeOf(style.min_w, style.min_h));
    }
    if (style.max_w >= 0 || style.max_h >= 0) {
        window->SetMaxSize(SizeOf(style.max_w, style.max_h));
    }
    if (style.w >= 0 || style.h >= 0) {
        window->SetInitialSize(SizeOf(style.w, style.h));
    }
}

void ApplyToItem(wxSizerItem* item, const Style& style)
{
    // Bits are added to those from construction: 0x2000 (expand) with a "left top" border mask
    // (0x0050) becomes 0x2050.
    item->SetFlag(item->GetFlag() | style.border_mask | style.align);
    if (style.prop >= 0) {
        item->SetProportion(style.prop);
    }
    if (style.border >= 0) {
        item->SetBorder(style.border);
    }
}

// Null both for an item without user data and for one carrying another type.
const StyleItem* StyleOf(const wxSizerItem* item)
{
    return dynamic_cast<const StyleItem*>(item->GetUserData());
}

// A window takes the style of the first styled item of its sizer that holds a child sizer.
void ApplyNearest(wxWindow* window, wxSizer* sizer)
{
    for (const wxSizerItem* item : sizer->GetChildren()) {
        if (item->IsSizer()) {
            if (const StyleItem* marker = StyleOf(item)) {
                ApplyToWindow(window, ResolveStyle(Styles(), marker->selector()));
                return;
            }
        }
    }
}

void Walk(wxSizer* sizer)
{
    for (wxSizerItem* item : sizer->GetChildren()) {
        const StyleItem* marker = StyleOf(item);
        if (!marker) {
            continue; // an unmarked item hides everything below it
        }
        const Style style = ResolveStyle(Styles(), marker->selector());
        if (wxWindow* window = item->GetWindow()) {
            ApplyToWindow(window, style);
            if (wxSizer* own = window->GetSizer()) {
                // Runs after the item's own style, so the marker inside the window wins where both
                // set a field.
                ApplyNearest(window, own);
                Walk(own);
            }
        } else if (wxSizer* child = item->GetSizer()) {
            Walk(child);
            if (style.min_w >= 0 || style.min_h >= 0) {
                child->SetMinSize(SizeOf(style.min_w, style.min_h));
            }
            // The static box is not an item of its sizer, so the walk never reaches it; it takes
            // the sizer's style here.
            if (auto* boxed = dynamic_cast<wxStaticBoxSizer*>(child)) {
                ApplyToWindow(boxed->GetStaticBox(), style);
            }
        }
        ApplyToItem(item, style);
    }
}

} // namespace

StyleItem::StyleItem(const StyleSelector& selector) : selector_(selector) {}

StyleItem::~StyleItem() = default;

void LoadStyles()
{
    const auto is_colour = [](const std::string& text) { return ToColour(text).IsOk(); };
    const auto is_font = [](const std::string& text) { return ToFont(text).IsOk(); };
    // The checks use the same conversions as ApplyToWindow, so texts that pass convert there too.
    // If parsing throws, the old map stays.
    Styles() = ParseStyles(Res::Get("styles"), is_colour, is_font);
}

void ApplyStyles(wxWindow* window)
{
    if (!window) {
        return;
    }
    if (wxSizer* sizer = window->GetSizer()) {
        ApplyNearest(window, sizer);
        Walk(sizer);
    }
    // Fit measures the sizer tree, so it follows the styling; Layout is still needed when the size
    // does not change.
    window->Fit();
    window->Layout();
    window->Refresh(true);
}

const wxSizerFlags& MakeSizerFlags()
{
    static const wxSizerFlags flags = wxSizerFlags(1).Expand().Border(wxALL, wxSizerFlags::GetDefaultBorder());
    return flags;
}

} // namespace kz
