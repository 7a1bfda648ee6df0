#pragma once

// Showing camera images: the conversion of 8-bit images of every pixel format into RGB wx images, and the
// panel that shows one picture scaled to fit and centred, with an overlay drawn by its owner. UI thread only.

#include "kz/camera_types.h"

#include <functional>
#include <opencv2/core/mat.hpp>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/panel.h>

class wxDC;

namespace kz {

struct Frame;

// A new RGB image of the source's size. RGB needs an 8-bit three-channel source, gray and the Bayer
// formats (and any other format value, taken as gray) an 8-bit one-channel one; another type is refused
// with invalid_argument. An empty source gives an invalid image for RGB and is refused for the others.
wxImage MatToImage(ImageFormat format, const cv::Mat& source);
// The frame's quarter-size host image, or its full-size one while the quarter is empty.
wxImage FrameToImage(const Frame& frame);

namespace ui {

class ImagePanel : public wxPanel {
public:
    using Overlay = std::function<void(wxDC&)>;

    explicit ImagePanel(wxWindow* parent);
    ~ImagePanel() override;

    // Copies the image into the panel's bitmap (kept while the size stays the same), replaces the overlay
    // (an empty one removes it) and refreshes. An invalid or empty image leaves no picture.
    void SetImage(wxImage image, Overlay overlay);
    // The converted image, without overlay.
    void SetImage(ImageFormat format, const cv::Mat& image);
    // Draws the picture at this fixed scale from the top-left corner from now on.
    void SetScale(double scale);
    // The label drawn at the top-left corner from the next paint on (under the picture).
    void SetText(wxString text);
    // Back to fitting and centring the picture; never resizes the panel.
    void Fit() override;

    // Draws what a paint shows over a client area of that size.
    void Render(wxDC& dc, wxSize client);

    const wxBitmap& GetBitmap() const { return bitmap_; }
    const Overlay& GetOverlay() const { return overlay_; }

protected:
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);

private:
    bool fit_ = true;
    double scale_ = 1.0;
    wxBitmap bitmap_;
    wxString label_ = " ";
    Overlay overlay_;
};

} // namespace ui
} // namespace kz
