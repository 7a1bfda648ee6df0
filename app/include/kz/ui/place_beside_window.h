#pragma once

#include <optional>
#include <wx/gdicmn.h>

class wxWindow;

namespace kz::ui {

// Where a new window of the size goes beside the main frame: next to the reference rectangle (or the frame)
// on the side that faces the middle of the area; else below the reference, or at the frame's corner; always
// kept inside the area with a margin of 10 pixels at the top and left and 11 at the right and bottom (the
// top-left margin wins when the window is larger than the area). Rectangles in screen coordinates.
wxPoint PlaceBeside(const wxRect& frame, const wxSize& size, const std::optional<wxRect>& reference,
                    const wxRect& area);

// The same for real windows: the area is the client area of the display that shows the frame (else the
// first display); the reference may be null. UI thread only.
wxPoint PlaceBesideWindow(wxWindow* frame, const wxSize& size, wxWindow* reference);

} // namespace kz::ui
