// Recording throughput: the image codec on full camera frames, the row appender's Append, the blob
// appender's write rate into a file, and a rows-only recording through the frame appender.
#include "kz/event_loop.h"
#include "kz/frame_appender.h"
#include "kz/h5_appender.h"
#include "kz/h5_blob_appender.h"
#include "kz/h5_thread.h"
#include "kz/image_codec.h"
#include "kz/res.h"
#include "patch_frame.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <thread>
#include <opencv2/core.hpp>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A camera-like frame: a smooth illumination profile with sensor noise.
cv::Mat Frame(int rows, int cols)
{
    cv::Mat image(rows, cols, CV_8UC1);
    cv::Mat noise(rows, cols, CV_8SC1);
    cv::randn(noise, 0, 2.5);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int base = 120 + (c * 60) / cols - std::abs(r - rows / 2) * 30 / rows;
            image.at<uint8_t>(r, c) = cv::saturate_cast<uint8_t>(base + noise.at<int8_t>(r, c));
        }
    }
    return image;
}

std::filesystem::path BenchFile(const char* name)
{
    return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()) + ".h5");
}

void BM_CompressImage(benchmark::State& state)
{
    const cv::Mat image = Frame(2048, 2448);
    std::vector<uint8_t> scratch, out;
    for (auto _ : state) {
        kz::CompressImage(kz::ImageFormat::bayerRG, image, scratch, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.total()));
    state.counters["ratio"] = double(image.total()) / double(out.size());
}
BENCHMARK(BM_CompressImage)->Unit(benchmark::kMillisecond);

void BM_DecompressImage(benchmark::State& state)
{
    const cv::Mat image = Frame(2048, 2448);
    std::vector<uint8_t> scratch, stored;
    kz::CompressImage(kz::ImageFormat::bayerRG, image, scratch, stored);
    cv::Mat decoded;
    for (auto _ : state) {
        kz::DecompressImage(kz::ImageFormat::bayerRG, image.rows, image.cols, stored, decoded);
        benchmark::DoNotOptimize(decoded.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.total()));
}
BENCHMARK(BM_DecompressImage)->Unit(benchmark::kMillisecond);

// The cost on the recording thread of one row (the HDF5 writes run on their own thread).
void BM_RowAppend(benchmark::State& state)
{
    const auto path = BenchFile("kz-row-bench");
    {
        auto file = kz::H5File::Open(path);
        kz::H5Appender<double> column(file, "/particle/cx", 2048);
        double value = 0;
        for (auto _ : state) {
            column.Append(value);
            value += 0.5;
        }
        state.SetItemsProcessed(int64_t(state.iterations()));
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_RowAppend);

// Compressed-image-sized blocks through the blob appender into the file, until it is closed.
void BM_BlobToFile(benchmark::State& state)
{
    const auto block_size = static_cast<std::size_t>(state.range(0));
    constexpr int kBlocks = 64;
    const auto path = BenchFile("kz-blob-bench");
    for (auto _ : state) {
        auto file = kz::H5File::Open(path);
        {
            kz::H5BlobAppender<uint8_t> blobs(file, "/frame/frame", 4 << 20, 2048);
            for (int i = 0; i < kBlocks; ++i) {
                blobs.Append(std::make_shared<std::vector<uint8_t>>(block_size, uint8_t(i)));
            }
        }
        file.reset();
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlocks * int64_t(block_size));
}
BENCHMARK(BM_BlobToFile)->Arg(300000)->Arg(2500000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A recording's flush points: frames of 1936 x 1216 pixels with 20 patches of 64 x 64 pixels and one
// 40-point particle each, with images, through a frame appender until it is destroyed, flushed every
// range(0) milliseconds. Compare the frame rates of the intervals: the difference is the flushes' cost.
void BM_FrameAppenderFlushInterval(benchmark::State& state)
{
    constexpr int kFrames = 100;
    const double seconds = static_cast<double>(state.range(0)) / 1000;
    kz::Res::Set(seconds, kz::kRecordFlushSecondsKey);
    kz::EventLoop::Init();
    std::vector<std::shared_ptr<kz::Frame>> frames;
    const cv::Mat image = Frame(1216, 1936);
    for (int k = 0; k < kFrames; ++k) {
        auto frame = std::make_shared<kz::Frame>();
        frame->id = static_cast<uint64_t>(k);
        frame->format = kz::ImageFormat::gray;
        frame->full_host = image;
        for (int p = 0; p < 20; ++p) {
            auto patch = std::make_shared<kz::ImagePatch>();
            patch->frame_id = frame->id;
            patch->rect = cv::Rect(64 * p, 64, 64, 64);
            patch->image = image(patch->rect).clone();
            auto particle = std::make_shared<kz::Particle>();
            particle->patch = patch;
            for (int i = 0; i < 40; ++i) {
                particle->contour.emplace_back(10 + i % 10, 10 + i / 10);
            }
            particle->rect = cv::Rect(10, 10, 10, 4);
            frame->patches.push_back(patch);
            frame->particles.push_back(particle);
        }
        frames.push_back(frame);
    }
    const auto path = BenchFile("kz-flush-bench");
    for (auto _ : state) {
        {
            auto appender = std::make_unique<kz::FrameAppender>(kz::H5File::Open(path));
            appender->SetSaveImages(true);
            appender->SetImageInfo(kz::ImageFormat::gray, image.rows, image.cols, 0.5);
            for (const auto& frame : frames) {
                appender->Append(frame);
            }
            while (appender->GetUnappendedImages() > 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    kz::EventLoop::Shutdown();
    kz::Res::Set(nullptr, kz::kRecordFlushSecondsKey);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameAppenderFlushInterval)->Arg(0)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

long ThreadMinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Rows-only recording: frames of 50 patches (64 x 64) with one particle each (40-point contour), images
// off, through a frame appender until it is destroyed (every row in the file). Counters: patches/s and
// particles/s end to end, and the minor page faults of the recording thread (the one calling Append) per
// patch. With range(0) > 0 the recording thread waits for the HDF5 thread after every range(0) frames,
// as a recording paced by its camera keeps up with the file; with 0 it runs ahead of the file.
void BM_RowsOnlyRecording(benchmark::State& state)
{
    const auto pace = static_cast<uint64_t>(state.range(0));
    constexpr int kFrames = 4000;
    constexpr int kPatches = 50;
    kz::EventLoop::Init();
    std::vector<std::shared_ptr<kz::Frame>> frames;
    for (uint64_t k = 0; k < 16; ++k) {
        frames.push_back(kz::bench::MakePatchFrame(k, kPatches, cv::Mat(1216, 1936, CV_8UC1, cv::Scalar(120))));
    }
    const auto path = BenchFile("kz-rows-bench");
    long faults = 0;
    for (auto _ : state) {
        const long faults_before = ThreadMinorFaults();
        {
            auto appender = std::make_unique<kz::FrameAppender>(kz::H5File::Open(path));
            appender->SetImageInfo(kz::ImageFormat::gray, 1216, 1936, 0.5);
            for (uint64_t k = 0; k < kFrames; ++k) {
                auto& frame = frames[k % frames.size()];
                frame->id = k;
                appender->Append(frame);
                if (pace > 0 && k % pace == pace - 1) {
                    kz::H5Call([] {});
                }
            }
        }
        faults += ThreadMinorFaults() - faults_before;
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    kz::EventLoop::Shutdown();
    const double patches = double(state.iterations()) * kFrames * kPatches;
    state.counters["patches/s"] = benchmark::Counter(patches, benchmark::Counter::kIsRate);
    state.counters["particles/s"] = benchmark::Counter(patches, benchmark::Counter::kIsRate);
    state.counters["faults/patch"] = double(faults) / patches;
}
BENCHMARK(BM_RowsOnlyRecording)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
