/*
 * Converts 8-bit OpenCV images into wx images and paints one of them on a panel. MatToImage checks
 * the pixel type and writes straight into the wxImage's buffer; SetImage then copies those pixels
 * into a 24-bit bitmap that stays until the next picture. The setters other than SetText request a
 * repaint, and OnPaint leaves the drawing to Render, which paints background, label, picture and
 * overlay in that order. Whether Render fits the picture or uses a fixed scale depends on which of
 * Fit and SetScale was called last.
 */
#include "kz/ui/image_panel.h"

#include "kz/error.h"
#include "kz/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <wx/dcbuffer.h>
#include <wx/rawbmp.h>

namespace kz {
namespace {

int BayerCode(ImageFormat format)
{
    switch (format) {
    case ImageFormat::bayerRG: return cv::COLOR_BayerRG2RGB;
    case ImageFormat::bayerGB: return cv::COLOR_BayerGB2RGB;
    case ImageFormat::bayerBG: return cv::COLOR_BayerBG2RGB;
    case ImageFormat::bayerGR: return cv::COLOR_BayerGR2RGB;
    default: return cv::COLOR_GRAY2RGB;
    }
}

} // namespace

wxImage MatToImage(ImageFormat format, const cv::Mat& source)
{
    const bool rgb = format == ImageFormat::RGB;
    if (source.empty()) {
        if (rgb) {
            return {};
        }
        ThrowError(make_error_code(Errc::invalid_argument), "MatToImage: empty image");
    }
    const int needed = rgb ? CV_8UC3 : CV_8UC1;
    // For a matrix of more than two dimensions OpenCV sets rows and cols to -1, so the check must
    // come before they are used as sizes.
    if (source.type() != needed || source.dims != 2) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("MatToImage: format {} needs an 8-bit {}-channel image, not type {} with {} dimensions",
                               static_cast<int>(format), rgb ? 3 : 1, source.type(), source.dims));
    }
    // The pixels start uninitialised (false skips clearing), so each path below has to fill the
    // whole image.
    wxImage image(source.cols, source.rows, false);
    // A header over the wxImage's own packed RGB buffer, not a copy. Its size and type already
    // match the result of cvtColor, which therefore writes in place instead of allocating another
    // buffer.
    cv::Mat target(source.rows, source.cols, CV_8UC3, image.GetData());
    if (rgb) {
        // Row by row: the source may be a region of a larger image.
        const std::size_t row_bytes = static_cast<std::size_t>(source.cols) * 3;
        for (int r = 0; r < source.rows; ++r) {
            std::memcpy(target.ptr(r), source.ptr(r), row_bytes);
        }
    } else {
        cv::cvtColor(source, target, BayerCode(format));
    }
    return image;
}

wxImage FrameToImage(const Frame& frame)
{
    // With both images empty, MatToImage decides: an invalid image for RGB, an exception for other
    // formats.
    return MatToImage(frame.format, frame.quarter_host.empty() ? frame.full_host : frame.quarter_host);
}

namespace ui {

ImagePanel::ImagePanel(wxWindow* parent)
{
    // Set before Create, so the window has the style wxAutoBufferedPaintDC requires from the
    // start; Render covers the whole background itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");
    Bind(wxEVT_PAINT, &ImagePanel::OnPaint, this);
    Bind(wxEVT_SIZE, &ImagePanel::OnSize, this);
}

ImagePanel::~ImagePanel() = default;

void ImagePanel::SetImage(wxImage image, Overlay overlay)
{
    const int w = image.IsOk() ? image.GetWidth() : 0;
    const int h = image.IsOk() ? image.GetHeight() : 0;
    if (w <= 0 || h <= 0) {
        bitmap_ = wxBitmap();
    } else {
        if (!bitmap_.IsOk() || bitmap_.GetWidth() != w || bitmap_.GetHeight() != h || bitmap_.GetDepth() != 24) {
            bitmap_ = wxBitmap(w, h, 24);
        }
        wxNativePixelData pixels(bitmap_);
        if (!pixels) {
            spdlog::error("ImagePanel: no pixel access to a {}x{} bitmap, the picture is dropped", w, h);
            bitmap_ = wxBitmap();
        } else {
            const unsigned char* src = image.GetData();
            // The source rows are packed, so src simply runs on, while bitmap rows may be padded
            // or stored bottom-up; hence a separate row iterator moved by OffsetY.
            wxNativePixelData::Iterator row(pixels);
            for (int y = 0; y < h; ++y) {
                wxNativePixelData::Iterator p = row;
                for (int x = 0; x < w; ++x, ++p, src += 3) {
                    p.Red() = src[0];
                    p.Green() = src[1];
                    p.Blue() = src[2];
                }
                row.OffsetY(pixels, 1);
            }
        }
    }
    overlay_ = std::move(overlay);
    Refresh(true);
}

void ImagePanel::SetImage(ImageFormat format, const cv::Mat& image)
{
    // A conversion that throws leaves the previous picture and overlay in place.
    SetImage(MatToImage(format, image), Overlay());
}

void ImagePanel::SetScale(double scale)
{
    scale_ = scale;
    fit_ = false;
    Refresh(true);
}

void ImagePanel::SetText(wxString text)
{
    label_ = std::move(text);
}

void ImagePanel::Fit()
{
    fit_ = true;
    scale_ = 1.0;
    Refresh(true);
}

void ImagePanel::Render(wxDC& dc, wxSize client)
{
    const wxWindow* parent = GetParent();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(parent ? parent->GetBackgroundColour() : GetBackgroundColour(), wxBRUSHSTYLE_SOLID));
    dc.DrawRectangle(wxPoint(0, 0), client);
    if (!label_.empty()) {
        dc.DrawLabel(label_, wxNullBitmap, wxRect(0, 0, 40, 20), wxALIGN_LEFT | wxALIGN_TOP);
    }
    if (bitmap_.IsOk()) {
        const double bw = bitmap_.GetWidth();
        const double bh = bitmap_.GetHeight();
        double s = scale_;
        int x = 0;
        int y = 0;
        bool draw = true;
        if (fit_) {
            // A client area without width or height has no room for the picture.
            draw = client.x > 0 && client.y > 0;
            if (draw) {
                const double cw = client.x;
                const double ch = client.y;
                // The smaller ratio keeps the whole picture visible. The offsets are in unscaled
                // units, because the DC scale multiplies them too: a 200x100 bitmap in a 400x400
                // client gives s = 2, x = 0 and y = 101 / 2 = 50, drawn 100 pixels down.
                s = std::min(ch / bh, cw / bw);
                x = static_cast<std::int32_t>(cw / s - bw + 1.0) / 2;
                y = static_cast<std::int32_t>(ch / s - bh + 1.0) / 2;
            }
        } else {
            // At a fixed scale the minimum size follows the scaled picture, rounded to the nearest
            // pixel.
            SetMinSize(wxSize(static_cast<std::int32_t>(bw * s + 0.5), static_cast<std::int32_t>(bh * s + 0.5)));
        }
        if (draw) {
            dc.SetUserScale(s, s);
            dc.DrawBitmap(bitmap_, x, y, false);
            // Back to 1.0 so that the overlay draws in client pixels whatever the picture's scale.
            dc.SetUserScale(1.0, 1.0);
        }
    }
    // Runs without a picture too.
    if (overlay_) {
        overlay_(dc);
    }
}

void ImagePanel::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    // Exceptions, including those from the overlay, end here rather than passing into the wx event
    // loop.
    try {
        Render(dc, GetClientSize());
    } catch (const std::exception& e) {
        spdlog::error("ImagePanel: paint failed - {}", e.what());
    } catch (...) {
        spdlog::error("ImagePanel: paint failed - unknown exception");
    }
}

void ImagePanel::OnSize(wxSizeEvent&)
{
    // The fitted scale and offsets depend on the client size, so the whole panel is repainted.
    Refresh(true);
}

} // namespace ui
} // namespace kz
