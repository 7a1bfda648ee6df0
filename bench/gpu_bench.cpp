// Time per image operation of the GPU layer on 8-bit camera frames of 1440x1080 and 2448x2048, each run
// with OpenCV on one thread and on its default thread count. An iteration enqueues the operation on a stream
// and waits for it, so the time includes the layer's own cost (see the absdiff pair against plain OpenCV).
#include "kz/gpu/gpu.h"

#include <benchmark/benchmark.h>
#include <functional>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

namespace {

namespace gpu = kz::gpu;

// A bright channel with noise and dark round particles, like a camera frame.
cv::Mat MakeFrame(cv::Size size)
{
    // Seed 1 is fixed, so repeated runs work on the same picture and their times can be compared.
    cv::Mat frame(size, CV_8UC1);
    cv::RNG rng(1);
    rng.fill(frame, cv::RNG::NORMAL, 180, 6);
    for (int i = 0; i < 60; ++i) {
        const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
        // The centre lies inside the frame but the radius goes up to 29, so a disc near the border
        // is clipped by cv::circle. The fill of 40 to 119 stays well below the background of about
        // 180, which leaves two groups of grey values for the Otsu threshold to separate.
        cv::circle(frame, centre, rng.uniform(2, 30), cv::Scalar(rng.uniform(40, 120)), cv::FILLED);
    }
    return frame;
}

// The same two pictures in host memory and in the layer's own matrices, so that an operation of
// the layer and its plain OpenCV counterpart read equal pixels.
struct Inputs {
    cv::Mat host;
    cv::Mat host_blank;
    gpu::GpuMat frame;
    gpu::GpuMat blank;
};

Inputs MakeInputs(cv::Size size)
{
    Inputs in;
    in.host = MakeFrame(size);
    // The blank is flat at 180, the mean of the noise in the frame. A difference against it leaves
    // small values for the background and large ones for the particles, e.g. |180 - 100| = 80.
    in.host_blank = cv::Mat(size, CV_8UC1, cv::Scalar(180));
    in.frame.upload(in.host, gpu::Stream::Null());
    in.blank.upload(in.host_blank, gpu::Stream::Null());
    return in;
}

using Op = std::function<void(Inputs& in, gpu::GpuMat& dst, cv::Mat& host, gpu::Stream& stream)>;

// Runs one operation under the arguments that Sizes registered: range(0) is the width, range(1)
// the height and range(2) the OpenCV thread count. Inputs, stream and outputs are made before the
// loop, so their setup is not timed and each iteration gets the same output objects.
void RunOp(benchmark::State& state, const Op& op)
{
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // The thread count is a process-wide setting of OpenCV, so it is saved here and put back after
    // the loop. Otherwise the setting of one run would carry over into the next benchmark.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(state.range(2)));
    Inputs in = MakeInputs(size);
    gpu::Stream stream;
    gpu::GpuMat dst;
    cv::Mat host;
    for (auto _ : state) {
        op(in, dst, host, stream);
        // The wait belongs inside the loop: without it an iteration would measure only the
        // enqueueing, and work would pile up on the stream.
        stream.waitForCompletion();
    }
    // Counts input bytes at one byte per pixel, e.g. 1440 * 1080 = 1 555 200 per iteration, also
    // for operations whose output is smaller.
    state.SetBytesProcessed(state.iterations() * size.area());
    cv::setNumThreads(threads);
}

// Gives each benchmark four runs, two sizes times two thread settings. The order of the arguments
// must match the state.range() indices in RunOp. The -1 makes cv::setNumThreads return to OpenCV's
// default. Real time is used because the CPU time of the benchmark's own thread would miss work
// done on other threads.
void Sizes(benchmark::internal::Benchmark* b)
{
    for (const int threads : {1, -1}) {
        b->Args({1440, 1080, threads});
        b->Args({2448, 2048, threads});
    }
    b->ArgNames({"w", "h", "cv_threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

// The filter is built on the first call and kept until the process ends, so later iterations pay
// for apply() alone.
const cv::Ptr<gpu::Filter>& CloseFilter()
{
    static const cv::Ptr<gpu::Filter> filter = gpu::createMorphologyFilter(
        cv::MORPH_CLOSE, CV_8UC1, cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)), cv::Point(-1, -1), 3);
    return filter;
}

const cv::Ptr<gpu::Filter>& GradientFilter()
{
    static const cv::Ptr<gpu::Filter> filter = gpu::createMorphologyFilter(
        cv::MORPH_GRADIENT, CV_8UC1, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)), cv::Point(-1, -1), 1);
    return filter;
}

void BM_Upload(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) { dst.upload(in.host, s); });
}
void BM_Download(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat&, cv::Mat& host, gpu::Stream& s) { in.frame.download(host, s); });
}
void BM_FlipBoth(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) { gpu::flip(in.frame, dst, -1, s); });
}
void BM_Transpose(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) { gpu::transpose(in.frame, dst, s); });
}
void BM_PyrDown(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) { gpu::pyrDown(in.frame, dst, s); });
}
void BM_Absdiff(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) { gpu::absdiff(in.blank, in.frame, dst, s); });
}
void BM_AbsdiffPlainOpenCv(benchmark::State& state)
{
    // Takes the operands in the same order as BM_Absdiff but runs directly on the calling thread.
    // Nothing is enqueued, so the wait in RunOp meets a stream without work.
    RunOp(state, [](Inputs& in, gpu::GpuMat&, cv::Mat& host, gpu::Stream&) { cv::absdiff(in.host_blank, in.host, host); });
}
void BM_Subtract(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) {
        gpu::subtract(in.blank, in.frame, dst, gpu::GpuMat(), CV_8U, s);
    });
}
void BM_ThresholdOtsu(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) {
        // The returned threshold is otherwise unused; DoNotOptimize keeps the compiler from
        // discarding it.
        benchmark::DoNotOptimize(gpu::threshold(in.frame, dst, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU, s));
    });
}
void BM_Close3x3CrossTimes3(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) { CloseFilter()->apply(in.frame, dst, s); });
}
void BM_Gradient5x5Rect(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) { GradientFilter()->apply(in.frame, dst, s); });
}
void BM_ResizeAreaToQuarter(benchmark::State& state)
{
    RunOp(state, [](Inputs& in, gpu::GpuMat& dst, cv::Mat&, gpu::Stream& s) {
        // Adding 3 before dividing by 4 rounds up, so 1440x1080 gives 360x270, and a width of 1441
        // would give 361 instead of dropping the last column.
        gpu::resize(in.frame, dst, cv::Size((in.frame.cols() + 3) / 4, (in.frame.rows() + 3) / 4), 0, 0,
                    cv::INTER_AREA, s);
    });
}

// A host callback's round trip through the driver thread (enqueue, run, wait), in default and test mode.
void BM_HostCallbackRoundTrip(benchmark::State& state)
{
    // Test mode is on only while the stream is constructed and is switched back before the loop,
    // so benchmarks that run afterwards are not affected by it.
    if (state.range(0) != 0) {
        gpu::UseTestMode();
    }
    gpu::Stream stream;
    gpu::UseDefaultMode();
    for (auto _ : state) {
        // The callback is empty and takes no user data, which leaves just the cost of the
        // hand-over and the wait.
        stream.enqueueHostCallback([](int, void*) {}, nullptr);
        stream.waitForCompletion();
    }
}

BENCHMARK(BM_Upload)->Apply(Sizes);
BENCHMARK(BM_Download)->Apply(Sizes);
BENCHMARK(BM_FlipBoth)->Apply(Sizes);
BENCHMARK(BM_Transpose)->Apply(Sizes);
BENCHMARK(BM_PyrDown)->Apply(Sizes);
BENCHMARK(BM_Absdiff)->Apply(Sizes);
BENCHMARK(BM_AbsdiffPlainOpenCv)->Apply(Sizes);
BENCHMARK(BM_Subtract)->Apply(Sizes);
BENCHMARK(BM_ThresholdOtsu)->Apply(Sizes);
BENCHMARK(BM_Close3x3CrossTimes3)->Apply(Sizes);
BENCHMARK(BM_Gradient5x5Rect)->Apply(Sizes);
BENCHMARK(BM_ResizeAreaToQuarter)->Apply(Sizes);
BENCHMARK(BM_HostCallbackRoundTrip)->ArgName("test_mode")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

// Stands outside the unnamed namespace because the macro defines main(), which needs external
// linkage.
BENCHMARK_MAIN();
