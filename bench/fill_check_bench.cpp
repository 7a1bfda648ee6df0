// Time of the fill check per frame: both band scores and the flag, on the quarter-size image of 1440x1080
// and 2448x2048 frames with the default settings (10 rows, 30 edge columns), run alone and on several
// threads at once as the worker pool runs it.
//
// Each fit allocates and frees its Vandermonde matrix and QR factors (over 128 KiB at these widths). With
// glibc's default thresholds that memory goes back to the system after every fit and its pages fault in
// again on the next, which costs more than the fits themselves on some machines; compare with
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=16777216
#include "kz/frame.h"
#include "kz/frame_builder.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <memory>
#include <opencv2/core.hpp>

namespace {

class CheckOnly : public kz::FrameBuilder {
public:
    asio::awaitable<void> AsyncSetBlank(const cv::Mat&) override { co_return; }
    asio::awaitable<void> AsyncMakeFrame(std::shared_ptr<kz::Frame>, std::shared_ptr<kz::Frame>, bool) override
    {
        co_return;
    }
};

// Shared by the benchmark threads, as one builder serves every frame in flight.
CheckOnly& Builder()
{
    static CheckOnly builder;
    return builder;
}

// A bright channel with a smooth illumination profile and noise.
cv::Mat MakeQuarter(cv::Size full)
{
    const cv::Size size((full.width + 3) / 4, (full.height + 3) / 4);
    cv::Mat quarter(size, CV_8UC1);
    cv::RNG rng(1);
    rng.fill(quarter, cv::RNG::NORMAL, 0, 2);
    for (int c = 0; c < size.width; ++c) {
        const double x = -1.0 + 2.0 * c / (size.width - 1);
        quarter.col(c) += cv::Scalar(180.0 - 30.0 * x * x);
    }
    return quarter;
}

void BM_FillCheck(benchmark::State& state)
{
    auto frame = std::make_shared<kz::Frame>();
    frame->quarter_host = MakeQuarter({static_cast<int>(state.range(0)), static_cast<int>(state.range(1))});
    asio::io_context context;
    for (auto _ : state) {
        asio::co_spawn(context, Builder().AsyncFlag(frame), asio::detached);
        context.run();
        context.restart();
        benchmark::DoNotOptimize(frame->top);
    }
    if (frame->flag != kz::FrameFlag::filled) {
        state.SkipWithError("the test image was not flagged filled");
    }
}
BENCHMARK(BM_FillCheck)
    ->Args({1440, 1080})
    ->Args({2448, 2048})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ThreadRange(1, 4);

} // namespace

BENCHMARK_MAIN();
