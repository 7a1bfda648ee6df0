// Chart kit: laying out and rendering the live charts at 800x600, the PNG encoding apart.
// Goal: under 20 ms a chart so redraws keep up with live data.
#include "kz/chart/chart.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <memory>
#include <random>

namespace {

// Builds a bell curve of counts with its running sum as a line over it. It needs at least one bin,
// since the axis takes the first and last key.
std::unique_ptr<kz::chart::XYChart> BarChart(int bins)
{
    using namespace kz::chart;
    auto chart = std::make_unique<XYChart>(800, 600, kBackground, kTransparent, 0);
    chart->SetPlotArea(60, 5, 680, 555, 0xF4F4F4, kNone, 0x999999, 0x999999, 0xFFFFFF);
    std::vector<double> keys, counts, sums;
    double sum = 0;
    for (int i = 0; i < bins; ++i) {
        keys.push_back(0.5 * i);
        // The peak lies a third of the way along and the spread is an eighth of the bins. With
        // 1000 bins the highest bar is 999, at bin 333, which fits the fixed 0 to 1100 axis.
        counts.push_back(std::floor(1000 * std::exp(-0.5 * std::pow((i - bins / 3.0) / (bins / 8.0), 2))));
        sums.push_back(sum += counts.back());
    }
    // The span is the keys' range plus 10, and the bar width below counts on exactly that; change
    // both together.
    chart->XAxis()->SetLinearScale(keys.front() - 5, keys.back() + 5);
    chart->XAxis()->SetRounding(false, false);
    chart->XAxis()->SetTitle("Size(㎛)", "Arial", 10);
    chart->YAxis()->SetLinearScale(0, 1100);
    chart->YAxis()->SetTitle("Count", "Arial", 10);
    chart->YAxis2()->SetTitle("Cumulative", "Arial", 10);
    chart->YAxis2()->SetAutoScale(0.05, 0.05, 0.8);
    BarLayer* bars = chart->AddBarLayer(counts, 0x1A1E89, "Count");
    bars->SetXData(keys);
    // Pixels per axis unit, times the bin step of 0.5, times 0.8 to leave a gap. 100 bins give 680
    // / 59.5 * 0.4 = 4.57, cut to 4; 1000 bins give 0.53, cut to 0.
    bars->SetBarWidth(static_cast<int>(680.0 / (keys.back() - keys.front() + 10) * 0.5 * 0.8));
    LineLayer* line = chart->AddLineLayer(sums, 0xF1000A, "Cumulative");
    line->SetXData(keys);
    line->SetLineWidth(3);
    // The running sum reaches about 310000 with 1000 bins, far beyond the count axis, so it needs
    // the second, self-scaling one.
    line->SetUseYAxis(chart->YAxis2());
    line->MoveFront();
    chart->AddLegend(60, 0, false, "Arial", 10)->SetBackground(kTransparent, kNone);
    return chart;
}

// Draws points from a generator made anew with a fixed seed, so every call within a program gives
// the same chart and iterations stay comparable.
std::unique_ptr<kz::chart::XYChart> ScatterChart(int points)
{
    using namespace kz::chart;
    auto chart = std::make_unique<XYChart>(800, 600, kBackground, kTransparent, 0);
    chart->AddTitle("Scatter Plot", "Arial Bold", 14);
    chart->SetPlotArea(60, 60, 680, 500, 0xFFFFFF, kNone, 0xCCCCCC, 0xCCCCCC, 0xF0F0F0);
    std::mt19937 random(7);
    std::lognormal_distribution<double> size(2.5, 0.4);
    std::uniform_real_distribution<double> ratio(0.3, 1.0);
    std::vector<double> xs, ys;
    for (int i = 0; i < points; ++i) {
        xs.push_back(size(random));
        ys.push_back(ratio(random));
    }
    // The sizes have a median of about 12 (e to the power 2.5), and 60 is some four standard
    // deviations up on the log scale, so hardly a point falls outside. The ratios, 0.3 to 1.0, all
    // lie inside the vertical axis.
    chart->XAxis()->SetLinearScale(0, 60);
    chart->YAxis()->SetLinearScale(0.2, 1.1);
    chart->AddScatterLayer(xs, ys, "Particle", Symbol::kCircle, 7, 0x3366FF, 0x3366FF);
    chart->AddLegend(60, 35, false, "Arial", 10)->SetBackground(kTransparent, kNone);
    return chart;
}

// A new chart each time, as the live views build them, into the image the window keeps between redraws.
void BM_BarChart1000Bins(benchmark::State& state)
{
    kz::chart::RgbaImage image;
    for (auto _ : state) {
        auto chart = BarChart(1000);
        chart->RenderRgba(image);
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_BarChart1000Bins)->Unit(benchmark::kMillisecond);

// The timed part includes drawing the 10000 random points and building the chart, not just the
// rendering.
void BM_Scatter10000Points(benchmark::State& state)
{
    kz::chart::RgbaImage image;
    for (auto _ : state) {
        auto chart = ScatterChart(10000);
        chart->RenderRgba(image);
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_Scatter10000Points)->Unit(benchmark::kMillisecond);

// Builds the chart once, outside the loop, and times MakeChart on it again and again. As the label
// says, that covers rendering as well as encoding, so the encoding's share only shows by
// comparison with a render time.
void BM_PngEncodeOnly(benchmark::State& state)
{
    auto chart = BarChart(1000);
    // Asked for before the loop, so this call is not part of the measured time; the count is
    // reported beside it as a measure of the chart's complexity.
    const auto shapes = chart->Shapes().size();
    state.counters["shapes"] = static_cast<double>(shapes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(chart->MakeChart(kz::chart::kPng));
    }
    state.SetLabel("render and PNG encode of the laid-out bar chart");
}
BENCHMARK(BM_PngEncodeOnly)->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
