#include "kz/ui/graph_panel.h"

#include "kz/styled_layout.h"
#include "kz/ui/graph_charts.h"

#include <spdlog/spdlog.h>
#include <wx/imagpng.h>
#include <wx/mstream.h>
#include <wx/statbmp.h>

namespace kz::ui {

wxBEGIN_EVENT_TABLE(GraphPanel, wxPanel)
    EVT_SIZE(GraphPanel::OnSize)
wxEND_EVENT_TABLE()

GraphPanel::GraphPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel")
{
    // The image charts travel as PNG.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
        wxImage::AddHandler(new wxPNGHandler);
    }
    InitParams();
}

GraphPanel::~GraphPanel() = default;

void GraphPanel::Init(GraphState newState)
{
    auto* row = SetStyledRootSizer(this, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    if (newState == GraphState::Bar || newState == GraphState::Scatter) {
        viewer = AddStyled(row, new chart::ChartViewer(this), BaseStyleSelectors());
        if (newState == GraphState::Scatter) {
            viewer->SetMouseUsage(chart::kMouseUsageZoomIn);
            viewer->SetZoomDirection(chart::kDirectionHorizontalVertical);
        }
    } else {
        bitmap = AddStyled(row,
            new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxDefaultSize, 0, "staticBitmap"),
            BaseStyleSelectors());
        // The control would take its image's size as its own minimum and so grow the layout with every redraw.
        bitmap->SetMinSize(wxSize(1, 1));
    }
    state = newState;
}

void GraphPanel::AddValue(double value)
{
    data.AddValue(value);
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

void GraphPanel::SetData(
    std::vector<std::shared_ptr<ImagePatch>> newPatches, std::vector<std::shared_ptr<Particle>> newRecords)
{
    data.xParam = SelectGraphParam::AED;
    data.yParam = SelectGraphParam::EllipseRatio;
    patches = std::move(newPatches);
    records = std::move(newRecords);
}

void GraphPanel::Clear()
{
    data.Clear();
    Redraw();
}

void GraphPanel::Redraw()
{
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
    wxMemoryInputStream stream(png.data(), png.size());
    return wxImage(stream, wxBITMAP_TYPE_PNG);
}

} // namespace

wxBitmap GraphPanel::MakeBitmap(chart::BaseChart& chart)
{
    return wxBitmap(DecodeChart(chart));
}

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
        data.exporting = false;
        Redraw();
        throw;
    }
    data.exporting = false;
    Redraw();
    return image;
}

void GraphPanel::OnSize(wxSizeEvent& event)
{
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
