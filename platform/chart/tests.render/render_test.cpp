// Rendering with cairo and pango: colours at points the layout computed, fonts covering the units and Hangul, PNGs
// for review. Runs with LANG=C, so texts must not depend on the locale.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "kz/chart/chart.h"
#include "sample_charts.h"

namespace kz::chart {
namespace {

using testing::Histogram;

struct Rgb {
    int r, g, b;
};

Rgb At(const RgbaImage& img, double x, double y)
{
    const auto* p = &img.pixels[(std::size_t(std::lround(y)) * img.width + std::size_t(std::lround(x))) * 4];
    return {p[0], p[1], p[2]};
}

// Anti-aliasing tolerated: within tol of the colour on every channel.
::testing::AssertionResult Near(Rgb got, Argb want, int tol = 24)
{
    const Rgb w {int((want >> 16) & 0xFF), int((want >> 8) & 0xFF), int(want & 0xFF)};
    if (std::abs(got.r - w.r) <= tol && std::abs(got.g - w.g) <= tol && std::abs(got.b - w.b) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel " << got.r << "," << got.g << "," << got.b << " is not near " << w.r
                                         << "," << w.g << "," << w.b;
}

std::filesystem::path ScreenshotDir()
{
    const char* env = std::getenv("KZ_SCREENSHOT_DIR");
    std::filesystem::path dir = env && *env ? env : KZ_CHART_SCREENSHOTS;
    std::filesystem::create_directories(dir);
    return dir;
}

void SavePng(BaseChart& chart, const std::string& name)
{
    const auto bytes = chart.MakeChart(kPng);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
    // Width and height stand big-endian in the header chunk.
    auto be32 = [&](std::size_t at) {
        return (bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3];
    };
    EXPECT_EQ(be32(16), chart.GetWidth());
    EXPECT_EQ(be32(20), chart.GetHeight());
    std::ofstream(ScreenshotDir() / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(ChartRender, CumulativeHistogramColoursAtComputedPoints)
{
    auto chart = Histogram(1000, 500, true);
    const RgbaImage img = chart->RenderRgba();
    ASSERT_EQ(img.width, 1000);
    ASSERT_EQ(img.height, 500);
    Axis& x = *chart->XAxis();
    Axis& y = *chart->YAxis();
    // Just under each bar's top, and off-centre so the line does not cover it.
    for (auto [key, count] : {std::pair {15.0, 1.0}, {25.0, 3.0}, {35.0, 2.0}}) {
        EXPECT_TRUE(Near(At(img, x.GetCoor(key) - 50, y.GetCoor(count) + 3), 0x1A1E89)) << key;
        EXPECT_TRUE(Near(At(img, x.GetCoor(key) - 50, y.GetCoor(count) - 3), 0xF4F4F4)) << key; // above: background
    }
    // On the running-sum line, halfway between its points; it goes on past the x end.
    Axis& y2 = *chart->YAxis2();
    EXPECT_TRUE(
        Near(At(img, (x.GetCoor(17.5) + x.GetCoor(27.5)) / 2, (y2.GetCoor(1) + y2.GetCoor(4)) / 2), 0xF1000A, 40));
    EXPECT_TRUE(Near(At(img, x.GetCoor(37.45), y2.GetCoor(5.99)), 0xF1000A, 60));
    // Legend swatches: a box for the bars, a line for the running sum, both in the band above the plot.
    bool barSwatch = false, lineSwatch = false;
    for (int px = 60; px < 400; ++px) {
        for (int py = 0; py < 20; ++py) {
            barSwatch |= Near(At(img, px, py), 0x1A1E89, 10);
            lineSwatch |= Near(At(img, px, py), 0xF1000A, 10);
        }
    }
    EXPECT_TRUE(barSwatch);
    EXPECT_TRUE(lineSwatch);
    SavePng(*chart, "chart_cumulative");
}

TEST(ChartRender, RangeLinesAndBlocksMatchTheLayout)
{
    auto chart = Histogram(800, 400, false);
    const RgbaImage img = chart->RenderRgba();
    Axis& x = *chart->XAxis();
    const PlotArea& a = *chart->GetPlotArea();
    const double midY = (a.top + a.Bottom()) / 2.0;
    EXPECT_TRUE(Near(At(img, x.GetCoor(17.5), midY), 0xFF0000, 40));
    EXPECT_TRUE(Near(At(img, x.GetCoor(27.5), midY), 0x0000FF, 40));

    // Downscaled comparison: 8x8 blocks wholly inside a bar average to the bar colour, blocks of bare plot
    // background (clear of grid lines, range lines, bars and the legend over the plot's top) to the background.
    std::vector<BoxShape> bars;
    for (const Shape& s : chart->Shapes())
        if (const auto* b = std::get_if<BoxShape>(&s); b && b->fill == 0xFF1A1E89 && b->h > 20)
            bars.push_back(*b);
    ASSERT_EQ(bars.size(), 3u);
    std::vector<double> gridYs;
    for (double t : chart->YAxis()->GetScale().ticks)
        gridYs.push_back(chart->YAxis()->GetCoor(t));
    std::vector<double> gridXs;
    for (double t : x.GetScale().ticks)
        gridXs.push_back(x.GetCoor(t));
    gridXs.push_back(x.GetCoor(17.5));
    gridXs.push_back(x.GetCoor(27.5));
    int compared = 0;
    for (int by = a.top + 20; by + 8 < a.Bottom() - 2; by += 8) {
        for (int bx = a.left + 2; bx + 8 < a.Right() - 2; bx += 8) {
            auto touches = [&](const std::vector<double>& lines, int lo) {
                return std::any_of(lines.begin(), lines.end(), [&](double v) { return v > lo - 4 && v < lo + 12; });
            };
            const bool inBar = std::any_of(bars.begin(), bars.end(), [&](const BoxShape& b) {
                return bx >= b.x + 1 && bx + 8 <= b.x + b.w - 1 && by >= b.y + 1 && by + 8 <= b.y + b.h - 1;
            });
            const bool nearBar = std::any_of(bars.begin(), bars.end(),
                [&](const BoxShape& b) { return bx + 8 > b.x - 2 && bx < b.x + b.w + 2 && by + 8 > b.y - 2; });
            if (touches(gridXs, bx) || (!inBar && (nearBar || touches(gridYs, by))))
                continue;
            int sum[3] = {0, 0, 0};
            for (int py = by; py < by + 8; ++py)
                for (int px = bx; px < bx + 8; ++px) {
                    const Rgb p = At(img, px, py);
                    sum[0] += p.r, sum[1] += p.g, sum[2] += p.b;
                }
            const Rgb mean {sum[0] / 64, sum[1] / 64, sum[2] / 64};
            EXPECT_TRUE(Near(mean, inBar ? 0x1A1E89 : 0xF4F4F4, 6)) << "block at " << bx << "," << by;
            ++compared;
        }
    }
    EXPECT_GT(compared, 1000);
    SavePng(*chart, "chart_bar_plot");
}

TEST(ChartRender, ScatterPointsAndOutline)
{
    XYChart chart(600, 400, kBackground, kTransparent, 0);
    chart.AddTitle("Scatter Plot", "Arial Bold", 14, kTextColor, kTransparent, kTransparent);
    chart.SetPlotArea(60, 60, 480, 300, 0xFFFFFF, kNone, 0xCCCCCC, 0xCCCCCC, 0xF0F0F0);
    std::vector<double> xs, ys;
    for (int i = 0; i < 40; ++i) {
        xs.push_back(10 + i * 0.7);
        ys.push_back(0.3 + 0.6 * std::sin(i * 0.4) * std::sin(i * 0.4));
    }
    chart.XAxis()->SetLinearScale(8, 40, 0, 0);
    chart.YAxis()->SetLinearScale(0.2, 1, 0, 0);
    chart.AddScatterLayer(xs, ys, "Particle", Symbol::kCircle, 7, 0x3366FF, 0x3366FF);
    LineLayer* outline = chart.AddLineLayer({0.4, 0.4, 0.8, 0.8, 0.4}, 0x000000, "", 0);
    outline->SetXData({15, 25, 25, 15, 15});
    outline->SetLineWidth(2);
    chart.XAxis()->SetTitle("Equivalent Diameter(㎛)", "Arial", 10);
    chart.YAxis()->SetTitle("Ellipse Ratio", "Arial", 10);
    chart.AddLegend(60, 35, false, "Arial", 10)->SetBackground(kTransparent, kNone, 0);
    const RgbaImage img = chart.RenderRgba();
    for (std::size_t i = 0; i < xs.size(); i += 7)
        EXPECT_TRUE(Near(At(img, chart.XAxis()->GetCoor(xs[i]), chart.YAxis()->GetCoor(ys[i])), 0x3366FF, 30)) << i;
    // Default rounding put the ends on ticks.
    const double steps = chart.YAxis()->GetMaxValue() / chart.YAxis()->GetScale().step;
    EXPECT_NEAR(steps, std::round(steps), 1e-9);
    // The outline's top edge, two pixels wide, somewhere within a pixel of its coordinate.
    const double outlineY = chart.YAxis()->GetCoor(0.8);
    int darkest = 255;
    for (double dy : {-1.0, 0.0, 1.0})
        darkest = std::min(darkest, At(img, chart.XAxis()->GetCoor(20), outlineY + dy).g);
    EXPECT_LT(darkest, 40);
    SavePng(chart, "chart_scatter");
}

TEST(ChartRender, PieSectorsInTheirColoursWithDarkerWalls)
{
    PieChart pie(500, 300, kBackground, kTransparent, 0);
    pie.AddTitle("제품별 판매 비율", "Arial Bold", 16);
    pie.SetData({25, 18, 15, 12, 8, 22}, {"제품A", "제품B", "제품C", "제품D", "제품E", "기타"});
    const std::vector<Color> colors {0xFF6666, 0x66FF66, 0x6666FF, 0xFFFF66, 0xFF66FF, 0x66FFFF};
    pie.SetColors(kDataColor, colors);
    pie.Set3D(10, -1.0, false);
    pie.SetPieSize(500 / 2 - 80, 300 / 2, 300 / 5);
    pie.AddLegend(500 - 130, 60, true, "Arial", 10)->SetBackground(kTransparent, kNone, 0);
    pie.SetLabelStyle("Arial", 9, kTextColor);
    pie.SetLabelFormat("{label}\n{percent}%");
    const RgbaImage img = pie.RenderRgba();
    std::size_t i = 0;
    for (const Shape& s : pie.Shapes()) {
        const auto* sector = std::get_if<SectorShape>(&s);
        if (!sector || sector->wall)
            continue;
        const double mid = (sector->startDeg + sector->endDeg) / 2 * M_PI / 180;
        EXPECT_TRUE(Near(At(img, sector->centre.x + 0.6 * sector->rx * std::sin(mid),
                             sector->centre.y - 0.6 * sector->ry * std::cos(mid)),
            0xFF000000 | colors[i], 8))
            << i;
        ++i;
    }
    EXPECT_EQ(i, colors.size());
    // The wall under the bottom of the pie (the first sector runs from twelve to three o'clock, the bottom belongs
    // to a later one) is darker than any top face.
    const Rgb wall = At(img, 170, 150 + 60 * std::sin(M_PI / 4) + 5);
    EXPECT_LT(wall.r + wall.g + wall.b, 3 * 0xCC);
    SavePng(pie, "chart_pie");
}

TEST(ChartRender, RedrawsStartCleanAndMarkersOffTheImageAreCut)
{
    auto bars = Histogram(800, 400, false);
    const double barX = bars->XAxis()->GetCoor(22.5);
    const double barY = bars->YAxis()->GetCoor(2.5);
    RgbaImage image;
    bars->RenderRgba(image);
    ASSERT_TRUE(Near(At(image, barX, barY), 0x1A1E89));
    // The next chart of the same size reuses the drawing memory and the image, and shows nothing of the first.
    XYChart points(800, 400, kBackground, kTransparent, 0);
    points.SetPlotArea(60, 60, 680, 300, 0xF4F4F4, kNone, kNone, kNone, kNone);
    points.XAxis()->SetLinearScale(0, 10);
    points.YAxis()->SetLinearScale(0, 10);
    // Points at and far beyond every edge of the image: drawn where they fall, cut at the image's border.
    points.AddScatterLayer(
        {-100, 0, 5, 10.2, 100, 5}, {5, -100, 5, 5, 5, 10.6}, "P", Symbol::kCircle, 9, 0x3366FF, 0x3366FF);
    points.RenderRgba(image);
    EXPECT_TRUE(Near(At(image, barX, barY), 0xF4F4F4, 2));
    EXPECT_TRUE(Near(At(image, points.XAxis()->GetCoor(5), points.YAxis()->GetCoor(5)), 0x3366FF, 2));
    EXPECT_TRUE(Near(At(image, points.XAxis()->GetCoor(10.2), points.YAxis()->GetCoor(5)), 0x3366FF, 30));
    EXPECT_TRUE(Near(At(image, points.XAxis()->GetCoor(5), points.YAxis()->GetCoor(10.6)), 0x3366FF, 30));
    const RgbaImage fresh = points.RenderRgba();
    EXPECT_EQ(fresh.pixels, image.pixels);
}

// The chart in cairo's own format holds the picture of RenderRgba, premultiplied; drawn again into the
// same image (bars, then points) it shows nothing of the first chart.
TEST(ChartRender, CairoFormatImageIsThePremultipliedPicture)
{
    auto bars = Histogram(800, 400, false);
    XYChart points(800, 400, 0x80FFFFFF, kTransparent, 0);
    points.SetPlotArea(60, 60, 680, 300, kNone, kNone, kNone, kNone, kNone);
    points.XAxis()->SetLinearScale(0, 10);
    points.YAxis()->SetLinearScale(0, 10);
    points.AddScatterLayer({1, 5, 9}, {1, 5, 9}, "P", Symbol::kCircle, 9, 0x803366FF, 0x3366FF);
    ArgbImage argb;
    for (BaseChart* chart : {static_cast<BaseChart*>(bars.get()), static_cast<BaseChart*>(&points)}) {
        chart->RenderArgb(argb);
        const RgbaImage rgba = chart->RenderRgba();
        ASSERT_EQ(argb.width, rgba.width);
        ASSERT_EQ(argb.height, rgba.height);
        ASSERT_EQ(argb.pixels.size(), std::size_t(rgba.width) * rgba.height);
        int translucent = 0;
        int wrong = 0;
        for (std::size_t i = 0; i < argb.pixels.size(); ++i) {
            const std::uint32_t p = argb.pixels[i];
            const std::uint32_t a = p >> 24;
            const std::uint8_t* q = &rgba.pixels[4 * i];
            translucent += a != 0 && a != 255;
            const auto premultiplied = [a](std::uint8_t c) { return (c * a + 127) / 255; };
            wrong += a != q[3] || std::abs(int((p >> 16) & 0xFF) - int(premultiplied(q[0]))) > 1
                     || std::abs(int((p >> 8) & 0xFF) - int(premultiplied(q[1]))) > 1
                     || std::abs(int(p & 0xFF) - int(premultiplied(q[2]))) > 1;
        }
        EXPECT_EQ(wrong, 0);
        if (chart == &points) {
            EXPECT_GT(translucent, 0) << "the translucent background is kept";
        }
    }
}

TEST(ChartRender, UnitSignsDegreesAndHangulHaveGlyphsWithoutALocale)
{
    ASSERT_STREQ(std::getenv("LANG"), "C"); // the test program runs under LANG=C
    for (const char* text : {"Size(㎛)", "Area(㎛²)", "Ellipse Theta(°)", "제품별 판매 비율", "기타", "μL/min"}) {
        for (const Font& font : {Font {"Arial", 10, false}, Font {"Arial", 16, true}}) {
            EXPECT_EQ(UnknownGlyphs(text, font), 0) << text;
            EXPECT_GT(MeasureText(text, font).w, 0) << text;
        }
    }
    // A character no font has is counted, so the checks above can fail.
    EXPECT_GT(UnknownGlyphs("\xF3\xB0\x80\x80", Font {"Arial", 10, false}), 0);
}

TEST(ChartRender, NoDataChartsAndPngOutput)
{
    XYChart chart(400, 200, kBackground, kTransparent, 0);
    chart.SetPlotArea(60, 5, 280, 155, 0xF4F4F4, kNone, 0x999999, 0x999999, 0xFFFFFF);
    chart.XAxis()->SetTitle("Area(㎛²)", "Arial", 10);
    chart.YAxis()->SetTitle("Count", "Arial", 10);
    chart.YAxis2()->SetTitle("Ellipse Theta(°)", "Arial", 10);
    const RgbaImage img = chart.RenderRgba();
    EXPECT_TRUE(Near(At(img, 200, 80), 0xF4F4F4, 2));
    EXPECT_TRUE(Near(At(img, 5, 195), 0xFFFFFF, 2));
    EXPECT_THROW(chart.MakeChart(1), std::invalid_argument);
    SavePng(chart, "chart_no_data");
}

} // namespace
} // namespace kz::chart
