#pragma once

// Adding controls and sizers to a sizer tree with their style markers in one call, so that a window's
// construction reads as a list of styled adds. The style sheet is applied later by ApplyStyles, which reads
// the markers. UI thread only (library kz_core_ui).

#include "kz/style_ui.h"

#include <wx/sizer.h>
#include <wx/window.h>

namespace kz {
namespace detail {

// Appends the window or sizer with the flags and marks the new item with its own copy of the style marker.
void AddMarked(wxSizer* sizer, wxWindow* window, const wxSizerFlags& flags, const StyleSpec& spec);
void AddMarked(wxSizer* sizer, wxSizer* child, const wxSizerFlags& flags, const StyleSpec& spec);
// Gives the window a new vertical root (deleting the old sizer with its items, not its child windows)
// holding the sizer as its one item: proportion 1, expand, no border.
void SetMarkedRoot(wxWindow* window, wxSizer* sizer, const StyleSpec& spec);

} // namespace detail

template <typename T>
T* AddStyled(wxSizer* sizer, T* window, const wxSizerFlags& flags, const StyleSpec& spec)
{
    detail::AddMarked(sizer, static_cast<wxWindow*>(window), flags, spec);
    return window;
}

// With the default flags (MakeSizerFlags).
template <typename T>
T* AddStyled(wxSizer* sizer, T* window, const StyleSpec& spec)
{
    return AddStyled(sizer, window, MakeSizerFlags(), spec);
}

template <typename S>
S* AddStyledSizer(wxSizer* parent, S* child, const wxSizerFlags& flags, const StyleSpec& spec)
{
    detail::AddMarked(parent, static_cast<wxSizer*>(child), flags, spec);
    return child;
}

template <typename S>
S* AddStyledSizer(wxSizer* parent, S* child, const StyleSpec& spec)
{
    return AddStyledSizer(parent, child, MakeSizerFlags(), spec);
}

// Returns the sizer, into which the caller adds the window's controls. A second call drops everything
// added under the first root from the layout (the child windows stay).
template <typename S>
S* SetStyledRootSizer(wxWindow* window, S* sizer, const StyleSpec& spec)
{
    detail::SetMarkedRoot(window, static_cast<wxSizer*>(sizer), spec);
    return sizer;
}

} // namespace kz
