/*
 * Shows a chart in a wx panel and lets the user drag a band over the plot area to choose a new
 * viewport. The chart is rendered to pixels when it is set or updated, so painting normally just
 * copies them, through cairo where the DC allows it and through a cached bitmap otherwise. The
 * mouse handlers share the drag state, which GetZoomBand turns into the rectangle used for both
 * painting and zooming. On release the viewport is narrowed and EVT_VIEWPORT_CHANGED is sent;
 * supplying a chart for the new range is left to its handler.
 */
#include "kz/chart/chart_viewer.h"

#if wxUSE_CAIRO
#include <cairo.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <spdlog/spdlog.h>
#include <wx/dcbuffer.h>
#include <wx/graphics.h>
#include <wx/image.h>

namespace kz::chart {

wxDEFINE_EVENT(EVT_VIEWPORT_CHANGED, wxCommandEvent);

namespace {
// A drag shorter than this in both directions is a click and changes nothing.
constexpr int kMinDrag = 3;
} // namespace

// The viewer's own mouse handling sits in the static table, which wx searches after the handlers bound to
// the window: it runs only when they skip the event.
wxBEGIN_EVENT_TABLE(ChartViewer, wxPanel) EVT_PAINT(ChartViewer::OnPaint) EVT_LEFT_DOWN(ChartViewer::OnLeftDown)
    EVT_MOTION(ChartViewer::OnMotion) EVT_LEFT_UP(ChartViewer::OnLeftUp)
        EVT_MOUSE_CAPTURE_LOST(ChartViewer::OnCaptureLost) wxEND_EVENT_TABLE()

            ChartViewer::ChartViewer(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxFULL_REPAINT_ON_RESIZE)
{
    // wxAutoBufferedPaintDC in OnPaint requires this style; it also stops wx erasing the
    // background first, which would flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
}

ChartViewer::~ChartViewer()
{
    // wx must not be left with the mouse captured by a destroyed window.
    if (HasCapture()) {
        ReleaseMouse();
    }
}

void ChartViewer::SetChart(std::shared_ptr<BaseChart> chart)
{
    chart_ = std::move(chart);
    RenderChart();
    Refresh(false);
}

// Also drops a drag in progress, without a viewport event.
void ChartViewer::SetMouseUsage(int usage)
{
    mouseUsage_ = usage;
    EndDrag();
}

// Without chartUpdate the pixels already rendered are painted again, so changes to the chart do
// not show.
void ChartViewer::UpdateViewPort(bool chartUpdate, bool /*imageMapUpdate*/)
{
    if (chartUpdate) {
        RenderChart();
    }
    Refresh(false);
}

// Empty while no drag runs, which Render takes as nothing to draw. A band limited to one direction
// spans the whole plot area in the other.
wxRect ChartViewer::GetZoomBand() const
{
    if (!dragging_) {
        return {};
    }
    wxPoint a = dragStart_;
    wxPoint b = dragEnd_;
    auto* xy = dynamic_cast<XYChart*>(chart_.get());
    const PlotArea* area = xy ? xy->GetPlotArea() : nullptr;
    if (area && zoomDirection_ == kDirectionHorizontal) {
        a.y = area->top;
        b.y = area->Bottom();
    } else if (area && zoomDirection_ == kDirectionVertical) {
        a.x = area->left;
        b.x = area->Right();
    }
    // The corners are sorted, so dragging up or left works too. This wxRect constructor counts
    // both corners: x from 200 to 300 gives a width of 101.
    return wxRect(wxPoint(std::min(a.x, b.x), std::min(a.y, b.y)), wxPoint(std::max(a.x, b.x), std::max(a.y, b.y)));
}

void ChartViewer::RenderChart()
{
    // Dropping the bitmap makes the fallback path in Render build a new one from the current
    // chart.
    bitmap_ = wxBitmap();
    argb_.width = 0;
    argb_.height = 0;
    if (chart_) {
        chart_->RenderArgb(argb_);
    }
}

// Returns false when the DC is not drawn by cairo, and Render then uses the bitmap.
bool ChartViewer::PaintArgb(wxDC& dc) const
{
#if wxUSE_CAIRO
    wxGraphicsContext* gc = dc.GetGraphicsContext();
    // The native context is a cairo_t only under the cairo renderer, so this check must come
    // before the cast.
    if (gc == nullptr || gc->GetRenderer() != wxGraphicsRenderer::GetCairoRenderer()) {
        return false;
    }
    auto* cr = static_cast<cairo_t*>(gc->GetNativeContext());
    if (cr == nullptr) {
        return false;
    }
    // The chart's own memory as a cairo image: painted as it is, with no copy.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(argb_.pixels.data())), CAIRO_FORMAT_ARGB32,
            argb_.width, argb_.height, argb_.width * 4),
        &cairo_surface_destroy);
    // The restore also makes the context let go of the surface, which points into argb_ and must
    // not outlive its pixels.
    cairo_save(cr);
    cairo_set_source_surface(cr, surface.get(), 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return true;
#else
    (void)dc;
    return false;
#endif
}

void ChartViewer::Render(wxDC& dc)
{
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    if (chart_ && !argb_.pixels.empty() && !PaintArgb(dc)) {
        // A DC without cairo underneath: through a bitmap, made once for each chart.
        if (!bitmap_.IsOk()) {
            chart_->RenderRgba(rgba_);
            wxImage image(rgba_.width, rgba_.height, false);
            unsigned char* rgb = image.GetData();
            for (std::size_t i = 0, n = std::size_t(rgba_.width) * rgba_.height; i < n; ++i) {
                // Copies red, green and blue and drops the alpha byte, as wxImage holds 3 bytes a
                // pixel.
                std::memcpy(rgb + 3 * i, &rgba_.pixels[4 * i], 3);
            }
            bitmap_ = wxBitmap(image);
        }
        dc.DrawBitmap(bitmap_, 0, 0);
    }
    if (const wxRect band = GetZoomBand(); !band.IsEmpty()) {
        dc.SetPen(wxPen(wxColour(0, 0, 0), 1, wxPENSTYLE_DOT));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawRectangle(band);
    }
}

void ChartViewer::OnPaint(wxPaintEvent&)
{
    // Created outside the try, since a paint handler must make a paint DC even if drawing fails.
    wxAutoBufferedPaintDC dc(this);
    try {
        Render(dc);
    } catch (const std::exception& e) {
        spdlog::error("ChartViewer: paint failed - {}", e.what());
    }
}

// Both edges are included, so a band can cover the full plot area. Without a plot area the point
// is unchanged.
wxPoint ChartViewer::ClampToPlot(wxPoint p) const
{
    auto* xy = dynamic_cast<XYChart*>(chart_.get());
    const PlotArea* area = xy ? xy->GetPlotArea() : nullptr;
    if (!area) {
        return p;
    }
    return {std::clamp(p.x, area->left, area->Right()), std::clamp(p.y, area->top, area->Bottom())};
}

void ChartViewer::OnLeftDown(wxMouseEvent& event)
{
    event.Skip();
    auto* xy = dynamic_cast<XYChart*>(chart_.get());
    const PlotArea* area = xy ? xy->GetPlotArea() : nullptr;
    if (mouseUsage_ != kMouseUsageZoomIn || !area) {
        return;
    }
    const wxPoint p = event.GetPosition();
    if (p.x < area->left || p.x > area->Right() || p.y < area->top || p.y > area->Bottom()) {
        return;
    }
    dragging_ = true;
    dragStart_ = dragEnd_ = p;
    if (!HasCapture()) {
        // With the mouse captured, motion and release still arrive when the pointer leaves the
        // panel.
        CaptureMouse();
    }
}

void ChartViewer::OnMotion(wxMouseEvent& event)
{
    event.Skip();
    if (!dragging_) {
        return;
    }
    inMouseMove_ = true;
    dragEnd_ = ClampToPlot(event.GetPosition());
    Refresh(false);
    inMouseMove_ = false;
}

void ChartViewer::OnLeftUp(wxMouseEvent& event)
{
    event.Skip();
    if (!dragging_) {
        return;
    }
    dragEnd_ = ClampToPlot(event.GetPosition());
    // Has to be read before EndDrag, after which GetZoomBand returns an empty rectangle.
    const wxRect band = GetZoomBand();
    const wxPoint moved = dragEnd_ - dragStart_;
    EndDrag();
    auto* xy = dynamic_cast<XYChart*>(chart_.get());
    const PlotArea* area = xy ? xy->GetPlotArea() : nullptr;
    if (!area || (std::abs(moved.x) < kMinDrag && std::abs(moved.y) < kMinDrag)) {
        return;
    }
    // The band's share of the plot area, within the current viewport.
    if (zoomDirection_ != kDirectionVertical) {
        // The left edge moves first because it needs the old width. With the plot at 100, 400
        // wide, and a viewport of 0 to 1, a drag from 200 to 300 gives left 0.25 and width 0.25;
        // the - 1 takes back the extra pixel wxRect counts.
        vpLeft_ += vpWidth_ * (band.GetLeft() - area->left) / area->width;
        vpWidth_ *= double(band.GetWidth() - 1) / area->width;
    }
    if (zoomDirection_ != kDirectionHorizontal) {
        vpTop_ += vpHeight_ * (band.GetTop() - area->top) / area->height;
        vpHeight_ *= double(band.GetHeight() - 1) / area->height;
    }
    wxCommandEvent changed(EVT_VIEWPORT_CHANGED, GetId());
    changed.SetEventObject(this);
    changed.SetInt(1);
    // Runs the handlers before returning, with the new viewport already stored.
    ProcessWindowEvent(changed);
}

void ChartViewer::OnCaptureLost(wxMouseCaptureLostEvent&)
{
    // The capture is already gone here, so it must not be released again as EndDrag would.
    dragging_ = false;
    Refresh(false);
}

void ChartViewer::EndDrag()
{
    const bool was = dragging_;
    dragging_ = false;
    if (HasCapture()) {
        ReleaseMouse();
    }
    if (was) {
        Refresh(false);
    }
}

} // namespace kz::chart
