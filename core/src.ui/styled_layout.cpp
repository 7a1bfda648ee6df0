/*
 * Attaches a StyleItem to each sizer item as it is added, which is what ApplyStyles later looks
 * for.
 */
#include "kz/styled_layout.h"

namespace kz::detail {
namespace {

void Mark(wxSizerItem* item, const StyleSpec& spec)
{
    // The item deletes user data it already had.
    item->SetUserData(new StyleItem(spec));
}

} // namespace

void AddMarked(wxSizer* sizer, wxWindow* window, const wxSizerFlags& flags, const StyleSpec& spec)
{
    Mark(sizer->Add(window, flags), spec);
}

void AddMarked(wxSizer* sizer, wxSizer* child, const wxSizerFlags& flags, const StyleSpec& spec)
{
    Mark(sizer->Add(child, flags), spec);
}

void SetMarkedRoot(wxWindow* window, wxSizer* sizer, const StyleSpec& spec)
{
    static const wxSizerFlags root_flags = wxSizerFlags(1).Expand();
    auto* root = new wxBoxSizer(wxVERTICAL);
    window->SetSizer(root, true);
    // The marked item holds a sizer, so ApplyStyles finds it first under the root and gives the
    // window itself this style.
    Mark(root->Add(sizer, root_flags), spec);
}

} // namespace kz::detail
