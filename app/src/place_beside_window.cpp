/*
 * Works out where to put a window next to a frame, or next to a reference window such as a tool
 * bar, within the display's usable area. PlaceBesideWindow gathers the screen rectangles and
 * PlaceBeside does the arithmetic.
 */
#include "kz/ui/place_beside_window.h"

#include <algorithm>
#include <wx/display.h>
#include <wx/window.h>

namespace kz::ui {

wxPoint PlaceBeside(const wxRect& frame, const wxSize& size, const std::optional<wxRect>& reference,
                    const wxRect& area)
{
    const int w = size.x;
    const int h = size.y;
    const bool left_of_centre = frame.x + frame.width / 2 < area.x + area.width / 2;
    const wxRect& near = reference ? *reference : frame;
    // Opens towards the roomier side. In a 1920 wide area, a frame at 100 with width 800 has its
    // centre at 500, left of 960, so the window goes right.
    wxPoint p(left_of_centre ? near.x + near.width + 10 : near.x - w - 10, near.y);
    if (area.Contains(wxRect(p, size))) {
        return p;
    }
    if (!reference) {
        p = wxPoint(frame.x + 10, frame.y + 10);
    } else if (reference->x + 10 + w <= area.x + area.width - 1 &&
               reference->y + reference->height + h + 5 <= area.y + area.height - 1) {
        p = wxPoint(reference->x + 10, reference->y + reference->height + 5);
    } else {
        p = wxPoint(frame.x + 10, frame.y + 10 + reference->height);
    }
    // The lower bound is applied last, so a window too large for the area still shows its top left
    // corner.
    p.x = std::max(area.x + 10, std::min(p.x, area.x + area.width - w - 11));
    p.y = std::max(area.y + 10, std::min(p.y, area.y + area.height - h - 11));
    return p;
}

wxPoint PlaceBesideWindow(wxWindow* frame, const wxSize& size, wxWindow* reference)
{
    int index = wxDisplay::GetFromWindow(frame);
    // A frame that is on no display is treated as being on the first one.
    if (index == wxNOT_FOUND) {
        index = 0;
    }
    const wxRect area = wxDisplay(static_cast<unsigned>(index)).GetClientArea();
    std::optional<wxRect> near;
    if (reference) {
        near = wxRect(reference->GetScreenPosition(), reference->GetSize());
    }
    return PlaceBeside(wxRect(frame->GetPosition(), frame->GetSize()), size, near, area);
}

} // namespace kz::ui
