/*
 * Renders a grid cell as one bitmap held by the renderer, centred in the cell, and derives the
 * cell's preferred size from that bitmap plus a fixed padding.
 */
#include "kz/ui/image_cell_render.h"

#include <wx/dc.h>

namespace kz::ui {
namespace {

constexpr int kPadding = 10;
constexpr int kEmptySide = 30;

} // namespace

ImageCellRender::ImageCellRender(wxBitmap bitmap_) : bitmap(std::move(bitmap_)) {}

ImageCellRender::~ImageCellRender() = default;

void ImageCellRender::Draw(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, const wxRect& rect, int row, int col,
                           bool isSelected)
{
    // The base class paints the cell's background, so it has to run before the bitmap is drawn or
    // it would cover it.
    wxGridCellRenderer::Draw(grid, attr, dc, rect, row, col, isSelected);
    if (bitmap.IsOk()) {
        // A 40 pixel wide bitmap in a 100 pixel wide cell starts 30 pixels from the left edge.
        dc.DrawBitmap(bitmap, rect.x + (rect.width - bitmap.GetWidth()) / 2,
                      rect.y + (rect.height - bitmap.GetHeight()) / 2, false);
    }
}

wxSize ImageCellRender::GetBestSize(wxGrid&, wxGridCellAttr&, wxDC&, int, int)
{
    if (!bitmap.IsOk()) {
        return wxSize(kEmptySide, kEmptySide);
    }
    return wxSize(bitmap.GetWidth() + kPadding, bitmap.GetHeight() + kPadding);
}

int ImageCellRender::GetBestHeight(wxGrid&, wxGridCellAttr&, wxDC&, int, int, int)
{
    return (bitmap.IsOk() ? bitmap.GetHeight() : 0) + kPadding;
}

int ImageCellRender::GetBestWidth(wxGrid&, wxGridCellAttr&, wxDC&, int, int, int)
{
    return (bitmap.IsOk() ? bitmap.GetWidth() : 0) + kPadding;
}

wxGridCellRenderer* ImageCellRender::Clone() const
{
    // The grid expects a separate renderer object here, so the copy is built from the same bitmap.
    return new ImageCellRender(bitmap);
}

} // namespace kz::ui
