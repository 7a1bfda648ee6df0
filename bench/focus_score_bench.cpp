// Time of one focus-sweep step's scoring: the sharpness of the four regions of a 612x512 quarter image (a
// 2448x2048 camera) and their mean, with regions of a tenth and of a quarter of the image's sides.
// Goal: under 0.5 ms a step at a quarter.
#include "kz/ui/focus_score.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Noise with a few particles, slightly blurred: a frame near focus.
cv::Mat MakeQuarter()
{
    cv::Mat quarter(512, 612, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(quarter, cv::RNG::NORMAL, 170, 6);
    for (int i = 0; i < 40; ++i) {
        cv::circle(quarter, cv::Point(rng.uniform(0, 612), rng.uniform(0, 512)), rng.uniform(2, 12),
                   cv::Scalar(60), cv::FILLED);
    }
    cv::GaussianBlur(quarter, quarter, cv::Size(5, 5), 1.0);
    return quarter;
}

void BM_FocusStep(benchmark::State& state)
{
    const cv::Mat quarter = MakeQuarter();
    const double fraction = static_cast<double>(state.range(0)) / 100.0;
    kz::ui::FocusRoiConfig roi;
    roi.width = fraction;
    roi.height = fraction;
    roi.upper_left = roi.upper_right = roi.lower_left = roi.lower_right = {0.05, 0.05};
    const kz::ui::FocusRegionRects regions = kz::ui::FocusRegions(quarter.size(), roi);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kz::ui::ScoreFocusRegions(quarter, regions));
    }
    state.SetLabel(fraction == 0.25 ? "regions of 153x128" : "regions of 61x51");
}
BENCHMARK(BM_FocusStep)->Arg(10)->Arg(25)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
