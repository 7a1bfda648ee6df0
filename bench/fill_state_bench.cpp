// Time of a frame's fill state judged from its quarter image (the builder's flag unset): the variation of
// the top and bottom bands of 31 rows of a 612x512 quarter image (a 2448x2048 camera), filled and empty.
// Goal: under 50 us a frame.
#include "kz/frame.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

namespace {

// A bright channel with noise; `busy` adds stripes to both bands (an empty channel's walls and texture).
cv::Mat MakeQuarter(bool busy)
{
    cv::Mat quarter(512, 612, CV_8UC1);
    cv::RNG rng(1);
    rng.fill(quarter, cv::RNG::NORMAL, 180, 2);
    if (busy) {
        for (int r = 0; r < quarter.rows; r += 3) {
            quarter.row(r).setTo(40);
        }
    }
    return quarter;
}

void BM_FillState(benchmark::State& state)
{
    kz::Frame frame;
    frame.quarter_host = MakeQuarter(state.range(0) != 0);
    double top = 0.0;
    double bottom = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.FillState(31, 0.1, &top, &bottom));
        benchmark::DoNotOptimize(top);
        benchmark::DoNotOptimize(bottom);
    }
    state.SetLabel(state.range(0) != 0 ? "empty" : "filled");
}
BENCHMARK(BM_FillState)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
