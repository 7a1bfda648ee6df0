// The graph charts on the chart model, without a display: sizes and plot areas, scales, bar widths, the range
// lines of the bar plot, the running sums of the cumulative chart, the scatter box, the pie and the charts
// without data.
#include "kz/ui/graph_charts.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace kz::ui {
namespace {

using namespace kz::chart;

// The x title of the cumulative chart, and also of the bar and scatter plots while they have no
// data.
const std::string kSize = "Size(\u339B)";

// Copies out the shapes of one alternative of the Shape variant, in the chart's order, so a test
// can sort or filter them without touching the chart.
template <typename T> std::vector<T> Items(BaseChart& chart)
{
    std::vector<T> out;
    for (const Shape& s : chart.Shapes()) {
        if (const auto* item = std::get_if<T>(&s)) {
            out.push_back(*item);
        }
    }
    return out;
}

// Keeps duplicates, because the tests tell a text drawn once from one drawn twice, as with an axis
// title that is also a legend entry.
std::vector<std::string> Texts(BaseChart& chart)
{
    std::vector<std::string> out;
    for (const TextShape& t : Items<TextShape>(chart)) {
        out.push_back(t.text);
    }
    return out;
}

int CountOf(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// The bars stand on the plot's bottom; the legend's swatch does not.
std::vector<BoxShape> Bars(XYChart& chart)
{
    std::vector<BoxShape> out;
    for (const BoxShape& b : Items<BoxShape>(chart)) {
        // The chart must have a plot area here, as the pointer is used unchecked. The bottom edge
        // is computed in floating point, hence the tolerance.
        if (b.fill == 0xFF1A1E89 && b.h > 0 && std::abs(b.y + b.h - chart.GetPlotArea()->Bottom()) < 1e-6) {
            out.push_back(b);
        }
    }
    // Sorted from left to right so that index i matches the i-th key or centre in the tests.
    std::sort(out.begin(), out.end(), [](const BoxShape& a, const BoxShape& b) { return a.x < b.x; });
    return out;
}

// The lines of a colour and width (axes and grid lines have other widths).
std::vector<LineShape> LinesOf(BaseChart& chart, Argb color, double width)
{
    std::vector<LineShape> out;
    for (const LineShape& l : Items<LineShape>(chart)) {
        // The width is compared exactly: the tests look for 3 on the cumulative line, 4 on the
        // range lines and 2 on the scatter box.
        if (l.color == color && l.width == width) {
            out.push_back(l);
        }
    }
    return out;
}

// Bins 15, 25 and 35 of width 5 with counts 1, 3 and 2.
GraphData ThreeBins()
{
    // Fills the histogram by hand and leaves the value list empty, so a later Rebin would drop
    // these bins. The keys and width are those that 10, 20, 30 would give; only the counts differ.
    GraphData data;
    data.bins = {{15, 1}, {25, 3}, {35, 2}};
    data.binKeys = {15, 25, 35};
    data.binWidth = 5;
    return data;
}

// Goes through SetValues, so tests using it depend on the real binning as well as on the charts.
GraphData Values(std::vector<double> values)
{
    GraphData data;
    data.SetValues(std::move(values));
    return data;
}

// Sizes below 400 by 200 are raised to that minimum, and the plot area follows from the raised
// size: 1000 - 120 = 880 wide, 400 - 120 = 280 wide. The cumulative chart gives up 45 pixels of
// height, the other two 100.
TEST(GraphChartsTest, SizesAndPlotAreas)
{
    using Build = std::function<std::shared_ptr<XYChart>(GraphData&, int, int)>;
    struct Case {
        const char* what;
        Build build;
        // The size asked for, followed by the size the chart should end up with.
        int cw, ch;
        int w, h;
        PlotArea area;
    };
    // The wrappers give the three builders one signature. It takes the data by non-const reference
    // because BuildBarPlot writes its range back.
    const Build cumulative = [](GraphData& d, int w, int h) { return BuildCumulative(d, w, h); };
    const Build bar = [](GraphData& d, int w, int h) { return BuildBarPlot(d, w, h); };
    const Build scatter = [](GraphData& d, int w, int h) { return BuildScatterPlot(d, w, h); };
    const std::vector<Case> cases = {
        {"cumulative below the minimum", cumulative, 300, 150, 400, 200, {60, 5, 280, 155}},
        {"cumulative", cumulative, 1000, 500, 1000, 500, {60, 5, 880, 455}},
        {"bar", bar, 1000, 500, 1000, 500, {60, 60, 880, 400}},
        {"bar at the minimum", bar, 400, 200, 400, 200, {60, 60, 280, 100}},
        {"scatter", scatter, 1000, 500, 1000, 500, {60, 60, 880, 400}},
        {"scatter without a size", scatter, 0, 0, 400, 200, {60, 60, 280, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The loop variable is a fresh copy on each pass, so a range stored by the bar plot cannot
        // leak into the next case. Empty and filled data must give the same layout.
        for (GraphData data : {GraphData{}, ThreeBins()}) {
            const auto chart = c.build(data, c.cw, c.ch);
            EXPECT_EQ(chart->GetWidth(), c.w);
            EXPECT_EQ(chart->GetHeight(), c.h);
            const PlotArea* area = chart->GetPlotArea();
            ASSERT_NE(area, nullptr);
            EXPECT_EQ(area->left, c.area.left);
            EXPECT_EQ(area->top, c.area.top);
            EXPECT_EQ(area->width, c.area.width);
            EXPECT_EQ(area->height, c.area.height);
        }
    }
}

// The height of 150 is raised to 200 while the width of 300 stays. The expected numbers fit a
// centre at (width - 160) / 2 and half the height, with a radius of a fifth of the height: 70, 100
// and 40 here, 420, 250 and 100 for the large pie.
TEST(GraphChartsTest, PieGeometryTextsAndLabels)
{
    const auto pie = BuildPieChart(300, 150);
    EXPECT_EQ(pie->GetWidth(), 300);
    EXPECT_EQ(pie->GetHeight(), 200);
    const auto sectors = Items<SectorShape>(*pie);
    // Without this check the loop below would pass on a pie that has no sectors.
    ASSERT_FALSE(sectors.empty());
    for (const SectorShape& s : sectors) {
        EXPECT_DOUBLE_EQ(s.centre.x, 70);
        EXPECT_DOUBLE_EQ(s.centre.y, 100);
        EXPECT_DOUBLE_EQ(s.rx, 40);
        EXPECT_DOUBLE_EQ(s.depth, 10);
    }
    const auto texts = Texts(*pie);
    EXPECT_EQ(CountOf(texts, "\uC81C\uD488\uBCC4 \uD310\uB9E4 \uBE44\uC728"), 1);
    EXPECT_EQ(pie->FormatLabel(0), "\uC81C\uD488A\n25.0%");
    EXPECT_EQ(pie->FormatLabel(5), "\uAE30\uD0C0\n22.0%");
    // The drawn text has to be the very string that FormatLabel returns: name, line break,
    // percentage with one decimal.
    EXPECT_EQ(CountOf(texts, "\uC81C\uD488A\n25.0%"), 1);

    const auto large = BuildPieChart(1000, 500);
    for (const SectorShape& s : Items<SectorShape>(*large)) {
        EXPECT_DOUBLE_EQ(s.centre.x, 420);
        EXPECT_DOUBLE_EQ(s.centre.y, 250);
        EXPECT_DOUBLE_EQ(s.rx, 100);
    }
}

// The x scale runs a tenth of the key span past the outer keys: the span is 20, so 15 - 2 = 13 and
// 35 + 2 = 37. The count scale ends at 3 because 3.3 is truncated.
TEST(GraphChartsTest, CumulativeScalesBarsAndRunningSums)
{
    const GraphData data = ThreeBins();
    const auto chart = BuildCumulative(data, 1000, 500);
    EXPECT_DOUBLE_EQ(chart->XAxis()->GetMinValue(), 13);
    EXPECT_DOUBLE_EQ(chart->XAxis()->GetMaxValue(), 37);
    EXPECT_DOUBLE_EQ(chart->YAxis()->GetMinValue(), 0);
    EXPECT_DOUBLE_EQ(chart->YAxis()->GetMaxValue(), 3);

    // Bars at the keys, 146 pixels wide (880 / 24 * 5 * 0.8 = 146.67 truncated).
    const auto bars = Bars(*chart);
    ASSERT_EQ(bars.size(), 3u);
    const double keys[] = {15, 25, 35};
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_DOUBLE_EQ(bars[i].w, 146);
        EXPECT_NEAR(bars[i].x + bars[i].w / 2, chart->XAxis()->GetCoor(keys[i]), 1e-9);
    }

    // The running sums 1, 4, 6 half a bin right of the bars, on the right axis; the last one past the scale.
    const auto lines = LinesOf(*chart, 0xFFF1000A, 3);
    ASSERT_FALSE(lines.empty());
    // Taken from the first line of this colour and width, which has to be the data line.
    const auto& points = lines.front().points;
    ASSERT_EQ(points.size(), 3u);
    // Each key plus half the bin width of 5, so 15 becomes 17.5.
    const double xs[] = {17.5, 27.5, 37.5};
    const double sums[] = {1, 4, 6};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(points[i].x, chart->XAxis()->GetCoor(xs[i]), 1e-9);
        EXPECT_NEAR(points[i].y, chart->YAxis2()->GetCoor(sums[i]), 1e-9);
    }
    // 37.5 lies past the scale's end at 37, which puts the point near pixel 958 while the plot
    // ends at 940.
    EXPECT_GT(points[2].x, chart->GetPlotArea()->Right());

    const auto texts = Texts(*chart);
    EXPECT_EQ(CountOf(texts, kSize), 1);
    EXPECT_EQ(CountOf(texts, "Count"), 2); // axis title and legend
    EXPECT_EQ(CountOf(texts, "Cumulative"), 2);
}

// Here the bars stand at the middle of their bins, half a width below the key: 15 - 2.5 = 12.5.
// The scale pads those centres by 2 on both sides, giving 10.5 and 34.5.
TEST(GraphChartsTest, BarPlotPositionsScaleAndFirstRange)
{
    // Not const, since building the bar plot stores the first range in the data.
    GraphData data = ThreeBins();
    const auto chart = BuildBarPlot(data, 1000, 500);
    EXPECT_DOUBLE_EQ(chart->XAxis()->GetMinValue(), 10.5);
    EXPECT_DOUBLE_EQ(chart->XAxis()->GetMaxValue(), 34.5);
    // The chosen range matches the first two keys plus half a bin: 15 + 2.5 and 25 + 2.5.
    EXPECT_DOUBLE_EQ(data.rangeStart, 17.5);
    EXPECT_DOUBLE_EQ(data.rangeEnd, 27.5);

    const auto bars = Bars(*chart);
    ASSERT_EQ(bars.size(), 3u);
    const double centres[] = {12.5, 22.5, 32.5};
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_DOUBLE_EQ(bars[i].w, 146);
        EXPECT_NEAR(bars[i].x + bars[i].w / 2, chart->XAxis()->GetCoor(centres[i]), 1e-9);
    }

    for (const auto& [color, x] : {std::pair{0xFFFF0000u, 17.5}, std::pair{0xFF0000FFu, 27.5}}) {
        // The range line is vertical; its legend swatch is not.
        auto lines = LinesOf(*chart, color, 4);
        // Keeps vertical two-point lines. The size test comes first so that points[1] is read only
        // when it exists.
        std::erase_if(lines, [](const LineShape& l) { return l.points.size() != 2 || l.points[0].x != l.points[1].x; });
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].points.size(), 2u);
        EXPECT_DOUBLE_EQ(lines[0].width, 4);
        for (const Point& p : lines[0].points) {
            EXPECT_NEAR(p.x, chart->XAxis()->GetCoor(x), 1e-9);
        }
        // The line goes from count 0 up to 3, the top of the count scale, so it spans the plot's
        // full height.
        EXPECT_NEAR(lines[0].points[0].y, chart->YAxis()->GetCoor(0), 1e-9);
        EXPECT_NEAR(lines[0].points[1].y, chart->YAxis()->GetCoor(3), 1e-9);
    }
    const auto texts = Texts(*chart);
    for (const char* text : {"Bar Plot", "AED(\u339B)", "Start", "End"}) {
        EXPECT_EQ(CountOf(texts, text), 1) << text;
    }
}

// 9 gives 9.9 and is cut to 9, 10 gives exactly 11, and 1 gives 1.1 and is cut to 1.
TEST(GraphChartsTest, CountAxisTopIsTheLargestCountPlusTenPercentTruncated)
{
    for (const auto& [largest, top] : {std::pair{9, 9.0}, std::pair{10, 11.0}, std::pair{1, 1.0}}) {
        SCOPED_TRACE(largest);
        GraphData data = ThreeBins();
        // The keys stay the same, so binKeys and binWidth from ThreeBins still fit the new counts.
        data.bins = {{15, largest}, {25, largest}, {35, 1}};
        EXPECT_DOUBLE_EQ(BuildCumulative(data, 1000, 500)->YAxis()->GetMaxValue(), top);
        EXPECT_DOUBLE_EQ(BuildBarPlot(data, 1000, 500)->YAxis()->GetMaxValue(), top);
    }
}

TEST(GraphChartsTest, BarPlotRangeStaysUntilClearedOrDraggedToZero)
{
    GraphData data = Values({10, 20, 30});
    BuildBarPlot(data, 1000, 500);
    EXPECT_DOUBLE_EQ(data.rangeStart, 17.5);
    EXPECT_DOUBLE_EQ(data.rangeEnd, 27.5);

    // 90 changes the width from 5 to 80 / 4 = 20 and moves the keys, yet the range already stored
    // must survive.
    data.AddValue(90);
    BuildBarPlot(data, 1000, 500);
    EXPECT_DOUBLE_EQ(data.rangeStart, 17.5);
    EXPECT_DOUBLE_EQ(data.rangeEnd, 27.5);

    // Clear sets the range to 0, which makes the next build choose again. The new width is 200 / 4
    // = 50 with keys 150, 250 and 350, so the range becomes 175 to 275.
    data.Clear();
    data.SetValues({100, 200, 300});
    BuildBarPlot(data, 1000, 500);
    EXPECT_DOUBLE_EQ(data.rangeStart, 175);
    EXPECT_DOUBLE_EQ(data.rangeEnd, 275);

    // A start of 0 alone counts as no range: the end of 280 is thrown away too and both are chosen
    // anew.
    data.rangeStart = 0.0; // a start line dragged to exactly 0
    data.rangeEnd = 280;
    BuildBarPlot(data, 1000, 500);
    EXPECT_DOUBLE_EQ(data.rangeStart, 175);
    EXPECT_DOUBLE_EQ(data.rangeEnd, 275);
}

TEST(GraphChartsTest, ExportingLeavesOutRangeLinesAndBox)
{
    GraphData data = ThreeBins();
    data.SetXY({1, 2, 3}, {4, 5, 6});
    data.outline = {1.5, 2.5, 4.5, 5.5};
    // Has to follow SetXY, which resets this flag.
    data.outlineValid = true;

    data.exporting = true;
    const auto bar = BuildBarPlot(data, 1000, 500);
    const auto scatter = BuildScatterPlot(data, 1000, 500);
    EXPECT_EQ(CountOf(Texts(*bar), "Start"), 0);
    EXPECT_EQ(CountOf(Texts(*bar), "End"), 0);
    EXPECT_TRUE(LinesOf(*bar, 0xFFFF0000, 4).empty());
    EXPECT_TRUE(LinesOf(*bar, 0xFF0000FF, 4).empty());
    EXPECT_TRUE(LinesOf(*scatter, 0xFF000000, 2).empty());

    // The same data is built again with only the flag changed, so the lines that now appear were
    // held back by exporting alone.
    data.exporting = false;
    const auto shownBar = BuildBarPlot(data, 1000, 500);
    const auto shownScatter = BuildScatterPlot(data, 1000, 500);
    EXPECT_EQ(CountOf(Texts(*shownBar), "Start"), 1);
    EXPECT_EQ(CountOf(Texts(*shownBar), "End"), 1);
    const auto box = LinesOf(*shownScatter, 0xFF000000, 2);
    ASSERT_EQ(box.size(), 1u);
    // Four corners plus the first one again, which closes the box. The second outline number is an
    // x limit and the fourth a y limit, as the next two checks show.
    ASSERT_EQ(box[0].points.size(), 5u);
    EXPECT_NEAR(box[0].points[1].x, shownScatter->XAxis()->GetCoor(2.5), 1e-9);
    EXPECT_NEAR(box[0].points[2].y, shownScatter->YAxis()->GetCoor(5.5), 1e-9);
    EXPECT_DOUBLE_EQ(box[0].points[0].x, box[0].points[4].x);
    EXPECT_DOUBLE_EQ(box[0].points[0].y, box[0].points[4].y);
    // The box has no name and so no legend entry.
    EXPECT_EQ(CountOf(Texts(*shownScatter), ""), 0);
}

TEST(GraphChartsTest, ChartsWithoutDataShowTitlesOnly)
{
    GraphData data;
    // Parameters that differ from the expected titles: without data, the scatter plot must show
    // its fixed titles and not these two.
    data.xParam = SelectGraphParam::Area;
    data.yParam = SelectGraphParam::Solidity;
    struct Case {
        const char* what;
        std::shared_ptr<XYChart> chart;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"cumulative", BuildCumulative(data, 600, 300), {kSize, "Count", "Cumulative"}},
        {"bar", BuildBarPlot(data, 600, 300), {"Bar Plot", kSize, "Count"}},
        {"scatter", BuildScatterPlot(data, 600, 300), {"Scatter Plot", kSize, "Ellipse Ratio"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto texts = Texts(*c.chart);
        // Both lists are sorted because drawing order does not matter here. Comparing whole lists
        // also fails on an extra text, such as a legend entry.
        std::sort(texts.begin(), texts.end());
        auto expected = c.texts;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(texts, expected);
        EXPECT_TRUE(Bars(*c.chart).empty());
        EXPECT_TRUE(Items<MarkerShape>(*c.chart).empty());
    }
    // The range must stay unset, or the first real data would not get a range of its own.
    EXPECT_EQ(data.rangeStart, 0.0);
}

// Each axis is padded by a tenth of its span: 10 to 30 becomes 8 to 32, and 1 to 3 becomes 0.8 to
// 3.2.
TEST(GraphChartsTest, ScatterPaddedScalesAndChosenTitles)
{
    GraphData data;
    data.SetXY({10, 20, 30}, {1, 2, 3});
    data.xParam = SelectGraphParam::Area;
    data.yParam = SelectGraphParam::Solidity;
    const auto chart = BuildScatterPlot(data, 1000, 500);
    // Default rounding: the scale holds at least the padded range.
    EXPECT_LE(chart->XAxis()->GetMinValue(), 8);
    EXPECT_GE(chart->XAxis()->GetMaxValue(), 32);
    EXPECT_LE(chart->YAxis()->GetMinValue(), 0.8);
    EXPECT_GE(chart->YAxis()->GetMaxValue(), 3.2);
    // At least three, because the legend may draw a marker of its own.
    EXPECT_GE(Items<MarkerShape>(*chart).size(), 3u);
    const auto texts = Texts(*chart);
    for (const char* text : {"Scatter Plot", "Area(\u339B\u00B2)", "Solidity", "Particle"}) {
        EXPECT_EQ(CountOf(texts, text), 1) << text;
    }
}

// A single value has no spread, so the width is 0 and its bin gets key 0, whatever the value was.
// The scale must then be widened around 0, and the bar takes 880 * 0.8 = 704 pixels.
TEST(GraphChartsTest, OneBinGetsAWidenedScaleAndEightyPercentOfThePlot)
{
    GraphData data = Values({100});
    ASSERT_EQ(data.binWidth, 0.0);
    for (const auto& chart : {BuildCumulative(data, 1000, 500), BuildBarPlot(data, 1000, 500)}) {
        const Axis* x = chart->XAxis();
        EXPECT_LT(x->GetMinValue(), 0.0);
        EXPECT_GT(x->GetMaxValue(), 0.0);
        const auto bars = Bars(*chart);
        ASSERT_EQ(bars.size(), 1u);
        EXPECT_DOUBLE_EQ(bars[0].w, 704);
        EXPECT_NEAR(bars[0].x + bars[0].w / 2, x->GetCoor(0.0), 1e-9);
        for (const LineShape& l : Items<LineShape>(*chart)) {
            for (const Point& p : l.points) {
                // A scale or bar width worked out from a zero span could divide by zero, which
                // would show up here as an infinite or NaN coordinate.
                EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
            }
        }
    }
}

} // namespace
} // namespace kz::ui
