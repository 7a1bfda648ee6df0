// The graph panel in a frame: the child each chart kind gets, redraws after resizes (queued, at the size
// current when they run), a layout that does not grow with the image, the export without the range lines,
// and screenshots of each chart kind empty and with data.
#include "kz/testing/gui.h"
#include "kz/ui/graph_panel.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/statbmp.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;

class GraphPanelTest : public kz::testing::GuiTest {
protected:
    // Closes whatever window a test leaves open, including when an ASSERT ends it before its own
    // Destroy.
    ~GraphPanelTest() override { CloseAllWindows(); }

    // Without a state the panel is left as constructed, with no Init. The frame is shown, laid out
    // and pumped before returning, so the tests begin with settled sizes. Each call overwrites the
    // frame pointer, so a test that needs several panels destroys the current frame first.
    GraphPanel* MakePanel(std::optional<GraphState> state, wxSize frameSize = wxSize(800, 500))
    {
        frame = new wxFrame(nullptr, wxID_ANY, "Graph", wxDefaultPosition, frameSize);
        auto* panel = new GraphPanel(frame);
        if (state) {
            panel->Init(*state);
        }
        frame->Show();
        frame->Layout();
        Pump();
        return panel;
    }

    // The event carries the panel's present size and is handled before this returns. Any redraw it
    // causes is only queued, so the caller decides when it runs by pumping.
    void SendSize(GraphPanel* panel)
    {
        wxSizeEvent event(panel->GetSize(), panel->GetId());
        event.SetEventObject(panel);
        panel->ProcessWindowEvent(event);
    }

    // Not owned here: wxWidgets deletes the frame after Destroy, and the panel goes with it as its
    // child.
    wxFrame* frame = nullptr;
};

TEST_F(GraphPanelTest, InitMakesTheChildOfTheState)
{
    struct Case {
        GraphState state;
        bool viewer;
    };
    for (const Case c : {Case{GraphState::Bar, true}, Case{GraphState::Pie, false}, Case{GraphState::Cumulative, false},
             Case{GraphState::Scatter, true}, Case{GraphState::None, false}}) {
        SCOPED_TRACE(static_cast<int>(c.state));
        GraphPanel* panel = MakePanel(c.state);
        EXPECT_EQ(panel->GetName(), "panel");
        // Masked first, so both bits must be set while other style flags may come and go.
        EXPECT_EQ(panel->GetWindowStyleFlag() & 0x280000, 0x280000);
        EXPECT_EQ(panel->GetState(), c.state);
        // This holds for the None state too, which gets an empty bitmap control and no viewer.
        ASSERT_EQ(panel->GetChildren().size(), 1u);
        if (c.viewer) {
            ASSERT_NE(panel->GetViewer(), nullptr);
            EXPECT_EQ(panel->GetStaticBitmap(), nullptr);
            const bool scatter = c.state == GraphState::Scatter;
            EXPECT_EQ(panel->GetViewer()->GetMouseUsage(), scatter ? 3 : 0);
            if (scatter) {
                EXPECT_EQ(panel->GetViewer()->GetZoomDirection(), 2);
            }
        } else {
            EXPECT_EQ(panel->GetViewer(), nullptr);
            ASSERT_NE(panel->GetStaticBitmap(), nullptr);
            EXPECT_EQ(panel->GetStaticBitmap()->GetName(), "staticBitmap");
        }
        // A frame is deleted only once pending events are processed, so the pump clears it away
        // before the next case makes its own.
        frame->Destroy();
        Pump();
    }
}

TEST_F(GraphPanelTest, ASizeEventBeforeInitIsHarmless)
{
    GraphPanel* panel = MakePanel(std::nullopt);
    SendSize(panel);
    SendSize(panel);
    // Gives redraws queued by the two events time to run, since a failure could come then and not
    // in the event handler.
    PumpFor(50ms);
    EXPECT_EQ(panel->GetState(), GraphState::None);
    EXPECT_TRUE(panel->GetChildren().empty());
}

TEST_F(GraphPanelTest, QueuedRedrawsDrawAtTheSizeCurrentWhenTheyRun)
{
    GraphPanel* panel = MakePanel(GraphState::Bar, wxSize(600, 400));
    panel->SetValues({10, 20, 30});
    // Kept only to compare addresses. The chart may be gone after the redraw, so this pointer must
    // not be dereferenced later.
    const auto* first = panel->GetViewer()->GetChart().get();
    ASSERT_NE(first, nullptr);

    int runs = 0;
    // Queued calls arrive at the panel as this event, and a bound handler sees them first. Skip
    // passes the event on so that the call itself still runs. Without it the redraws would be
    // counted but never done.
    panel->Bind(wxEVT_ASYNC_METHOD_CALL, [&](wxEvent& event) {
        ++runs;
        event.Skip();
    });
    SendSize(panel);
    SendSize(panel);
    // Nothing is drawn until the queued calls run; they draw at the viewer's size of then.
    EXPECT_EQ(panel->GetViewer()->GetChart().get(), first);
    // Changed after the events were queued and before they run. A redraw that had stored the size
    // of its event would now draw at the wrong one.
    panel->GetViewer()->SetSize(wxSize(700, 300));
    Pump();
    PumpFor(50ms);

    // Each size event queues its own redraw, and they aren't merged into one.
    EXPECT_EQ(runs, 2);
    const auto& chart = panel->GetViewer()->GetChart();
    ASSERT_NE(chart.get(), first);
    const wxSize client = panel->GetViewer()->GetClientSize();
    EXPECT_EQ(client, wxSize(700, 300));
    EXPECT_EQ(chart->GetWidth(), client.x);
    EXPECT_EQ(chart->GetHeight(), client.y);
}

TEST_F(GraphPanelTest, RepeatedRedrawsDoNotGrowTheLayout)
{
    GraphPanel* panel = MakePanel(GraphState::Cumulative, wxSize(700, 400));
    panel->SetValues({10, 20, 20, 30});
    const wxSize size = panel->GetSize();
    // A static bitmap's best size follows its image. If the layout took that up, each redraw could
    // enlarge the control, which would then ask for a larger image. Size and best size are
    // recorded here to catch such growth.
    const wxSize best = frame->GetBestSize();
    for (int i = 0; i < 5; ++i) {
        SendSize(panel);
        frame->Layout();
        PumpFor(20ms);
        // Adding a value changes the image as well, so both causes of a redraw are repeated in
        // every round.
        panel->AddValue(15 + i);
    }
    EXPECT_EQ(panel->GetSize(), size);
    EXPECT_EQ(frame->GetBestSize(), best);
    // The panel asks for no room for its image (which is at least 400 x 200).
    EXPECT_LT(panel->GetBestSize().x, 400);
    EXPECT_LT(panel->GetBestSize().y, 200);
    const wxStaticBitmap* bitmap = panel->GetStaticBitmap();
    const wxRect inside(wxPoint(0, 0), panel->GetClientSize());
    EXPECT_TRUE(inside.Contains(bitmap->GetRect()));
    // The image is the chart at the control's size (at least the chart's minimum).
    EXPECT_EQ(bitmap->GetBitmap().GetWidth(), std::max(400, bitmap->GetClientSize().x));
    // In a panel lower than 200 pixels the image keeps the chart's minimum height and is larger
    // than the control.
    EXPECT_EQ(bitmap->GetBitmap().GetHeight(), std::max(200, bitmap->GetClientSize().y));
}

TEST_F(GraphPanelTest, ChartImageLeavesOutTheRangeLinesAndTheViewerGetsThemBack)
{
    // Without a viewer there is nothing to export.
    EXPECT_FALSE(MakePanel(GraphState::Cumulative)->GetChartImage().IsOk());
    // MakePanel stored the frame of the panel made inside the check above, so it can still be
    // closed here.
    frame->Destroy();
    Pump();

    GraphPanel* panel = MakePanel(GraphState::Bar);

    panel->SetValues({10, 20, 20, 30, 30, 30});
    // The range lines are recognised by the label "Start" among the chart's text shapes. Shapes of
    // other kinds give a null pointer and are passed over.
    const auto hasStart = [](chart::BaseChart& chart) {
        for (const chart::Shape& s : chart.Shapes()) {
            if (const auto* t = std::get_if<chart::TextShape>(&s); t && t->text == "Start") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(hasStart(*panel->GetViewer()->GetChart()));
    const wxImage image = panel->GetChartImage();
    ASSERT_TRUE(image.IsOk());
    EXPECT_EQ(image.GetWidth(), panel->GetViewer()->GetChart()->GetWidth());
    // The flag that leaves the lines out must be cleared again, or the next redraw of the viewer
    // would lack them too.
    EXPECT_FALSE(panel->GetData().exporting);
    EXPECT_TRUE(hasStart(*panel->GetViewer()->GetChart()));
    // No pure red (the start line) anywhere in the exported image.
    bool red = false;
    for (int y = 0; y < image.GetHeight() && !red; ++y) {
        for (int x = 0; x < image.GetWidth() && !red; ++x) {
            red = image.GetRed(x, y) == 255 && image.GetGreen(x, y) == 0 && image.GetBlue(x, y) == 0;
        }
    }
    EXPECT_FALSE(red);
    EXPECT_FALSE(kz::testing::SavePng(image, "graph_bar_export").empty());
}

TEST_F(GraphPanelTest, ClearShowsTheEmptyChartAndKeepsTheWidth)
{
    GraphPanel* panel = MakePanel(GraphState::Bar);
    panel->SetValues({10, 20, 30});
    // Checked first, because a range start that was 0 all along would make the check after Clear
    // meaningless.
    ASSERT_NE(panel->GetData().rangeStart, 0.0);
    const auto* before = panel->GetViewer()->GetChart().get();
    panel->Clear();
    // No events are pumped in between, so Clear has to replace the chart at once and not through a
    // queued redraw.
    EXPECT_NE(panel->GetViewer()->GetChart().get(), before);
    EXPECT_EQ(panel->GetData().rangeStart, 0.0);
    EXPECT_DOUBLE_EQ(panel->GetData().binWidth, 5.0);
    panel->SetData({}, {});
    EXPECT_EQ(panel->GetData().xParam, SelectGraphParam::AED);
    EXPECT_EQ(panel->GetData().yParam, SelectGraphParam::EllipseRatio);
}

TEST_F(GraphPanelTest, ScreenshotsOfEachChartEmptyAndFilled)
{
    struct Case {
        GraphState state;
        const char* name;
    };
    for (const Case c : {Case{GraphState::Bar, "bar"}, Case{GraphState::Cumulative, "cumulative"},
             Case{GraphState::Scatter, "scatter"}, Case{GraphState::Pie, "pie"}}) {
        SCOPED_TRACE(c.name);
        GraphPanel* panel = MakePanel(c.state, wxSize(900, 500));
        // Drawn before any data is set, so the first picture shows how each kind looks when empty.
        panel->Redraw();
        PumpFor(100ms);
        EXPECT_FALSE(kz::testing::SaveWindowPng(frame, std::string("graph_") + c.name + "_empty").empty());
        // Both kinds of data are set on every panel, whichever its chart uses, so the loop needs
        // no branch for the state. The two lists given to SetXY pair up by position and have ten
        // entries each.
        panel->SetValues({12, 14, 15, 15, 18, 21, 22, 22, 22, 25, 27, 31, 33, 38});
        panel->SetXY({12, 14, 15, 18, 21, 22, 25, 27, 31, 33}, {0.5, 0.62, 0.7, 0.55, 0.8, 0.9, 0.66, 0.75, 0.85, 0.6});
        PumpFor(100ms);
        EXPECT_FALSE(kz::testing::SaveWindowPng(frame, std::string("graph_") + c.name + "_filled").empty());
        frame->Destroy();
        Pump();
    }
}

} // namespace
} // namespace kz::ui
