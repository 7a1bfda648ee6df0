/*
 * Shows image patches as a scrolled gallery of framed pictures in rows. Adding entries or resizing
 * the window leads to Relayout, which stores a place and size in each entry, sets the virtual size
 * and scrolls to the end; painting relies on those places. Of the two lists, particles and bare
 * patches, the second is laid out and drawn only while the first is empty. Pictures are converted
 * during painting, so a paint writes to the entries too.
 */
#include "kz/ui/patch_list_panel.h"

#include "kz/ui/image_panel.h"

#include <algorithm>
#include <exception>
#include <spdlog/spdlog.h>
#include <wx/dcbuffer.h>

namespace kz::ui {
namespace {

constexpr int kMargin = 10;
constexpr int kScrollRate = 50;
// Set in the extra style as the gallery always has; it selects nothing on this toolkit.
constexpr long kGalleryExtraStyle = 0x10000;

// New entries go to the back, so the oldest are in front: 12 entries with a max of 10 lose the
// first two. A max of 0 means no limit.
template <typename List>
void DropOldest(List& list, std::size_t max)
{
    if (max != 0 && list.size() > max) {
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - max));
    }
}

template <typename List, typename SizeOf>
void Place(List& list, int clientWidth, SizeOf sizeOf, int& height)
{
    std::vector<wxSize> sizes;
    sizes.reserve(list.size());
    for (const auto& entry : list) {
        sizes.push_back(sizeOf(entry));
    }
    const GalleryLayout layout = LayOutGallery(sizes, clientWidth);
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].x = layout.places[i].x;
        list[i].y = layout.places[i].y;
        list[i].width = sizes[i].x;
        list[i].height = sizes[i].y;
    }
    height = layout.height;
}

// Draws the entry's picture when it meets the visible area, then its frame. The picture is converted once,
// when it is first shown, and kept with the entry: a paint draws from the kept bitmaps alone.
template <typename Entry>
void DrawEntry(wxDC& dc, const wxRect& visible, Entry& entry, const ImagePatch& patch)
{
    const wxRect rect(entry.x, entry.y, entry.width, entry.height);
    // Inflate changes the rectangle it is called on, hence the copy. The extra width keeps a frame
    // at the very edge of the view from being skipped.
    if (!wxRect(rect).Inflate(PatchListPanel::kFrameWidth).Intersects(visible)) {
        return;
    }
    if (!entry.unconvertible && !entry.bitmap.IsOk() && !patch.image.empty()) {
        try {
            const wxImage image = MatToImage(patch.format, patch.image);
            if (image.IsOk()) {
                entry.bitmap = wxBitmap(image);
            }
        } catch (const std::exception& e) {
            // Remembered so that the conversion is not tried and logged again on each paint.
            entry.unconvertible = true;
            spdlog::error("PatchListPanel: patch {} of frame {} shown without its picture - {}", patch.id,
                          patch.frame_id, e.what());
        }
    }
    if (entry.bitmap.IsOk()) {
        dc.DrawBitmap(entry.bitmap, entry.x, entry.y, false);
    }
    dc.DrawRectangle(rect);
}

} // namespace

const wxColour PatchListPanel::kFrameColour(208, 208, 208, 255);

// With a client width of 250 and pictures of 100x80, 100x60 and 100x50, the first two go to (10,
// 10) and (120, 10). The third would reach 330, so it starts a row at y = 10 + 80 + 10 = 100, and
// the height is 150. A picture too wide for the window still gets a place, alone in its row.
GalleryLayout LayOutGallery(const std::vector<wxSize>& sizes, int clientWidth)
{
    GalleryLayout layout;
    layout.places.reserve(sizes.size());
    int x = kMargin;
    int y = kMargin;
    int row = 0;
    for (const wxSize& size : sizes) {
        if (x + size.x < clientWidth) {
            layout.places.emplace_back(x, y);
            x += size.x + kMargin;
            row = std::max(row, size.y);
        } else {
            y += row + kMargin;
            layout.places.emplace_back(kMargin, y);
            x = kMargin + size.x + kMargin;
            row = size.y;
        }
    }
    layout.height = y + row;
    return layout;
}

PatchListPanel::PatchListPanel(wxWindow* parent, std::size_t max_)
    : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL, "panel"),
      max(max_)
{
    SetWindowStyle(wxVSCROLL);
    SetExtraStyle(GetExtraStyle() | kGalleryExtraStyle);
    SetDoubleBuffered(true);
    SetScrollRate(kScrollRate, kScrollRate);
    Bind(wxEVT_SIZE, [this](wxSizeEvent&) { Relayout(); });
    // wxAutoBufferedPaintDC in OnPaint needs this style; Render clears the background itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &PatchListPanel::OnPaint, this);
}

PatchListPanel::~PatchListPanel() = default;

void PatchListPanel::AddParticles(const std::vector<std::shared_ptr<Particle>>& particles, bool trim)
{
    const std::size_t before = entries.size();
    for (const std::shared_ptr<Particle>& particle : particles) {
        // This check is what lets Relayout and Render follow particle->patch without testing it.
        if (particle && particle->patch) {
            entries.push_back(Entry{{}, particle});
        }
    }
    if (entries.size() == before) {
        return;
    }
    if (trim) {
        DropOldest(entries, max);
    }
    Relayout();
}

void PatchListPanel::AddPatches(const std::vector<std::shared_ptr<ImagePatch>>& patches)
{
    const std::size_t before = patchEntries.size();
    for (const std::shared_ptr<ImagePatch>& patch : patches) {
        if (patch) {
            patchEntries.push_back(PatchEntry{{}, patch});
        }
    }
    if (patchEntries.size() == before) {
        return;
    }
    DropOldest(patchEntries, max);
    Relayout();
}

void PatchListPanel::Clear()
{
    // Both lists are emptied: clearing entries alone would bring patchEntries into view.
    entries.clear();
    patchEntries.clear();
    Refresh(true);
}

void PatchListPanel::Relayout()
{
    int cw = GetClientSize().x;
    int height = kMargin;
    // A layout that shows or hides the vertical scroll bar changes the client width: once more for that width,
    // so that no picture lies under the bar.
    for (int pass = 0; pass < 2; ++pass) {
        if (!entries.empty()) {
            Place(entries, cw,
                  [](const Entry& e) { return wxSize(e.particle->patch->rect.width, e.particle->patch->rect.height); },
                  height);
        } else {
            Place(patchEntries, cw, [](const PatchEntry& e) { return wxSize(e.patch->image.cols, e.patch->image.rows); },
                  height);
        }
        SetVirtualSize(GetClientSize().x, height);
        // Two passes at most, since a bar that goes at one width and returns at the other would
        // never settle.
        if (GetClientSize().x == cw) {
            break;
        }
        cw = GetClientSize().x;
    }
    int unit = 0;
    GetScrollPixelsPerUnit(nullptr, &unit);
    if (unit <= 0) {
        unit = 1;
    }
    // Scroll counts in units, not pixels: a height of 1240 at 50 pixels per unit asks for unit 24.
    // wx limits that to the last possible position, so the newest entries come into view.
    Scroll(0, height / unit);
    Refresh(true);
}

void PatchListPanel::Render(wxDC& dc, const wxRect& visible)
{
    dc.SetBackground(wxBrush(GetBackgroundColour(), wxBRUSHSTYLE_SOLID));
    dc.Clear();
    dc.SetPen(wxPen(kFrameColour, kFrameWidth, wxPENSTYLE_SOLID));
    // Transparent, so that the frame rectangle does not cover the picture drawn before it.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    if (!entries.empty()) {
        for (Entry& entry : entries) {
            DrawEntry(dc, visible, entry, *entry.particle->patch);
        }
    } else {
        for (PatchEntry& entry : patchEntries) {
            DrawEntry(dc, visible, entry, *entry.patch);
        }
    }
}

void PatchListPanel::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    PrepareDC(dc);
    try {
        // PrepareDC makes the DC take unscrolled coordinates, so the visible area must be given in
        // them too: scrolled down by 100 pixels, it starts at y = 100.
        Render(dc, wxRect(CalcUnscrolledPosition(wxPoint(0, 0)), GetSize()));
    } catch (const std::exception& e) {
        spdlog::error("PatchListPanel: paint failed - {}", e.what());
    }
}

} // namespace kz::ui
