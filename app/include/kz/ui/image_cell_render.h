#pragma once

// The grid cell renderer of the particle table's image column: the cell's background, then its bitmap
// centred in the cell, unclipped (a larger bitmap spills over). Best size: the bitmap's plus 10 pixels each
// way, 30 x 30 without a bitmap.

#include <wx/bitmap.h>
#include <wx/grid.h>

namespace kz::ui {

class ImageCellRender : public wxGridCellRenderer {
public:
    explicit ImageCellRender(wxBitmap bitmap);
    ~ImageCellRender() override;

    void Draw(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, const wxRect& rect, int row, int col,
              bool isSelected) override;
    wxSize GetBestSize(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, int row, int col) override;
    int GetBestHeight(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, int row, int col, int width) override;
    int GetBestWidth(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, int row, int col, int height) override;
    // A renderer that shares this one's bitmap.
    wxGridCellRenderer* Clone() const override;

    const wxBitmap& GetBitmap() const { return bitmap; }

private:
    wxBitmap bitmap;
};

} // namespace kz::ui
