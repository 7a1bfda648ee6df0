/*
 * Checks charts by their drawing output: a test configures an XYChart or PieChart, then reads its
 * list of shapes and compares positions, colours and order with values worked out by hand. Items,
 * Texts and Has cut that list down to one kind of shape or to its strings. Expected pixels come
 * either from plain arithmetic on the plot area or from the chart's own axis through GetCoor, so
 * the tests of the axis mapping support those that use it. Layers and legend entries can share a
 * colour, so tests tell them apart by size, point count or height.
 */
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "kz/chart/chart.h"
#include "sample_charts.h"

namespace kz::chart {
namespace {

// Copies out the shapes holding a T and keeps their order in the chart's list, so an index into
// the result still reflects that order. T must be one of the alternatives of the Shape variant, or
// std::get_if does not compile.
template <typename T> std::vector<T> Items(BaseChart& chart)
{
    std::vector<T> out;
    for (const Shape& s : chart.Shapes())
        if (const auto* item = std::get_if<T>(&s))
            out.push_back(*item);
    return out;
}

std::vector<std::string> Texts(BaseChart& chart)
{
    std::vector<std::string> out;
    for (const TextShape& t : Items<TextShape>(chart))
        out.push_back(t.text);
    return out;
}

// Compares whole strings, so "13" is not found inside a longer label, and a legend name is
// distinct from a sector label that begins with it.
bool Has(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::unique_ptr<XYChart> Cumulative(int w, int h)
{
    return testing::Histogram(w, h, true);
}

TEST(XYChart, PlotAreaIsNoneUntilSetAndCoordinatesAreAbsolute)
{
    XYChart chart(1000, 500);
    EXPECT_EQ(chart.GetPlotArea(), nullptr);
    chart.SetPlotArea(60, 60, 880, 400);
    ASSERT_NE(chart.GetPlotArea(), nullptr);
    // Right and bottom are absolute pixels, not sizes: 60 + 880 = 940 and 60 + 400 = 460.
    EXPECT_EQ(chart.GetPlotArea()->Right(), 940);
    EXPECT_EQ(chart.GetPlotArea()->Bottom(), 460);
    EXPECT_EQ(chart.GetHeight(), 500);
    chart.XAxis()->SetLinearScale(10, 20);
    chart.XAxis()->SetRounding(false, false);
    // Rounding stays at its default here, so the checks below also need 0 and 8 to stay the ends
    // of the axis.
    chart.YAxis()->SetLinearScale(0, 8);
    EXPECT_DOUBLE_EQ(chart.XAxis()->GetCoor(10), 60);
    EXPECT_DOUBLE_EQ(chart.XAxis()->GetCoor(20), 940);
    // Pixel y grows downwards while values grow upwards, so the low end of the scale lies on the
    // bottom edge.
    EXPECT_DOUBLE_EQ(chart.YAxis()->GetCoor(0), 460);
    EXPECT_DOUBLE_EQ(chart.YAxis()->GetCoor(8), 60);
}

TEST(XYChart, PixelValueRoundTrips)
{
    // Besides plain spans, these cover a zero-width span, a narrow span at large values where
    // precision is lost first, and reversed ends.
    const struct {
        double lo, hi;
        bool round;
    } scales[] = {{13, 37, false}, {-3.7, 0.2, true}, {5, 5, false}, {1e6, 1e6 + 3, false}, {9, 2, false}};
    for (const auto& s : scales) {
        XYChart chart(640, 480);
        chart.SetPlotArea(50, 20, 500, 400);
        chart.XAxis()->SetLinearScale(s.lo, s.hi);
        chart.XAxis()->SetRounding(s.round, s.round);
        chart.YAxis()->SetLinearScale(s.lo, s.hi);
        chart.YAxis()->SetRounding(s.round, s.round);
        for (double px : {50.0, 123.0, 300.5, 550.0}) {
            // For 13..37 over 500 px from x = 50, pixel 300.5 reads 13 + 250.5 / 500 * 24 =
            // 25.024, and GetCoor has to lead back to 300.5.
            const double v = chart.GetXValue(px);
            ASSERT_TRUE(std::isfinite(v)) << s.lo << ".." << s.hi;
            EXPECT_NEAR(chart.XAxis()->GetCoor(v), px, 1e-6) << s.lo << ".." << s.hi;
        }
        for (double py : {20.0, 77.0, 420.0}) {
            EXPECT_NEAR(chart.YAxis()->GetCoor(chart.GetYValue(py)), py, 1e-6) << s.lo << ".." << s.hi;
        }
        // Strictly less, so 5..5 must have been widened and 9..2 swapped.
        EXPECT_LT(chart.XAxis()->GetMinValue(), chart.XAxis()->GetMaxValue());
    }
}

TEST(XYChart, CumulativeHistogramOfThreeBins)
{
    auto chart = Cumulative(1000, 500);
    EXPECT_DOUBLE_EQ(chart->XAxis()->GetMinValue(), 13);
    EXPECT_DOUBLE_EQ(chart->XAxis()->GetMaxValue(), 37);
    EXPECT_DOUBLE_EQ(chart->YAxis()->GetMinValue(), 0);
    EXPECT_DOUBLE_EQ(chart->YAxis()->GetMaxValue(), 3);
    // The right axis takes in zero (1 <= 0.8 * 6), extends the top by 5 % and rounds out to a tick.
    EXPECT_DOUBLE_EQ(chart->YAxis2()->GetMinValue(), 0);
    EXPECT_GE(chart->YAxis2()->GetMaxValue(), 6.3);
    // The extended top is 6.3, which rounds out to 7 with a step of 1 or to 8 with a step of 2;
    // the bound admits either.
    EXPECT_LT(chart->YAxis2()->GetMaxValue(), 8.1);

    const auto boxes = Items<BoxShape>(*chart);
    std::vector<BoxShape> bars;
    // The legend's swatch for the bars is a box of the same colour, so the width keeps it out of
    // the count.
    for (const BoxShape& b : boxes)
        if (b.fill == 0xFF1A1E89 && b.w > 20)
            bars.push_back(b);
    ASSERT_EQ(bars.size(), 3u);
    const double counts[] = {1, 3, 2};
    const double keys[] = {15, 25, 35};
    for (int i = 0; i < 3; ++i) {
        // The sample computes 880 / 24 * 5 * 0.8 = 146.67 and the cast to int cuts it to 146.
        EXPECT_DOUBLE_EQ(bars[i].w, 146);
        EXPECT_DOUBLE_EQ(bars[i].x + bars[i].w / 2, chart->XAxis()->GetCoor(keys[i]));
        EXPECT_NEAR(bars[i].y, chart->YAxis()->GetCoor(counts[i]), 1e-9);
        // The bars stand on the bottom of the plot area, which is 5 + (500 - 45) = 460 in the
        // cumulative layout.
        EXPECT_NEAR(bars[i].y + bars[i].h, 460, 1e-9);
    }
    // The running sums are drawn on the right axis, not clipped at the x end (37.5 lies past 37), in front.
    std::vector<LineShape> lines;
    // Three points mark the data line; the colour alone could also match its legend key.
    for (const LineShape& l : Items<LineShape>(*chart))
        if (l.color == 0xFFF1000A && l.points.size() == 3)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u);
    const double xs[] = {17.5, 27.5, 37.5};
    const double sums[] = {1, 4, 6};
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(lines[0].points[i].x, chart->XAxis()->GetCoor(xs[i]));
        EXPECT_DOUBLE_EQ(lines[0].points[i].y, chart->YAxis2()->GetCoor(sums[i]));
    }
    // 37.5 maps to 60 + 24.5 / 24 * 880 = 958.3, beyond the right edge at 940.
    EXPECT_GT(lines[0].points[2].x, chart->GetPlotArea()->Right());
    EXPECT_EQ(lines[0].width, 3);
    // Symbol 0 draws no marker.
    EXPECT_TRUE(Items<MarkerShape>(*chart).empty()
        || std::none_of(Items<MarkerShape>(*chart).begin(), Items<MarkerShape>(*chart).end(),
            [](const MarkerShape& m) { return m.fill == 0xFF3366CC; }));
    const auto texts = Texts(*chart);
    // With a step of 5, the ticks inside 13..37 are 15, 20, 25, 30 and 35.
    for (const char* t : {"Size(㎛)", "Count", "Cumulative", "13", "15", "35", "37"}) {
        if (std::string(t) == "13" || std::string(t) == "37") {
            EXPECT_FALSE(Has(texts, t)) << t << ": exact ends are not ticks";
        } else {
            EXPECT_TRUE(Has(texts, t)) << t;
        }
    }
}

TEST(XYChart, MoveFrontDrawsTheLayerLast)
{
    auto chart = Cumulative(1000, 500);
    // Each match overwrites the index, so barAt ends at the last bar. If no line is found, lineAt
    // stays 0 and the strict comparison fails.
    std::size_t barAt = 0, lineAt = 0;
    const auto& shapes = chart->Shapes();
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (const auto* b = std::get_if<BoxShape>(&shapes[i]); b && b->fill == 0xFF1A1E89 && b->w > 20)
            barAt = i;
        if (const auto* l = std::get_if<LineShape>(&shapes[i]); l && l->color == 0xFFF1000A && l->points.size() == 3)
            lineAt = i;
    }
    EXPECT_GT(lineAt, barAt);
}

TEST(XYChart, NoDataShowsAxisTitlesAndNoLegend)
{
    XYChart chart(400, 200, kBackground, kTransparent, 0);
    chart.SetPlotArea(60, 5, 280, 155, 0xF4F4F4, kNone, 0x999999, 0x999999, 0xFFFFFF);
    chart.XAxis()->SetTitle("Size(㎛)", "Arial", 10);
    chart.YAxis()->SetTitle("Count", "Arial", 10);
    chart.YAxis2()->SetTitle("Cumulative", "Arial", 10);
    chart.AddLegend(60, 0, false, "Arial", 10);
    // Comparing the complete list also proves that no tick labels and no legend texts are drawn,
    // although a legend was added.
    EXPECT_EQ(Texts(chart), (std::vector<std::string> {"Size(㎛)", "Count", "Cumulative"}));
    const auto titles = Items<TextShape>(chart);
    EXPECT_EQ(titles[1].angle, 90);
    // 340 is the right edge of the plot area, 60 + 280.
    EXPECT_GT(titles[2].at.x, 340); // the right axis title stands right of the plot area
}

TEST(XYChart, LegendListsNamedLayersWithTheirSwatch)
{
    XYChart chart(600, 400);
    chart.SetPlotArea(60, 60, 480, 300);
    chart.AddBarLayer({1, 2}, 0x1A1E89, "Count");
    chart.AddLineLayer({1, 2}, 0xFF0000, "Start")->SetLineWidth(4);
    chart.AddLineLayer({0, 1, 1, 0, 0}, 0x000000, ""); // an outline gets no entry
    chart.AddScatterLayer({1, 2}, {3, 4}, "Particle", Symbol::kCircle, 7, 0x3366FF, 0x3366FF);
    chart.AddLegend(60, 35, false, "Arial", 10)->SetBackground(kTransparent, kNone, 0);
    const auto texts = Texts(chart);
    std::vector<std::string> legendTexts;
    // The legend is the only thing here given size 10, so the font size separates its entries from
    // the axis labels.
    for (const TextShape& t : Items<TextShape>(chart))
        if (t.font.size == 10)
            legendTexts.push_back(t.text);
    EXPECT_EQ(legendTexts, (std::vector<std::string> {"Count", "Start", "Particle"}));
    const auto boxes = Items<BoxShape>(chart);
    // The legend starts at y = 35 and the plot area at 60, so a shape above 60 is a legend key and
    // not the layer's own drawing.
    EXPECT_TRUE(
        std::any_of(boxes.begin(), boxes.end(), [](const BoxShape& b) { return b.fill == 0xFF1A1E89 && b.y < 60; }));
    const auto lines = Items<LineShape>(chart);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
        [](const LineShape& l) { return l.color == 0xFFFF0000 && l.width == 4 && l.points[0].y < 60; }));
    const auto markers = Items<MarkerShape>(chart);
    EXPECT_TRUE(std::any_of(markers.begin(), markers.end(),
        [](const MarkerShape& m) { return m.shape == Symbol::kCircle && m.at.y < 60; }));
}

TEST(XYChart, NonFiniteDataIsSkippedAndScatterPairsToTheShorterList)
{
    XYChart chart(600, 400);
    chart.SetPlotArea(60, 60, 480, 300);
    const double nan = std::nan("");
    // The fifth x has no partner. Of the four pairs, (2, INFINITY) and (nan, 3) are dropped, which
    // leaves (1, 1) and (4, 4).
    chart.AddScatterLayer({1, 2, nan, 4, 5}, {1, INFINITY, 3, 4}, "P", Symbol::kCircle, 7, 0x3366FF, 0x3366FF);
    LineLayer* line = chart.AddLineLayer({1, 2, nan, 4, 5}, 0xFF0000, "L");
    line->SetXData({1, 2, 3, 4, 5});
    const auto markers = Items<MarkerShape>(chart);
    EXPECT_EQ(std::count_if(markers.begin(), markers.end(), [](const MarkerShape& m) { return m.at.y > 60; }), 2);
    // The gap breaks the line in two pieces.
    const auto lines = Items<LineShape>(chart);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                  [](const LineShape& l) { return l.color == 0xFFFF0000 && l.points[0].y > 60; }),
        2);
    // Auto scales saw only finite values.
    EXPECT_TRUE(std::isfinite(chart.XAxis()->GetMaxValue()));
    // The largest finite value is 5, so 10 leaves room for extension and rounding.
    EXPECT_LE(chart.YAxis()->GetMaxValue(), 10);
}

TEST(XYChart, BarsWithoutWidthShareTheAxisAndSingleBinStaysDrawable)
{
    XYChart chart(1000, 500);
    chart.SetPlotArea(60, 60, 880, 400);
    chart.XAxis()->SetLinearScale(12.5, 12.5); // one bin: zero-width span
    chart.XAxis()->SetRounding(false, false);
    chart.YAxis()->SetLinearScale(0, 5);
    chart.AddBarLayer({4}, 0x1A1E89, "Count")->SetXData({12.5});
    EXPECT_DOUBLE_EQ(chart.XAxis()->GetMinValue(), 12);
    EXPECT_DOUBLE_EQ(chart.XAxis()->GetMaxValue(), 13);
    std::vector<BoxShape> bars;
    for (const BoxShape& b : Items<BoxShape>(chart))
        if (b.fill == 0xFF1A1E89)
            bars.push_back(b);
    ASSERT_EQ(bars.size(), 1u);
    // The widened axis 12..13 spans 880 px, and 0.8 * 880 = 704. Its middle, 12.5, lies at 60 +
    // 440 = 500.
    EXPECT_DOUBLE_EQ(bars[0].w, 704); // 80 % of the plot width
    EXPECT_DOUBLE_EQ(bars[0].x + bars[0].w / 2, 500);
}

TEST(XYChart, ColoursResolveSpecialValues)
{
    XYChart chart(10, 10);
    // The top byte of a Color is transparency and that of an Argb is opacity, so 0x80 becomes 0xFF
    // - 0x80 = 0x7F and a plain RGB value becomes opaque. The named constants are resolved
    // separately.
    const struct {
        Color in;
        Argb out;
    } cases[] = {{0x1A1E89, 0xFF1A1E89}, {0x801A1E89, 0x7F1A1E89}, {kTransparent, 0}, {kNone, 0},
        {kBackground, 0xFFFFFFFF}, {kTextColor, 0xFF000000}};
    for (const auto& c : cases)
        EXPECT_EQ(chart.Resolve(c.in), c.out) << std::hex << c.in;
    // The list fills consecutive palette entries from kDataColor on, so kDataColor + 1 gives the
    // second colour.
    chart.SetColors(kDataColor, {0xFF6666, 0x66FF66});
    EXPECT_EQ(chart.Resolve(kDataColor), 0xFFFF6666u);
    EXPECT_EQ(chart.Resolve(kDataColor + 1), 0xFF66FF66u);
}

TEST(PieChart, SectorsLabelsAndLegend)
{
    PieChart pie(300, 200, kBackground, kTransparent, 0);
    pie.AddTitle("제품별 판매 비율", "Arial Bold", 16);
    // The values add up to 100, so each one is also its percentage in the labels.
    pie.SetData({25, 18, 15, 12, 8, 22}, {"제품A", "제품B", "제품C", "제품D", "제품E", "기타"});
    pie.SetColors(kDataColor, {0xFF6666, 0x66FF66, 0x6666FF, 0xFFFF66, 0xFF66FF, 0x66FFFF});
    pie.Set3D(10, -1.0, false);
    pie.SetPieSize(300 / 2 - 80, 200 / 2, 200 / 5);
    pie.AddLegend(300 - 130, 60, true, "Arial", 10)->SetBackground(kTransparent, kNone, 0);
    pie.SetLabelStyle("Arial", 9, kTextColor);
    pie.SetLabelFormat("{label}\n{percent}%");
    EXPECT_EQ(pie.FormatLabel(0), "제품A\n25.0%");
    const auto sectors = Items<SectorShape>(pie);
    ASSERT_EQ(sectors.size(), 12u); // a wall and a top face each
    // Only top faces are summed, since a wall would count its sector's angle again.
    double sweep = 0;
    for (const SectorShape& s : sectors) {
        EXPECT_EQ(s.centre.x, 70);
        EXPECT_EQ(s.centre.y, 100);
        EXPECT_EQ(s.rx, 40);
        if (!s.wall)
            sweep += s.endDeg - s.startDeg;
    }
    EXPECT_NEAR(sweep, 360, 1e-9);
    // Six walls come first, so index 6 is the top face of the first sector, in the first data
    // colour. Its 25 % share ends at 0.25 * 360 = 90 degrees.
    EXPECT_EQ(sectors[6].fill, 0xFFFF6666u);
    EXPECT_NEAR(sectors[6].endDeg, 90, 1e-9); // 25 %
    const auto texts = Texts(pie);
    EXPECT_TRUE(Has(texts, "기타\n22.0%"));
    EXPECT_TRUE(Has(texts, "기타")); // legend
    EXPECT_TRUE(Has(texts, "제품별 판매 비율"));
}

} // namespace
} // namespace kz::chart
