/*
 * Shows measured values as a bar, scatter, pie or cumulative chart and lets the user pick records
 * with the mouse. Init fixes the kind and creates the control for it; after that the value setters
 * change the shared data and call Redraw, which builds a new chart from it. In a bar plot two
 * draggable lines bound a range, in a scatter plot a zoom box does, and the records inside go to
 * the optional table and patch list. A double-click opens a window to choose the charted
 * parameter, and closing that window recalculates the values from the records.
 */
#include "kz/ui/graph_panel.h"

#include "kz/styled_layout.h"
#include "kz/ui/check_frame.h"
#include "kz/ui/graph_charts.h"
#include "kz/ui/patch_list_panel.h"
#include "kz/ui/table_panel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <spdlog/spdlog.h>
#include <wx/imagpng.h>
#include <wx/mstream.h>
#include <wx/statbmp.h>

namespace kz::ui {
namespace {

// Runs a handler's work; a failure is logged and goes no further than the handler.
template <typename F>
void Guarded(const char* handler, F&& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        spdlog::error("GraphPanel: {} failed - {}", handler, e.what());
    }
}

// The shift is applied to the right for a bar plot and, negated, to the left for a scatter plot.
constexpr int kParamWindowShift = 600;
constexpr int kParamWindowDrop = 10;

} // namespace

wxBEGIN_EVENT_TABLE(GraphPanel, wxPanel)
    EVT_SIZE(GraphPanel::OnSize)
wxEND_EVENT_TABLE()

GraphPanel::GraphPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel")
{
    // The image charts travel as PNG.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        // wxImage takes ownership of the handler. The check above keeps each further panel from
        // registering another.
        wxImage::AddHandler(new wxPNGHandler);
    }
    InitParams();
}

GraphPanel::~GraphPanel()
{
    // The window is a child of this panel and would be deleted with it; its closing handler must not run on
    // a panel half gone.
    if (paramWindow != nullptr) {
        // Unbind must name the very handler that was bound, which differs by chart and axis;
        // OpenParamWindow keeps it in paramClosed for this call.
        paramWindow->Unbind(wxEVT_DESTROY, paramClosed, this);
        paramWindow->Destroy();
        paramWindow = nullptr;
    }
}

void GraphPanel::Init(GraphState newState)
{
    auto* row = SetStyledRootSizer(this, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    // Bar and Scatter get the interactive viewer, every other state a plain bitmap control. Only
    // one of the two is created.
    if (newState == GraphState::Bar || newState == GraphState::Scatter) {
        viewer = AddStyled(row, new chart::ChartViewer(this), BaseStyleSelectors());
        if (newState == GraphState::Scatter) {
            viewer->SetMouseUsage(chart::kMouseUsageZoomIn);
            viewer->SetZoomDirection(chart::kDirectionHorizontalVertical);
        }
        if (newState == GraphState::Bar) {
            viewer->Bind(wxEVT_MOTION, &GraphPanel::OnBarMotion, this);
            viewer->Bind(wxEVT_LEFT_UP, &GraphPanel::OnBarLeftUp, this);
            viewer->Bind(wxEVT_LEFT_DOWN, &GraphPanel::OnBarLeftDown, this);
            viewer->Bind(chart::EVT_VIEWPORT_CHANGED, &GraphPanel::OnBarViewPortChanged, this);
            viewer->Bind(wxEVT_LEFT_DCLICK, &GraphPanel::OnBarDoubleClick, this);
            // wxWidgets requires a window that captures the mouse to handle losing the capture,
            // and OnBarLeftDown captures it.
            viewer->Bind(wxEVT_MOUSE_CAPTURE_LOST, &GraphPanel::OnCaptureLost, this);
        } else {
            viewer->Bind(chart::EVT_VIEWPORT_CHANGED, &GraphPanel::OnScatterViewPortChanged, this);
            viewer->Bind(wxEVT_LEFT_DCLICK, &GraphPanel::OnScatterDoubleClick, this);
            viewer->Bind(wxEVT_LEAVE_WINDOW, &GraphPanel::OnScatterLeave, this);
        }
    } else {
        bitmap = AddStyled(row,
            new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxDefaultSize, 0, "staticBitmap"),
            BaseStyleSelectors());
        // The control would take its image's size as its own minimum and so grow the layout with every redraw.
        bitmap->SetMinSize(wxSize(1, 1));
    }
    // Set only once the matching control exists, because Redraw chooses by state and the drawing
    // methods use viewer or bitmap without a null check.
    state = newState;
}

void GraphPanel::AddValue(double value)
{
    data.AddValue(value);
    Redraw();
}

void GraphPanel::AddValues(const std::vector<double>& more)
{
    if (more.empty()) {
        return;
    }
    data.AddValues(more);
    Redraw();
}

void GraphPanel::SetValues(std::vector<double> newValues)
{
    data.SetValues(std::move(newValues));
    Redraw();
}

void GraphPanel::SetXY(std::vector<double> newXs, std::vector<double> newYs)
{
    data.SetXY(std::move(newXs), std::move(newYs));
    Redraw();
}

// Takes a new set of records and resets both parameters, but neither computes values nor redraws;
// the chart changes with the next call that does. The table and patch list are emptied because
// they list picks from the previous records.
void GraphPanel::SetData(
    std::vector<std::shared_ptr<ImagePatch>> newPatches, std::vector<std::shared_ptr<Particle>> newRecords)
{
    data.xParam = SelectGraphParam::AED;
    data.yParam = SelectGraphParam::EllipseRatio;
    patches = std::move(newPatches);
    records = std::move(newRecords);
    if (table != nullptr) {
        table->Clear();
    }
    if (patchList != nullptr) {
        patchList->Clear();
    }
}

void GraphPanel::Clear()
{
    data.Clear();
    Redraw();
}

void GraphPanel::Redraw()
{
    ++redraws;
    switch (state) {
    case GraphState::Bar:
        DrawBarPlot();
        break;
    case GraphState::Pie:
        DrawPieChart();
        break;
    case GraphState::Cumulative:
        DrawCumulative();
        break;
    case GraphState::Scatter:
        DrawScatterPlot();
        break;
    case GraphState::None:
        break;
    }
}

void GraphPanel::DrawBarPlot()
{
    // The chart is built at the viewer's client size, so mouse positions can be compared directly
    // with chart pixels, as the range lines and the axis clicks do.
    const wxSize size = viewer->GetClientSize();
    viewerChart = BuildBarPlot(data, size.x, size.y);
    viewer->SetChart(viewerChart);
}

void GraphPanel::DrawScatterPlot()
{
    const wxSize size = viewer->GetClientSize();
    viewerChart = BuildScatterPlot(data, size.x, size.y);
    viewer->SetChart(viewerChart);
}

void GraphPanel::DrawCumulative()
{
    const wxSize size = bitmap->GetClientSize();
    // The chart is a temporary that lives until ShowImage returns, which is enough because the
    // bitmap gets its own copy of the pixels.
    ShowImage(*BuildCumulative(data, size.x, size.y));
}

void GraphPanel::DrawPieChart()
{
    const wxSize size = bitmap->GetClientSize();
    ShowImage(*BuildPieChart(size.x, size.y));
}

void GraphPanel::ShowImage(chart::BaseChart& chart)
{
    bitmap->SetBitmap(MakeBitmap(chart));
    // Setting a bitmap sizes the control to it; the layout gives it back the panel's size.
    Layout();
}

namespace {

// The chart through its PNG file; an image that cannot be decoded is invalid.
wxImage DecodeChart(chart::BaseChart& chart)
{
    const std::vector<std::uint8_t> png = chart.MakeChart(chart::kPng);
    // The stream reads the bytes in place without copying them, so png has to outlive it.
    wxMemoryInputStream stream(png.data(), png.size());
    return wxImage(stream, wxBITMAP_TYPE_PNG);
}

} // namespace

wxBitmap GraphPanel::MakeBitmap(chart::BaseChart& chart)
{
    // Straight from the rendered pixels: the same picture as through the PNG file, without its encoding.
    const chart::RgbaImage rgba = chart.RenderRgba();
    // The false skips clearing the pixels, since the loop below writes every one.
    wxImage image(rgba.width, rgba.height, false);
    image.InitAlpha();
    unsigned char* rgb = image.GetData();
    unsigned char* alpha = image.GetAlpha();
    const std::size_t n = static_cast<std::size_t>(rgba.width) * static_cast<std::size_t>(rgba.height);
    // The source interleaves four bytes per pixel, while wxImage wants three colour bytes and a
    // separate alpha plane. Pixel 2 is read from bytes 8 to 11 and written to colour bytes 6 to 8
    // and alpha byte 2.
    for (std::size_t i = 0; i < n; ++i) {
        rgb[3 * i] = rgba.pixels[4 * i];
        rgb[3 * i + 1] = rgba.pixels[4 * i + 1];
        rgb[3 * i + 2] = rgba.pixels[4 * i + 2];
        alpha[i] = rgba.pixels[4 * i + 3];
    }
    return wxBitmap(image);
}

// Redraws the chart with the exporting flag set, decodes that picture, then redraws without the
// flag so the screen shows the normal chart again. The result is an invalid image when there is no
// viewer or no chart yet, so pie and cumulative panels give one too.
wxImage GraphPanel::GetChartImage()
{
    if (viewer == nullptr || !viewer->GetChart()) {
        return wxImage();
    }
    data.exporting = true;
    wxImage image;
    try {
        Redraw();
        image = DecodeChart(*viewer->GetChart());
    } catch (...) {
        // The flag is dropped before redrawing, or the export version would stay on screen; the
        // caller still receives the failure.
        data.exporting = false;
        Redraw();
        throw;
    }
    data.exporting = false;
    Redraw();
    return image;
}

bool GraphPanel::IsNearLine(wxPoint point, double value) const
{
    auto* xy = viewer != nullptr ? dynamic_cast<chart::XYChart*>(viewer->GetChart().get()) : nullptr;
    if (xy == nullptr || xy->GetPlotArea() == nullptr || xy->XAxis() == nullptr) {
        return false;
    }
    // The axis gives the line's chart pixel, where it is drawn.
    const double line = xy->XAxis()->GetCoor(value);
    // Only the horizontal distance counts, and the limit is inclusive. With a tolerance of 3 and a
    // line at 120.4, pixels 118 to 123 hit it.
    return grabTolerance >= std::abs(point.x - line);
}

void GraphPanel::UpdateCursor(wxPoint point)
{
    auto* xy = viewer != nullptr ? dynamic_cast<chart::XYChart*>(viewer->GetChart().get()) : nullptr;
    const chart::PlotArea* area = xy != nullptr ? xy->GetPlotArea() : nullptr;
    if (area == nullptr) {
        return;
    }
    const bool inside = area->left <= point.x && point.x <= area->Right() && area->top <= point.y &&
                        point.y <= area->Bottom();
    // Outside the plot area the arrow is shown even at a line's x position, because a line is
    // looked for only when the point is inside.
    const bool overLine = inside && (IsNearLine(point, data.rangeStart) || IsNearLine(point, data.rangeEnd));
    cursorKind = overLine ? wxCURSOR_SIZEWE : wxCURSOR_ARROW;
    viewer->SetCursor(wxCursor(cursorKind));
}

void GraphPanel::OnBarLeftDown(wxMouseEvent& event)
{
    if (!viewer->GetChart()) {
        event.Skip();
        return;
    }
    const wxPoint p = event.GetPosition();
    // dragging holds 1 for the start line, 2 for the end line and 0 for none. When both lines are
    // within reach, the start line wins.
    if (IsNearLine(p, data.rangeStart)) {
        dragging = 1;
    } else if (IsNearLine(p, data.rangeEnd)) {
        dragging = 2;
    } else {
        return;
    }
    // With the mouse captured, motion and the button release still arrive when the pointer leaves
    // the viewer during a drag.
    if (!viewer->HasCapture()) {
        viewer->CaptureMouse();
    }
}

void GraphPanel::OnBarMotion(wxMouseEvent& event)
{
    if (!viewer->GetChart()) {
        event.Skip();
        return;
    }
    if (dragging != 1 && dragging != 2) {
        UpdateCursor(event.GetPosition());
        return;
    }
    auto* xy = dynamic_cast<chart::XYChart*>(viewer->GetChart().get());
    const chart::PlotArea* area = xy != nullptr ? xy->GetPlotArea() : nullptr;
    if (area == nullptr || area->width <= 0) {
        event.Skip();
        return;
    }
    Guarded("dragging a range line", [&] {
        const double min = xy->XAxis()->GetMinValue();
        const double max = xy->XAxis()->GetMaxValue();
        // Maps the pixel linearly onto the axis and stops at its ends. With the plot's left at 50,
        // a width of 200 and an axis from 0 to 10, x = 150 gives 5, while x = 300 gives 12.5 and
        // is cut to 10.
        const double v = std::clamp((event.GetPosition().x - area->left) * (max - min) / area->width + min, min, max);
        // The lines may meet but not cross: a start dragged to 7 with the end at 5 stays at 5.
        // This keeps rangeStart <= rangeEnd, which the range test on release relies on.
        if (dragging == 1) {
            data.rangeStart = std::min(v, data.rangeEnd);
        } else {
            data.rangeEnd = std::max(v, data.rangeStart);
        }
        // Replaces the chart that xy and area point into, so neither may be used after this.
        DrawBarPlot();
    });
}

void GraphPanel::OnBarLeftUp(wxMouseEvent& event)
{
    // A release that ends no drag must not refill the lists.
    if (dragging == 0) {
        return;
    }
    dragging = 0;
    if (viewer->HasCapture()) {
        viewer->ReleaseMouse();
    }
    UpdateCursor(event.GetPosition());
    // The lists are filled once, on release; during the drag only the plot follows the mouse. Both
    // ends of the range are included.
    Guarded("listing the range", [&] {
        if (table != nullptr) {
            table->ShowRange(data.rangeStart, data.rangeEnd, data.xParam, data.params);
        }
        if (patchList != nullptr) {
            patchList->Clear();
            std::vector<std::shared_ptr<Particle>> inRange;
            for (const auto& record : records) {
                const double v = GetParamValue(record, data.xParam);
                if (data.rangeStart <= v && v <= data.rangeEnd) {
                    inRange.push_back(record);
                }
            }
            patchList->AddParticles(inRange, false);
        }
    });
}

void GraphPanel::OnCaptureLost(wxMouseCaptureLostEvent&)
{
    // The drag ends where the lines are; nothing is listed.
    dragging = 0;
    cursorKind = wxCURSOR_ARROW;
    viewer->SetCursor(wxCursor(cursorKind));
}

void GraphPanel::OnBarViewPortChanged(wxCommandEvent& event)
{
    if (event.GetInt() != 0) {
        Guarded("redrawing the bar plot", [&] { DrawBarPlot(); });
    }
}

// Opens the parameter window, one at a time; a request while one is open is ignored. The choice is
// written straight through target, so target must outlive the window. It points into this panel's
// data, and the destructor destroys the window first. The chart itself changes only when closed
// runs.
void GraphPanel::OpenParamWindow(SelectGraphParam current, SelectGraphParam* target, int dx, ClosedHandler closed)
{
    if (paramWindow != nullptr) {
        return;
    }
    auto* window = new CheckFrame(this);
    paramWindow = window;
    paramClosed = closed;
    window->Init(current, data.params, [target](SelectGraphParam chosen) { *target = chosen; });
    window->SetWindowStyle(window->GetWindowStyle() | wxSTAY_ON_TOP);
    window->Fit();
    window->Show();
    window->CentreOnParent(wxBOTH);
    const wxPoint p = window->GetPosition();
    // The offset is relative to the centred position, so this must come after CentreOnParent.
    window->Move(p.x + dx, p.y + kParamWindowDrop);
    window->Bind(wxEVT_DESTROY, closed, this);
}

void GraphPanel::OnBarDoubleClick(wxMouseEvent&)
{
    Guarded("opening the parameter window", [&] {
        OpenParamWindow(data.xParam, &data.xParam, kParamWindowShift, &GraphPanel::OnBarParamClosed);
    });
}

// Gives one value per record, in record order. SelectInBox depends on that order to get from a
// point back to its record.
std::vector<double> GraphPanel::RecordValues(SelectGraphParam param) const
{
    std::vector<double> values;
    values.reserve(records.size());
    for (const auto& record : records) {
        values.push_back(GetParamValue(record, param));
    }
    return values;
}

void GraphPanel::OnBarParamClosed(wxWindowDestroyEvent& event)
{
    // Destroy events are command events and travel up from child windows, so those of the window's
    // own controls can arrive here too; only the window's own event counts.
    if (event.GetEventObject() != paramWindow) {
        return;
    }
    // Cleared first, so that a failure while charting cannot leave a pointer to a dead window,
    // which would block further openings and be used by the destructor.
    paramWindow = nullptr;
    Guarded("charting the chosen parameter", [&] {
        Clear();
        SetValues(RecordValues(data.xParam));
    });
}

void GraphPanel::OnScatterDoubleClick(wxMouseEvent& event)
{
    auto* xy = dynamic_cast<chart::XYChart*>(viewer->GetChart().get());
    const chart::PlotArea* area = xy != nullptr ? xy->GetPlotArea() : nullptr;
    if (area == nullptr) {
        event.Skip();
        return;
    }
    const int x = event.GetPosition().x;
    const int y = event.GetPosition().y;
    const int h = xy->GetHeight();
    Guarded("opening the parameter window", [&] {
        // The strip below the plot chooses the x parameter and the strip left of it the y
        // parameter. With a plot from (60, 20) to (400, 300) in a chart 340 high, (200, 320) opens
        // the x choice and (30, 150) the y choice; a point inside the plot opens neither.
        if (y > area->Bottom() && y < h && x > area->left && x < area->Right()) {
            OpenParamWindow(data.xParam, &data.xParam, -kParamWindowShift, &GraphPanel::OnScatterXParamClosed);
        } else if (0 < x && x < area->left && y > area->top && y < area->Bottom()) {
            OpenParamWindow(data.yParam, &data.yParam, -kParamWindowShift, &GraphPanel::OnScatterYParamClosed);
        }
    });
}

void GraphPanel::OnScatterXParamClosed(wxWindowDestroyEvent& event)
{
    if (event.GetEventObject() != paramWindow) {
        return;
    }
    paramWindow = nullptr;
    // SetXY takes its vectors by value, so ys is copied before the data it came from is
    // overwritten.
    Guarded("charting the chosen parameter", [&] { SetXY(RecordValues(data.xParam), data.ys); });
}

void GraphPanel::OnScatterYParamClosed(wxWindowDestroyEvent& event)
{
    if (event.GetEventObject() != paramWindow) {
        return;
    }
    paramWindow = nullptr;
    Guarded("charting the chosen parameter", [&] { SetXY(data.xs, RecordValues(data.yParam)); });
}

void GraphPanel::OnScatterViewPortChanged(wxCommandEvent&)
{
    // A viewer that announced the reset below would select again over the whole chart.
    if (selecting) {
        return;
    }
    selecting = true;
    Guarded("selecting in the box", [&] {
        // The box has to be read before the viewport is reset below. The reset to the full 1 by 1
        // view makes the zoom box act as a selection instead of a zoom.
        SelectInBox();
        viewer->SetViewPortWidth(1);
        viewer->SetViewPortHeight(1);
        viewer->SetViewPortLeft(0);
        viewer->SetViewPortTop(0);
        viewer->UpdateViewPort(true, false);
    });
    // Guarded absorbs standard exceptions, so this is reached after such a failure too and later
    // selections still work.
    selecting = false;
}

void GraphPanel::SelectInBox()
{
    if (viewer == nullptr || viewer->IsInMouseMoveEvent()) {
        return;
    }
    auto* xy = dynamic_cast<chart::XYChart*>(viewer->GetChart().get());
    const chart::PlotArea* area = xy != nullptr ? xy->GetPlotArea() : nullptr;
    if (area == nullptr) {
        return;
    }
    const double vl = viewer->GetViewPortLeft();
    const double vt = viewer->GetViewPortTop();
    const double vw = viewer->GetViewPortWidth();
    const double vh = viewer->GetViewPortHeight();
    const auto pixel = [](double v) { return static_cast<double>(static_cast<int>(v)); };
    // The viewport is given in fractions of the plot. With the left at 50, a width of 200, vl =
    // 0.25 and vw = 0.5, the box runs from pixel 100 to pixel 200.
    data.outline.x0 = xy->GetXValue(pixel(area->left + area->width * vl));
    data.outline.x1 = xy->GetXValue(pixel(area->left + area->width * (vl + vw)));
    // Pixels count downwards and values upwards, so the box's top edge gives the larger value, y1.
    data.outline.y1 = xy->GetYValue(pixel(area->top + area->height * vt));
    data.outline.y0 = xy->GetYValue(pixel(area->top + area->height * (vt + vh)));
    data.outlineValid = true;
    const auto& box = data.outline;
    if (patchList != nullptr) {
        patchList->Clear();
    }
    std::vector<std::size_t> inside;
    for (std::size_t i = 0; i < data.xs.size(); ++i) {
        // Points on the border count as inside. xs and ys are read as pairs, so they must have the
        // same length.
        if (box.x0 <= data.xs[i] && data.xs[i] <= box.x1 && box.y0 <= data.ys[i] && data.ys[i] <= box.y1) {
            inside.push_back(i);
        }
    }
    if (table != nullptr) {
        // The table receives indices of points, the patch list the records themselves.
        table->SetParticles(inside);
    }
    if (patchList != nullptr) {
        // The points are the records' values, in the records' order.
        std::vector<std::shared_ptr<Particle>> picked;
        picked.reserve(inside.size());
        for (const std::size_t i : inside) {
            // SetXY can supply points without records, so an index may lie beyond the records;
            // such a point is left out of the patch list.
            if (i < records.size()) {
                picked.push_back(records[i]);
            }
        }
        patchList->AddParticles(picked, false);
    }
    // Draws again so that the plot reflects the outline just stored.
    DrawScatterPlot();
}

void GraphPanel::OnScatterLeave(wxMouseEvent& event)
{
    if (viewer->IsMouseDragging()) {
        // After the switch to the default usage, zooming and both directions are set again as in
        // Init, so the next drag selects as before.
        viewer->SetMouseUsage(chart::kMouseUsageDefault);
        viewer->SetMouseUsage(chart::kMouseUsageZoomIn);
        viewer->SetZoomDirection(chart::kDirectionHorizontalVertical);
        viewer->Refresh(true);
    }
    event.Skip();
}

void GraphPanel::OnSize(wxSizeEvent& event)
{
    // Skip lets the default handling lay out the children. The redraw is put off until that is
    // done, because it takes its size from the child control, which would still have its old one
    // here.
    event.Skip();
    CallAfter([this] {
        try {
            Redraw();
        } catch (const std::exception& e) {
            spdlog::error("GraphPanel: redraw after a resize failed: {}", e.what());
        }
    });
}

} // namespace kz::ui
