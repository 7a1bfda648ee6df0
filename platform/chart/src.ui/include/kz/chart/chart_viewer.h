#pragma once

// The interactive window of the chart kit: shows a chart unscaled from its top-left corner (mouse positions
// are chart pixels) and, in zoom-in mode, lets the user drag a band in the plot area whose release sets the
// viewport and sends the viewport-changed event. UI thread only.

#include "kz/chart/chart.h"

#include <memory>
#include <wx/bitmap.h>
#include <wx/panel.h>

class wxDC;

namespace kz::chart {

// Sent (synchronously, to the viewer's handlers) when a zoom drag has changed the viewport; GetInt() is 1
// when the chart should be redrawn.
wxDECLARE_EVENT(EVT_VIEWPORT_CHANGED, wxCommandEvent);

enum MouseUsage { kMouseUsageDefault = 0, kMouseUsageZoomIn = 3 };
enum ZoomDirection { kDirectionHorizontal = 0, kDirectionVertical = 1, kDirectionHorizontalVertical = 2 };

class ChartViewer : public wxPanel {
public:
    explicit ChartViewer(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~ChartViewer() override;

    // Keeps the chart while it is shown (the previous one is let go) and repaints.
    void SetChart(std::shared_ptr<BaseChart> chart);
    const std::shared_ptr<BaseChart>& GetChart() const { return chart_; }

    // A new usage ends a pending drag without an event.
    void SetMouseUsage(int usage);
    int GetMouseUsage() const { return mouseUsage_; }
    void SetZoomDirection(int direction) { zoomDirection_ = direction; }
    int GetZoomDirection() const { return zoomDirection_; }

    // The viewport as fractions of the full chart's plot area.
    double GetViewPortLeft() const { return vpLeft_; }
    double GetViewPortTop() const { return vpTop_; }
    double GetViewPortWidth() const { return vpWidth_; }
    double GetViewPortHeight() const { return vpHeight_; }
    void SetViewPortLeft(double v) { vpLeft_ = v; }
    void SetViewPortTop(double v) { vpTop_ = v; }
    void SetViewPortWidth(double v) { vpWidth_ = v; }
    void SetViewPortHeight(double v) { vpHeight_ = v; }
    // Repaints (rendering the chart again when chartUpdate); sends nothing. There are no image maps.
    void UpdateViewPort(bool chartUpdate, bool imageMapUpdate);

    bool IsMouseDragging() const { return dragging_; }
    bool IsInMouseMoveEvent() const { return inMouseMove_; }
    // The band of the drag in progress, in chart pixels (empty while none).
    wxRect GetZoomBand() const;

    // Draws what a paint shows.
    void Render(wxDC& dc);

private:
    void OnPaint(wxPaintEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnCaptureLost(wxMouseCaptureLostEvent& event);
    void EndDrag();
    void RenderChart();
    // Paints the rendered chart straight through the DC's cairo context; false when the DC has none.
    bool PaintArgb(wxDC& dc) const;
    wxPoint ClampToPlot(wxPoint p) const;

    std::shared_ptr<BaseChart> chart_;
    ArgbImage argb_; // the chart as rendered, kept between redraws of the same size
    RgbaImage rgba_; // for a DC without cairo only
    wxBitmap bitmap_;
    int mouseUsage_ = kMouseUsageDefault;
    int zoomDirection_ = kDirectionHorizontal;
    double vpLeft_ = 0.0, vpTop_ = 0.0, vpWidth_ = 1.0, vpHeight_ = 1.0;
    bool dragging_ = false;
    bool inMouseMove_ = false;
    wxPoint dragStart_, dragEnd_;

    wxDECLARE_EVENT_TABLE();
};

} // namespace kz::chart
