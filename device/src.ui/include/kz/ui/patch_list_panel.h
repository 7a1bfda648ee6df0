#pragma once

// A scrolling gallery of particle pictures: the patch image of each particle (or of each patch, while no
// particle is held), unscaled, framed in grey, in rows that wrap at the client width and follow the newest
// row at the bottom. The list can be capped, the oldest entries dropped first. UI thread only.

#include "kz/image_patch.h"
#include "kz/particle.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>
#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/scrolwin.h>

class wxDC;

namespace kz::ui {

// Where the gallery puts pictures of these sizes, in order, over a client area of that width: 10 pixels of
// margin and gap; a picture whose right edge would reach the client width or beyond starts a new row (even
// the first one); height is the bottom of the last row (10 with no pictures).
struct GalleryLayout {
    std::vector<wxPoint> places;
    int height = 10;
};
GalleryLayout LayOutGallery(const std::vector<wxSize>& sizes, int clientWidth);

class PatchListPanel : public wxScrolledWindow {
public:
    // Where the layout put a picture (virtual coordinates, 0 until the first layout) and its size.
    struct Picture {
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool unconvertible = false; // its picture failed to convert once: shown as the frame alone
        wxBitmap bitmap;            // its picture, converted when it was first shown
    };
    // A picture of a particle's patch.
    struct Entry : Picture {
        std::shared_ptr<Particle> particle;
    };
    // A picture of a patch on its own.
    struct PatchEntry : Picture {
        std::shared_ptr<ImagePatch> patch;
    };

    static constexpr int kFrameWidth = 2;
    static const wxColour kFrameColour;

    // max: the most entries kept (0: no limit).
    PatchListPanel(wxWindow* parent, std::size_t max);
    ~PatchListPanel() override;

    // Appends the particles in order (a null particle, or one without a patch, is passed over); with trim,
    // drops the oldest beyond max; lays out. Nothing appended: nothing changes, no layout.
    void AddParticles(const std::vector<std::shared_ptr<Particle>>& particles, bool trim);
    // Appends the patches in order (null ones passed over), drops the oldest beyond max, lays out.
    void AddPatches(const std::vector<std::shared_ptr<ImagePatch>>& patches);
    // Empties both lists and repaints; the virtual size and the scroll position stay until the next layout.
    void Clear();
    // Places the pictures for the client width, sets the virtual size, scrolls to the bottom, repaints.
    void Relayout();

    // Draws the gallery in virtual coordinates: clears the DC, then draws and frames the pictures that meet
    // the visible rectangle (each converted the first time it is shown, then kept). A picture that cannot
    // be converted shows its frame only (logged once).
    void Render(wxDC& dc, const wxRect& visible);

    const std::deque<Entry>& GetEntries() const { return entries; }
    const std::deque<PatchEntry>& GetPatchEntries() const { return patchEntries; }
    std::size_t GetMax() const { return max; }

private:
    void OnPaint(wxPaintEvent& event);

    std::size_t max;
    std::deque<PatchEntry> patchEntries;
    std::deque<Entry> entries;
};

} // namespace kz::ui
