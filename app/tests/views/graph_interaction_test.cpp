// The mouse on the bar and scatter plots of a graph panel with a particle table and a patch list attached:
// the grab zone of the range lines, drags that clamp and never cross, the release listing the range, capture
// loss, the parameter window (one at a time, placed beside the panel, recomputing on close, open while the
// panel goes), the box selection over particles not yet recorded (ids 0), leaving during a box drag, a real
// drag through the X server, and screenshots mid-drag, of the outlined box and of the placed window.
#include "kz/testing/gui.h"
#include "kz/testing/test_env.h"
#include "kz/testing/wx_gui.h"
#include "kz/ui/check_frame.h"
#include "kz/ui/graph_panel.h"
#include "kz/ui/patch_list_panel.h"
#include "kz/ui/table_panel.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/grid.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;
using Particles = std::vector<std::shared_ptr<Particle>>;

// Plays mouse events on a GraphPanel's viewer and compares the range, the outline and the two
// attached lists with results worked out separately from the records. Build must run first: it
// creates the window, hands the same records to table and panel, and plots them, and the other
// helpers dereference what it made. LineX, MidY and At turn axis values into viewer pixels, Where
// gives the expected particles, and Listed reads the patch list back. Particles are compared as
// shared pointers, so a match means the same objects in the same order. One test moves the real
// pointer instead of sending events.
std::shared_ptr<Particle> MakeParticle(double aed, double ratio = 0.5, double area = 0.0)
{
    auto p = std::make_shared<Particle>();
    p->AED = aed;
    p->ELR = ratio;
    p->area = area;
    p->patch = std::make_shared<ImagePatch>();
    p->patch->rect = cv::Rect(0, 0, 12, 12);
    p->patch->image = cv::Mat(12, 12, CV_8UC1, cv::Scalar(80));
    return p;
}

// Both ends are included, and the input order is kept so that the result can be compared directly
// with what the panels show. The member pointer selects the field to test, AED by default.
Particles Where(const Particles& all, double lo, double hi, double Particle::*f = &Particle::AED)
{
    Particles in;
    for (const auto& p : all) {
        if (lo <= (*p).*f && (*p).*f <= hi) {
            in.push_back(p);
        }
    }
    return in;
}

Particles Listed(const PatchListPanel* list)
{
    Particles shown;
    for (const auto& e : list->GetEntries()) {
        shown.push_back(e.particle);
    }
    return shown;
}

class GraphInteractionTest : public kz::testing::GuiTest {
protected:
    ~GraphInteractionTest() override { CloseAllWindows(); }

    // A panel of the state beside a table and a patch list, showing the records (AED in the bar plot, AED
    // against ellipse ratio in the scatter plot).
    void Build(GraphState state, Particles all, bool attach = true)
    {
        records = std::move(all);
        frame = new wxFrame(nullptr, wxID_ANY, "graph", wxPoint(0, 0), wxSize(1300, 520));
        auto* sizer = new wxBoxSizer(wxHORIZONTAL);
        panel = new GraphPanel(frame);
        panel->Init(state);
        table = new TablePanel(frame);
        table->Init(400);
        list = new PatchListPanel(frame, 0);
        sizer->Add(panel, 3, wxEXPAND);
        sizer->Add(table, 2, wxEXPAND);
        sizer->Add(list, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        Pump();
        // Without attaching, the table and the list still exist and hold their place in the
        // layout, so a test can show that they stay empty.
        if (attach) {
            panel->SetTablePanel(table);
            panel->SetPatchListPanel(list);
        }
        table->SetData({}, records);
        panel->SetData({}, records);
        std::vector<double> xs, ys;
        // Values are pushed in record order, so entry i of xs and ys belongs to records[i]. The
        // bar plot uses xs alone.
        for (const auto& p : records) {
            xs.push_back(p->AED);
            ys.push_back(p->ELR);
        }
        if (state == GraphState::Bar) {
            panel->SetValues(xs);
        } else {
            panel->SetXY(xs, ys);
        }
        PumpFor(50ms);
    }

    chart::ChartViewer* Viewer() const { return panel->GetViewer(); }
    // Fetched from the viewer on each call and not stored, so the helpers work on the chart it
    // holds at that moment.
    chart::XYChart* Chart() const { return dynamic_cast<chart::XYChart*>(Viewer()->GetChart().get()); }
    const chart::PlotArea& Area() const { return *Chart()->GetPlotArea(); }
    // Rounds to the nearest pixel, as mouse events take whole numbers: a line drawn at 120.6 is
    // pressed at 121, up to half a pixel from its true place.
    int LineX(double v) const { return static_cast<int>(std::lround(Chart()->XAxis()->GetCoor(v))); }
    int MidY() const { return Area().top + Area().height / 2; }
    double Start() const { return panel->GetData().rangeStart; }
    double End() const { return panel->GetData().rangeEnd; }

    // Goes through the midpoint, so the panel sees two motions before the release. Either end may
    // lie outside the plot area, which the clamping tests rely on.
    void Drag(int fromX, int toX)
    {
        Mouse(Viewer(), wxEVT_LEFT_DOWN, {fromX, MidY()});
        Mouse(Viewer(), wxEVT_MOTION, {(fromX + toX) / 2, MidY()}, true);
        Mouse(Viewer(), wxEVT_MOTION, {toX, MidY()}, true);
        Mouse(Viewer(), wxEVT_LEFT_UP, {toX, MidY()});
    }

    std::vector<CheckFrame*> ParamWindows() const
    {
        std::vector<CheckFrame*> found;
        for (wxWindow* w : wxTopLevelWindows) {
            // A closed top-level window stays in wxTopLevelWindows until the event loop deletes
            // it, so those already marked for deletion are left out.
            if (auto* c = dynamic_cast<CheckFrame*>(w); c && !c->IsBeingDeleted()) {
                found.push_back(c);
            }
        }
        return found;
    }

    // With 40 records, AED rises from 1.0 to 98.5 in steps of 2.5, the ratio cycles through 0.1 to
    // 0.9, and the area falls from 100 to 61. As the area runs against AED, charting the wrong
    // field gives different values.
    Particles Spread(int n = 40) const
    {
        Particles all;
        for (int i = 0; i < n; ++i) {
            all.push_back(MakeParticle(1.0 + i * 2.5, 0.1 + (i % 9) * 0.1, 100.0 - i));
        }
        return all;
    }

    Particles records;
    wxFrame* frame = nullptr;
    GraphPanel* panel = nullptr;
    TablePanel* table = nullptr;
    PatchListPanel* list = nullptr;
};

TEST_F(GraphInteractionTest, TheGrabZoneCentresOnTheDrawnLine)
{
    Build(GraphState::Bar, Spread());
    const double start = Start();
    ASSERT_LT(start, End());
    // The line's pixel as drawn, and the outermost pixels within 20 of it.
    const double line = Chart()->XAxis()->GetCoor(start);
    // A gap above 60 pixels keeps the end line's own zone away from the pixels tested just right
    // of the start line.
    ASSERT_GT(LineX(End()) - line, 60) << "the lines lie apart";
    // Rounding inwards keeps both pixels within the 20. For a line at 100.4, left is 81 and right
    // is 120; one step further, 80 and 121 lie 20.4 and 20.6 away and must miss.
    const int left = static_cast<int>(std::ceil(line - 20.0));
    const int right = static_cast<int>(std::floor(line + 20.0));
    struct Case {
        int x;
        // The expected GetDragging value: 0 for no line, 1 for the start line; the end line
        // reports 2.
        int dragging;
    };
    for (const Case c : {Case{LineX(start), 1}, Case{left, 1}, Case{right, 1}, Case{left - 1, 0}, Case{right + 1, 0}}) {
        SCOPED_TRACE(c.x - line);
        Mouse(Viewer(), wxEVT_LEFT_DOWN, {c.x, MidY()});
        EXPECT_EQ(panel->GetDragging(), c.dragging);
        // The mouse is captured only when a line was grabbed, so a missed press must leave the
        // viewer without capture.
        EXPECT_EQ(Viewer()->HasCapture(), c.dragging != 0);
        Mouse(Viewer(), wxEVT_LEFT_UP, {c.x, MidY()});
        EXPECT_EQ(panel->GetDragging(), 0);
        EXPECT_FALSE(Viewer()->HasCapture());
        EXPECT_EQ(Start(), start) << "a press and release without motion moves nothing";
    }
    // The cursor over a line inside the plot area only.
    Mouse(Viewer(), wxEVT_MOTION, {right, MidY()});
    EXPECT_EQ(panel->GetCursorKind(), wxCURSOR_SIZEWE);
    Mouse(Viewer(), wxEVT_MOTION, {right + 1, MidY()});
    EXPECT_EQ(panel->GetCursorKind(), wxCURSOR_ARROW);
    Mouse(Viewer(), wxEVT_MOTION, {left, MidY()});
    EXPECT_EQ(panel->GetCursorKind(), wxCURSOR_SIZEWE);
    // This x lies within the zone, so only the height can turn the cursor back to an arrow.
    Mouse(Viewer(), wxEVT_MOTION, {left, Area().top - 2});
    EXPECT_EQ(panel->GetCursorKind(), wxCURSOR_ARROW) << "above the plot area";
}

TEST_F(GraphInteractionTest, DraggedLinesStayInsideTheAxisAndNeverCross)
{
    Build(GraphState::Bar, Spread());
    // Read before any drag, as these are the values that the lines must come to rest on at the
    // end.
    const double min = Chart()->XAxis()->GetMinValue();
    const double max = Chart()->XAxis()->GetMaxValue();

    // The start line pushed past the end line stops on it.
    Drag(LineX(Start()), LineX(End()) + 80);
    // Exact equality holds because the start takes the end's own value, not one converted back
    // from the pointer's pixel.
    EXPECT_EQ(Start(), End());
    const double meet = End();
    // Both lines at one place: the press takes the start line, which moves back left.
    Drag(LineX(meet), LineX(min) + 30);
    EXPECT_LT(Start(), meet);
    // If the press had taken the end line instead, the leftward drag would have been stopped by
    // the start line and nothing would have moved.
    EXPECT_EQ(End(), meet);
    // The end line pulled below the start line stops on it.
    Drag(LineX(End()), LineX(Start()) - 50);
    EXPECT_EQ(End(), Start());
    // Beyond the plot area: the axis's ends.
    Drag(LineX(Start()), Area().left - 300);
    // The pointer is 300 pixels outside the plot, yet the range ends exactly on the axis limit.
    EXPECT_EQ(Start(), min);
    Drag(LineX(End()), Area().Right() + 300);
    EXPECT_EQ(End(), max);
    const auto& chart = *Chart();
    EXPECT_EQ(chart.GetPlotArea()->left, Area().left);
}

TEST_F(GraphInteractionTest, AReleaseListsTheRecordsOfTheClosedRange)
{
    Build(GraphState::Bar, Spread());
    // Seeds both views with a row each, so the comparisons below fail if a release adds to the old
    // content instead of replacing it.
    table->AppendRows({records[0]});
    list->AddParticles({records[1]}, false);
    Drag(LineX(Start()), LineX(Start()) + 37);
    const double a = Start();
    const double b = End();
    const Particles in = Where(records, a, b);
    ASSERT_FALSE(in.empty());
    // The range must leave some records out, otherwise listing everything would pass as well.
    ASSERT_LT(in.size(), records.size());
    EXPECT_EQ(table->GetShown(), in);
    EXPECT_EQ(Listed(list), in);

    // Records on both ends are in, those just outside are not: the same range listed again by a press and
    // release on the start line.
    Particles edges = {MakeParticle(std::nextafter(a, -1e9)), MakeParticle(a), MakeParticle((a + b) / 2),
        MakeParticle(b), MakeParticle(std::nextafter(b, 1e9))};
    // Only the records are replaced. The range from a to b has to survive, which the press on
    // LineX(a) confirms by grabbing the start line again.
    panel->SetData({}, edges);
    EXPECT_EQ(table->GetGrid()->GetNumberRows(), 0) << "new data clears the table";
    EXPECT_TRUE(list->GetEntries().empty()) << "and the patch list";
    table->SetData({}, edges);
    Mouse(Viewer(), wxEVT_LEFT_DOWN, {LineX(a), MidY()});
    ASSERT_EQ(panel->GetDragging(), 1);
    Mouse(Viewer(), wxEVT_LEFT_UP, {LineX(a), MidY()});
    // std::nextafter gives the closest representable double, so the first and last records miss
    // the range by the smallest possible step and only the middle three remain.
    const Particles expected = {edges[1], edges[2], edges[3]};
    EXPECT_EQ(table->GetShown(), expected);
    EXPECT_EQ(Listed(list), expected);
}

TEST_F(GraphInteractionTest, APressAwayFromTheLinesOrAReleaseWithNothingAttachedListsNothing)
{
    Build(GraphState::Bar, Spread(), false);
    const double start = Start();
    // Far from both lines: no drag, and the release does nothing.
    const int far = (LineX(Start()) + LineX(End())) / 2;
    // The midpoint between the lines is meant to be outside both grab zones, so the press grabs
    // nothing and the motion that follows must leave the range alone.
    Drag(far, far + 40);
    EXPECT_EQ(Start(), start);
    EXPECT_TRUE(table->GetShown().empty());
    EXPECT_TRUE(list->GetEntries().empty());
    // A drag with nothing attached moves the line; its release lists nowhere.
    Drag(LineX(start), LineX(start) + 30);
    EXPECT_GT(Start(), start);
    // The drag has to end properly even though there is no table or list to fill.
    EXPECT_EQ(panel->GetDragging(), 0);
    EXPECT_TRUE(table->GetShown().empty());
    EXPECT_TRUE(list->GetEntries().empty());
    EXPECT_EQ(panel->GetCursorKind(), wxCURSOR_SIZEWE) << "the pointer rests on the line it dropped";
}

TEST_F(GraphInteractionTest, CaptureLossEndsADragWhereTheLineIs)
{
    Build(GraphState::Bar, Spread());
    const int line = LineX(Start());
    Mouse(Viewer(), wxEVT_LEFT_DOWN, {line, MidY()});
    Mouse(Viewer(), wxEVT_MOTION, {line + 25, MidY()}, true);
    const double moved = Start();
    ASSERT_GT(moved, records[0]->AED);
    // Gives up a capture still held before the loss is reported, so that the viewer's state agrees
    // with the event it receives.
    if (Viewer()->HasCapture()) {
        Viewer()->ReleaseMouse();
    }
    CaptureLost(Viewer());
    EXPECT_EQ(panel->GetDragging(), 0);
    // The drag is over, so neither this motion nor the release below may act on the line, although
    // the table and the list are attached.
    Mouse(Viewer(), wxEVT_MOTION, {line + 60, MidY()}, true);
    EXPECT_EQ(Start(), moved);
    Mouse(Viewer(), wxEVT_LEFT_UP, {line + 60, MidY()});
    EXPECT_TRUE(table->GetShown().empty()) << "nothing listed";
}

TEST_F(GraphInteractionTest, MidDragScreenshot)
{
    Build(GraphState::Bar, Spread());
    const int line = LineX(End());
    Mouse(Viewer(), wxEVT_LEFT_DOWN, {line, MidY()});
    Mouse(Viewer(), wxEVT_MOTION, {line + 70, MidY()}, true);
    PumpFor(100ms);
    EXPECT_EQ(panel->GetDragging(), 2);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "graph_bar_mid_drag").empty());
    // Ends the drag after the picture, so the window is not torn down in the middle of one.
    Mouse(Viewer(), wxEVT_LEFT_UP, {line + 70, MidY()});
}

TEST_F(GraphInteractionTest, ADoubleClickOpensOneParameterWindowWhoseChoiceIsCharted)
{
    Build(GraphState::Bar, Spread());
    Mouse(Viewer(), wxEVT_LEFT_DCLICK, {Area().left + 50, MidY()});
    // In the bar plot a double click inside the plot area opens the window; in the scatter plot
    // the same place opens nothing.
    ASSERT_EQ(ParamWindows().size(), 1u);
    CheckFrame* window = ParamWindows()[0];
    EXPECT_EQ(panel->GetParamWindow(), window);
    EXPECT_EQ(window->GetParent(), panel);
    EXPECT_TRUE(window->HasFlag(wxSTAY_ON_TOP));
    EXPECT_TRUE(window->GetButtons().at(SelectGraphParam::AED)->GetValue());
    // Centred on the panel, then 600 to the right and 10 down.
    const wxRect parent = panel->GetScreenRect();
    const wxSize size = window->GetSize();
    // Worked out from the panel's rectangle on the screen, because a top-level window's position
    // is in screen coordinates. A panel at x 0, 650 wide, with a window 300 wide gives 175, so the
    // window should be at 775.
    const wxPoint centred(parent.x + (parent.width - size.x) / 2, parent.y + (parent.height - size.y) / 2);
    const wxPoint at = window->GetPosition();
    // Two pixels of tolerance cover the rounding when the sizes are halved.
    EXPECT_NEAR(at.x, centred.x + 600, 2);
    EXPECT_NEAR(at.y, centred.y + 10, 2);

    Mouse(Viewer(), wxEVT_LEFT_DCLICK, {Area().left + 80, MidY()});
    EXPECT_EQ(ParamWindows().size(), 1u) << "no second window";
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveScreenshot("graph_param_window_placed").empty());

    window->GetButtons().at(SelectGraphParam::Area)->SetValue(true);
    Click(window->GetOkButton());
    // Waits for the panel to let go of its pointer; the window itself is looked for only after
    // another short pump.
    ASSERT_TRUE(PumpUntil([&] { return panel->GetParamWindow() == nullptr; }, 5s));
    EXPECT_EQ(panel->GetData().xParam, SelectGraphParam::Area);
    std::vector<double> areas;
    for (const auto& p : records) {
        areas.push_back(p->area);
    }
    // The chart takes the new field from the stored records, in their order: 100, 99 and so on
    // down to 61.
    EXPECT_EQ(panel->GetData().values, areas);
    PumpFor(50ms);
    EXPECT_TRUE(ParamWindows().empty());
    // Another one may open now.
    Mouse(Viewer(), wxEVT_LEFT_DCLICK, {Area().left + 50, MidY()});
    EXPECT_EQ(ParamWindows().size(), 1u);
}

TEST_F(GraphInteractionTest, DestroyedWithItsParameterWindowOpen)
{
    Build(GraphState::Bar, Spread());
    Mouse(Viewer(), wxEVT_LEFT_DCLICK, {Area().left + 50, MidY()});
    ASSERT_NE(panel->GetParamWindow(), nullptr);
    // Starts capturing before the destruction, so any "GraphPanel:" message logged while the panel
    // and its window go is counted.
    kz::testing::LogCapture log;
    frame->Destroy();
    Pump();
    PumpFor(50ms);
    // The frame took its children with it, so panel, table and list also point to deleted windows
    // from here on and must not be used.
    frame = nullptr;
    EXPECT_TRUE(ParamWindows().empty());
    EXPECT_EQ(log.CountContaining("GraphPanel:"), 0);
}

TEST_F(GraphInteractionTest, ScatterDoubleClicksChooseTheAxisByPlace)
{
    Particles all = Spread(30);
    Build(GraphState::Scatter, all);
    const auto& a = Area();
    const int h = Chart()->GetHeight();
    struct Case {
        const char* where;
        wxPoint at;
        int opens; // 0 none, 1 x, 2 y
    };
    // All points are computed before the loop, from the layout of the first chart, since a choice
    // made in the loop changes what is charted. The x axis answers strictly below the plot's
    // bottom edge and above the chart's foot, the y axis left of the plot; the corner below and to
    // the left belongs to neither.
    const Case cases[] = {
        {"below the plot, left of its left edge", {a.left - 10, a.Bottom() + 20}, 0},
        {"above the plot", {a.left + 40, a.top - 5}, 0},
        {"inside the plot", {a.left + 40, a.top + 40}, 0},
        {"below the plot", {a.left + 40, a.Bottom() + 20}, 1},
        {"left of the plot", {a.left / 2, a.top + 40}, 2},
        {"on the bottom edge line", {a.left + 40, a.Bottom()}, 0},
        {"at the chart's foot", {a.left + 40, h}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Mouse(Viewer(), wxEVT_LEFT_DCLICK, c.at);
        const auto windows = ParamWindows();
        ASSERT_EQ(windows.size(), c.opens ? 1u : 0u);
        if (!c.opens) {
            continue;
        }
        // Each axis is opened once, so it still shows the parameter it started with: AED for x,
        // ellipse ratio for y.
        const SelectGraphParam current = c.opens == 1 ? SelectGraphParam::AED : SelectGraphParam::EllipseRatio;
        EXPECT_TRUE(windows[0]->GetButtons().at(current)->GetValue());
        const wxRect parent = panel->GetScreenRect();
        const wxSize size = windows[0]->GetSize();
        // The scatter plot places the window 600 pixels to the left of centre, where the bar plot
        // goes to the right.
        EXPECT_NEAR(windows[0]->GetPosition().x, parent.x + (parent.width - size.x) / 2 - 600, 2);
        windows[0]->GetButtons().at(SelectGraphParam::Area)->SetValue(true);
        Click(windows[0]->GetOkButton());
        ASSERT_TRUE(PumpUntil([&] { return panel->GetParamWindow() == nullptr; }, 5s));
    }
    // Both axes now chart the area, from the records in order.
    std::vector<double> areas;
    for (const auto& p : all) {
        areas.push_back(p->area);
    }
    // Both axes hold the 30 areas, 100 down to 71. A choice applied to the wrong axis would leave
    // one of them with its old values.
    EXPECT_EQ(panel->GetData().xs, areas);
    EXPECT_EQ(panel->GetData().ys, areas);
}

// Adds a box drag and a conversion from data values to pixels for the scatter plot. At reads the
// current axes, so Build has to come first, and as pixel rows count downwards, a larger y value
// gives a smaller pixel y.
class BoxSelectionTest : public GraphInteractionTest {
protected:
    // A zoom drag of the viewer from one chart pixel to another.
    void Box(wxPoint from, wxPoint to)
    {
        Mouse(Viewer(), wxEVT_LEFT_DOWN, from);
        Mouse(Viewer(), wxEVT_MOTION, (from + to) / 2, true);
        Mouse(Viewer(), wxEVT_MOTION, to, true);
        Mouse(Viewer(), wxEVT_LEFT_UP, to);
    }
    wxPoint At(double x, double y) const
    {
        return {static_cast<int>(std::lround(Chart()->XAxis()->GetCoor(x))),
                static_cast<int>(std::lround(Chart()->YAxis()->GetCoor(y)))};
    }
};

TEST_F(BoxSelectionTest, ABoxListsTheParticlesInsideByPositionAndStaysOutlined)
{
    // Live particles: every id is 0.
    Particles all;
    // A grid of ten columns and six rows: AED 2, 5 and so on to 29, ratio 0.1, 0.25, 0.4, 0.55,
    // 0.7 and 0.85. Particle 27 is in column 7 and row 2, at 23 and 0.4.
    for (int i = 0; i < 60; ++i) {
        all.push_back(MakeParticle(2.0 + (i % 10) * 3.0, 0.1 + (i / 10) * 0.15));
    }
    Build(GraphState::Scatter, all);
    Box(At(6.5, 0.78), At(21.5, 0.32));
    const auto& data = panel->GetData();
    ASSERT_TRUE(data.outlineValid);
    // The box's edges fall between grid lines, 6.5 between 5 and 8 and 21.5 between 20 and 23, so
    // rounding to pixels cannot change which particles are inside.
    EXPECT_LT(data.outline.x0, 8.0);
    EXPECT_GT(data.outline.x0, 5.0);
    EXPECT_GT(data.outline.x1, 20.0);
    EXPECT_LT(data.outline.x1, 23.0);
    EXPECT_GT(data.outline.y1, 0.7);
    EXPECT_LT(data.outline.y0, 0.4);
    // The expected set comes from the outline the panel reports, in record order. The count below
    // ties it to the grid, so a wrong outline cannot simply confirm itself: columns 8, 11, 14, 17
    // and 20 by rows 0.4, 0.55 and 0.7 make 15.
    const Particles in = [&] {
        Particles p;
        for (const auto& r : all) {
            if (data.outline.x0 <= r->AED && r->AED <= data.outline.x1 && data.outline.y0 <= r->ELR &&
                r->ELR <= data.outline.y1) {
                p.push_back(r);
            }
        }
        return p;
    }();
    EXPECT_EQ(in.size(), 5u * 3u) << "x 8..20, y 0.4..0.7";
    EXPECT_EQ(table->GetShown(), in);
    EXPECT_EQ(Listed(list), in);
    // The viewport is back to the whole chart, and the reset selected nothing again.
    EXPECT_EQ(Viewer()->GetViewPortLeft(), 0.0);
    EXPECT_EQ(Viewer()->GetViewPortTop(), 0.0);
    EXPECT_EQ(Viewer()->GetViewPortWidth(), 1.0);
    EXPECT_EQ(Viewer()->GetViewPortHeight(), 1.0);
    // Another selection over the whole chart would have moved this edge beyond the last column at
    // 29.
    EXPECT_LT(data.outline.x1, 23.0);
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "graph_scatter_box").empty());

    // A box over no point: the patch list is emptied, the table gets no rows, the box is still outlined.
    Box(At(3.0, 0.95), At(4.0, 0.92));
    // The box spans 3 to 4, between the columns at 2 and 5, and lies above the top row at 0.85, so
    // it holds no particle.
    EXPECT_TRUE(data.outlineValid);
    EXPECT_TRUE(table->GetShown().empty());
    EXPECT_TRUE(list->GetEntries().empty());
}

TEST_F(BoxSelectionTest, LeavingTheViewerEndsABoxDragWithoutASelection)
{
    Build(GraphState::Scatter, Spread(30));
    const auto& a = Area();
    Mouse(Viewer(), wxEVT_LEFT_DOWN, {a.left + 20, a.top + 20});
    Mouse(Viewer(), wxEVT_MOTION, {a.left + 120, a.top + 120}, true);
    ASSERT_TRUE(Viewer()->IsMouseDragging());
    Mouse(Viewer(), wxEVT_LEAVE_WINDOW, {a.Right() + 400, a.top + 120});
    EXPECT_FALSE(Viewer()->IsMouseDragging());
    // Leaving cancels the drag only; the viewer must still be set to zoom in both directions for
    // the next box.
    EXPECT_EQ(Viewer()->GetMouseUsage(), chart::kMouseUsageZoomIn);
    EXPECT_EQ(Viewer()->GetZoomDirection(), chart::kDirectionHorizontalVertical);
    // The button comes up after the drag was cancelled, and this late release must not complete
    // the box.
    Mouse(Viewer(), wxEVT_LEFT_UP, {a.left + 120, a.top + 120});
    EXPECT_FALSE(panel->GetData().outlineValid);
    EXPECT_TRUE(table->GetShown().empty());
}

TEST_F(GraphInteractionTest, ARealDragMovesTheStartLine)
{
    Build(GraphState::Bar, Spread());
    PumpFor(200ms);
    const double start = Start();
    // The simulator moves the real pointer, which needs screen coordinates, while LineX and MidY
    // give positions inside the viewer.
    const wxPoint from = Viewer()->ClientToScreen(wxPoint(LineX(start), MidY()));
    wxUIActionSimulator input;
    ASSERT_TRUE(input.MouseMove(from));
    PumpFor(100ms);
    ASSERT_TRUE(input.MouseDown());
    PumpFor(100ms);
    // Twelve steps of 5 pixels, with pumping after each, so the motion arrives as a series of
    // events while the button is down.
    for (int dx = 5; dx <= 60; dx += 5) {
        ASSERT_TRUE(input.MouseMove(from + wxPoint(dx, 0)));
        PumpFor(20ms);
    }
    ASSERT_TRUE(input.MouseUp());
    PumpFor(200ms);
    EXPECT_EQ(panel->GetDragging(), 0);
    EXPECT_GT(Start(), start);
    // Three pixels of tolerance allow for rounding between pixels and axis values on the way there
    // and back.
    EXPECT_NEAR(LineX(Start()), LineX(start) + 60, 3);
    // The expected rows are taken from the range the drag really reached, so the tolerance above
    // does not affect this check.
    EXPECT_EQ(table->GetShown(), Where(records, Start(), End()));
}

} // namespace
} // namespace kz::ui
