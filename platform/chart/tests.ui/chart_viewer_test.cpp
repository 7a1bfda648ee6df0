// The chart viewer in a shown frame, driven with mouse events: chart ownership, the zoom drag and its
// viewport event, drags that send nothing, and the order of bound handlers and the viewer's own.
#include "kz/chart/chart_viewer.h"
#include "kz/testing/gui.h"
#include "sample_charts.h"

#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>

namespace kz::chart {
namespace {

using namespace std::chrono_literals;

class ChartViewerTest : public kz::testing::GuiTest {
protected:
    ChartViewerTest()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "Chart viewer", wxPoint(0, 0), wxSize(820, 440));
        viewer = new ChartViewer(frame);
        frame->Show();
        viewer->SetSize(0, 0, 800, 400);
        viewer->Bind(EVT_VIEWPORT_CHANGED, [this](wxCommandEvent& e) {
            events.push_back(e.GetInt());
            e.Skip();
        });
        viewer->SetChart(testing::Histogram(800, 400, false)); // plot area (60, 60) 680 x 300
        Pump();
    }

    void Drag(wxPoint from, wxPoint to)
    {
        Mouse(viewer, wxEVT_LEFT_DOWN, from);
        Mouse(viewer, wxEVT_MOTION, (from + to) / 2, true);
        Mouse(viewer, wxEVT_MOTION, to, true);
        Mouse(viewer, wxEVT_LEFT_UP, to);
    }

    wxFrame* frame = nullptr;
    ChartViewer* viewer = nullptr;
    std::vector<int> events;
};

TEST_F(ChartViewerTest, AnotherChartLetsThePreviousOneGo)
{
    std::weak_ptr<BaseChart> first = viewer->GetChart();
    ASSERT_FALSE(first.expired());
    auto second = std::make_shared<XYChart>(800, 400);
    viewer->SetChart(second);
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(viewer->GetChart(), second);
    second.reset();
    EXPECT_FALSE(viewer->GetChart() == nullptr); // the viewer keeps what it shows
}

TEST_F(ChartViewerTest, ZoomDragSetsViewportFractionsOfThePlotAreaAndSendsOneEvent)
{
    viewer->SetMouseUsage(kMouseUsageZoomIn);
    viewer->SetZoomDirection(kDirectionHorizontalVertical);
    Mouse(viewer, wxEVT_LEFT_DOWN, {230, 135});
    Mouse(viewer, wxEVT_MOTION, {400, 210}, true);
    EXPECT_TRUE(viewer->IsMouseDragging());
    EXPECT_EQ(viewer->GetZoomBand(), wxRect(wxPoint(230, 135), wxPoint(400, 210)));
    const wxImage shown = kz::testing::RenderOffscreen({800, 400}, [&](wxDC& dc) { viewer->Render(dc); });
    kz::testing::SavePng(shown, "chart_viewer_zoom_band");
    // The dotted band edge over the plot background.
    int dark = 0;
    for (int x = 230; x <= 400; ++x)
        dark += shown.GetGreen(x, 135) < 100;
    EXPECT_GT(dark, 40);
    PumpFor(200ms);
    kz::testing::SaveWindowPng(frame, "chart_viewer_dragging");
    EXPECT_TRUE(viewer->IsMouseDragging());
    Mouse(viewer, wxEVT_LEFT_UP, {400, 210});
    EXPECT_FALSE(viewer->IsMouseDragging());
    EXPECT_EQ(events, std::vector<int> {1});
    EXPECT_DOUBLE_EQ(viewer->GetViewPortLeft(), 170.0 / 680);
    EXPECT_DOUBLE_EQ(viewer->GetViewPortWidth(), 170.0 / 680);
    EXPECT_DOUBLE_EQ(viewer->GetViewPortTop(), 75.0 / 300);
    EXPECT_DOUBLE_EQ(viewer->GetViewPortHeight(), 75.0 / 300);
    // The value at the band's left edge is what a handler reads back through the chart.
    auto* chart = static_cast<XYChart*>(viewer->GetChart().get());
    EXPECT_NEAR(chart->GetXValue(60 + 680 * viewer->GetViewPortLeft()), chart->GetXValue(230), 1e-9);
}

TEST_F(ChartViewerTest, DragsBeyondThePlotAreaAreClampedToIt)
{
    viewer->SetMouseUsage(kMouseUsageZoomIn);
    viewer->SetZoomDirection(kDirectionHorizontalVertical);
    Drag({400, 200}, {799, 399});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_DOUBLE_EQ(viewer->GetViewPortLeft() + viewer->GetViewPortWidth(), 1.0);
    EXPECT_DOUBLE_EQ(viewer->GetViewPortTop() + viewer->GetViewPortHeight(), 1.0);
}

TEST_F(ChartViewerTest, HorizontalZoomKeepsTheVerticalViewport)
{
    viewer->SetMouseUsage(kMouseUsageZoomIn);
    viewer->SetZoomDirection(kDirectionHorizontal);
    Drag({400, 200}, {570, 210});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_DOUBLE_EQ(viewer->GetViewPortWidth(), 170.0 / 680);
    EXPECT_DOUBLE_EQ(viewer->GetViewPortTop(), 0.0);
    EXPECT_DOUBLE_EQ(viewer->GetViewPortHeight(), 1.0);
}

TEST_F(ChartViewerTest, ClicksShortDragsResetsAndOtherUsagesSendNothing)
{
    viewer->SetZoomDirection(kDirectionHorizontalVertical);
    Drag({200, 200}, {400, 300}); // default usage: no zoom
    EXPECT_FALSE(viewer->IsMouseDragging());
    viewer->SetMouseUsage(kMouseUsageZoomIn);
    Drag({200, 200}, {202, 202}); // under 3 px
    Drag({20, 200}, {400, 300}); // starts outside the plot area
    EXPECT_TRUE(events.empty());
    EXPECT_DOUBLE_EQ(viewer->GetViewPortWidth(), 1.0);

    // A programmatic reset repaints without an event (a handler may reset from inside the event).
    viewer->SetViewPortLeft(0.5);
    viewer->SetViewPortWidth(0.5);
    viewer->UpdateViewPort(true, false);
    Pump();
    EXPECT_TRUE(events.empty());

    // A new usage ends a drag silently: the release that follows does nothing.
    Mouse(viewer, wxEVT_LEFT_DOWN, {200, 200});
    Mouse(viewer, wxEVT_MOTION, {400, 300}, true);
    viewer->SetMouseUsage(kMouseUsageDefault);
    viewer->SetMouseUsage(kMouseUsageZoomIn);
    EXPECT_FALSE(viewer->IsMouseDragging());
    EXPECT_FALSE(viewer->HasCapture());
    Mouse(viewer, wxEVT_LEFT_UP, {400, 300});
    EXPECT_TRUE(events.empty());
    EXPECT_DOUBLE_EQ(viewer->GetViewPortLeft(), 0.5);
}

TEST_F(ChartViewerTest, BoundHandlersRunFirstAndStopTheViewerUnlessTheySkip)
{
    viewer->SetMouseUsage(kMouseUsageZoomIn);
    viewer->SetZoomDirection(kDirectionHorizontalVertical);
    bool skip = false;
    std::vector<bool> draggingSeenByHandler;
    viewer->Bind(wxEVT_LEFT_DOWN, [&](wxMouseEvent& e) {
        draggingSeenByHandler.push_back(viewer->IsMouseDragging());
        e.Skip(skip);
    });
    Mouse(viewer, wxEVT_LEFT_DOWN, {200, 200});
    EXPECT_FALSE(viewer->IsMouseDragging());
    skip = true;
    Mouse(viewer, wxEVT_LEFT_DOWN, {200, 200});
    EXPECT_TRUE(viewer->IsMouseDragging());
    EXPECT_EQ(draggingSeenByHandler, (std::vector<bool> {false, false}));
    Mouse(viewer, wxEVT_LEFT_UP, {200, 200});

    // The viewport event reaches bound handlers, which may reset the viewport without a second event.
    viewer->Bind(EVT_VIEWPORT_CHANGED, [&](wxCommandEvent& e) {
        e.Skip(); // on to the fixture's counter
        EXPECT_FALSE(viewer->IsInMouseMoveEvent());
        viewer->SetViewPortLeft(0);
        viewer->SetViewPortWidth(1);
        viewer->UpdateViewPort(true, false);
    });
    Drag({200, 200}, {300, 300});
    EXPECT_EQ(events.size(), 1u);
    EXPECT_DOUBLE_EQ(viewer->GetViewPortWidth(), 1.0);
}

TEST_F(ChartViewerTest, ShowsTheChartUnscaledFromTheCorner)
{
    PumpFor(200ms);
    const wxImage shown = kz::testing::RenderOffscreen({800, 400}, [&](wxDC& dc) { viewer->Render(dc); });
    const RgbaImage expected = viewer->GetChart()->RenderRgba();
    int same = 0;
    for (int y = 0; y < 400; y += 7) {
        for (int x = 0; x < 800; x += 7) {
            const auto* p = &expected.pixels[(std::size_t(y) * 800 + x) * 4];
            same += shown.GetRed(x, y) == p[0] && shown.GetGreen(x, y) == p[1] && shown.GetBlue(x, y) == p[2];
        }
    }
    EXPECT_EQ(same, 58 * 115);
    kz::testing::SaveWindowPng(frame, "chart_viewer");
}

} // namespace
} // namespace kz::chart
