// Recording end to end, with the figures of a real run:
//   rows    frames of 50 patches (64 x 64) with one particle each (40-point contour), images off:
//           patches/s and particles/s through the frame appender's destructor, and the Append time
//           per particle on the recording thread;
//   images  full 1936 x 1216 camera frames with images on, as fast as the workers compress them:
//           frames/s, raw and file MB/s, write amplification (bytes the process wrote / file size),
//           peak resident memory;
//   paced   the camera recorder on a camera sink fed at a fixed frame rate with images on and a queue
//           limit: drops, the writing phase after the stop, the recording thread's CPU share.
// Every workload runs in a child process of its own, so that each peak memory figure is its own.
//
//   kz_recorder_bench [rows|images|paced|all] [--frames N] [--workers N] [--in-flight N] [--seconds S]
//                     [--fps F] [--limit L]
// --in-flight bounds the images of the images workload still being compressed or waiting for their turn
// (default twice the workers; "--in-flight all" hands every frame over at once).
#include "kz/async.h"
#include "kz/camera_recorder.h"
#include "kz/camera_sink.h"
#include "kz/event_loop.h"
#include "kz/frame_appender.h"
#include "kz/h5_dataset.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"
#include "kz/h5_type.h"
#include "kz/res.h"
#include "kz/task_group.h"
#include "patch_frame.h"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Filled once by Parse and then passed on by const reference. With "all" it is parsed before the
// forks, so each child works from the same values. A 0 in frames, workers or in_flight stands for
// a default that is chosen later, at the point of use.
struct Options {
    std::string workload = "all";
    uint64_t frames = 0; // 0: the workload's own default
    int workers = 0;     // 0: the event loop's default pool size
    double seconds = 60;
    double fps = 100;
    uint64_t limit = 8;
    uint64_t in_flight = 0; // images: 0 means twice the workers
};

// The largest 64-bit value, so the test in AsyncFeed that compares the unappended images with the
// limit does not hold a frame back.
constexpr uint64_t kAll = ~uint64_t{0};
constexpr int kRows = 1216;
constexpr int kCols = 1936;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A field of /proc/self/io or /proc/self/status, as a number (kB for the status sizes).
uint64_t ProcField(const char* file, const char* field)
{
    // Lines look like "VmHWM:   123456 kB". The colon in the prefix keeps a field from matching a
    // longer name that starts the same way, and strtoull skips the blanks and stops at the unit,
    // giving 123456. A file that cannot be read or a field that is not there gives 0.
    std::ifstream in(file);
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
        }
    }
    return 0;
}

uint64_t PoolSize()
{
    // Reads the setting that RunOne stores for --workers, or the default for this machine when
    // none is set. It sizes the default in-flight limit and is printed with the results.
    return kz::Res::GetOr<uint64_t>(kz::detail::DefaultPoolSize(std::thread::hardware_concurrency()),
                                    "/system/num_threads");
}

double ThreadCpuSeconds()
{
    timespec t{};
    // This clock counts the CPU time of the calling thread alone, so two readings can be
    // subtracted only when both were taken on the same thread.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A camera-like image: illumination gradient, sensor noise (sigma 2) and a few dark particles.
cv::Mat CameraImage(uint64_t seed)
{
    cv::Mat image(kRows, kCols, CV_8UC1);
    for (int r = 0; r < kRows; ++r) {
        auto* row = image.ptr<uint8_t>(r);
        for (int c = 0; c < kCols; ++c) {
            // Integer steps from 95 to 159: the column adds 0 to 49, and the distance from the
            // middle row takes away up to 15 (row 0: 608 * 30 / 1216 = 15).
            row[c] = static_cast<uint8_t>(110 + (c * 50) / kCols - std::abs(r - kRows / 2) * 30 / kRows);
        }
    }
    // The noise has negative values, so it is added in signed 16-bit; the conversion back to 8
    // bits saturates instead of wrapping around.
    cv::Mat noise(kRows, kCols, CV_16SC1);
    // The seed varies the noise and the discs from one frame of a set to the next.
    cv::RNG rng(seed + 1);
    rng.fill(noise, cv::RNG::NORMAL, 0, 2);
    cv::Mat noisy;
    image.convertTo(noisy, CV_16SC1);
    noisy += noise;
    noisy.convertTo(image, CV_8UC1);
    for (int k = 0; k < 12; ++k) {
        // The upper bound of uniform is excluded, so the radius is at most 29; with centres at
        // least 40 pixels from the edges each disc lies wholly inside the image.
        cv::circle(image, {rng.uniform(40, kCols - 40), rng.uniform(40, kRows - 40)}, rng.uniform(5, 30),
                   cv::Scalar(40), cv::FILLED);
    }
    return image;
}

// A frame as frame building leaves it: `patches` patches of 64 x 64 cut from the image, each with one
// particle of a 40-point contour.
std::shared_ptr<kz::Frame> MakeFrame(uint64_t seed, int patches, bool with_image)
{
    // Without images a flat grey picture is enough: the patches still need pixels to be cut from,
    // but there is no camera image to generate.
    return kz::bench::MakePatchFrame(seed, patches,
                                     with_image ? CameraImage(seed) : cv::Mat(kRows, kCols, CV_8UC1, cv::Scalar(120)));
}

fs::path BenchDir()
{
    // The process id keeps the directories of the forked workloads apart. Calling this again is
    // harmless, as create_directories accepts a directory that is already there.
    const fs::path dir = fs::temp_directory_path() / fmt::format("kz-recorder-bench-{}", getpid());
    fs::create_directories(dir);
    return dir;
}

uint64_t StoredRows(const fs::path& path, const std::string& name)
{
    // Opens the file anew to count what really reached it, so callers drop their own handle first.
    // The dataset is opened, read and closed within one call on the HDF5 thread, before the file
    // handle goes out of scope here.
    auto file = kz::H5File::Open(path);
    return kz::H5Call([&] {
        kz::H5Dataset dataset;
        dataset.OpenOrCreate(file, name, 1, &kz::H5Type<uint64_t>::Get);
        const uint64_t rows = dataset.GetRows();
        dataset.Close();
        return rows;
    });
}

// Appends the frames as fast as the image tasks take them: while `in_flight` images are still unappended
// the next frame waits (kAll: never). Returns when every image is appended.
asio::awaitable<void> AsyncFeed(kz::FrameAppender* appender, const std::vector<std::shared_ptr<kz::Frame>>* set,
                                uint64_t frames, uint64_t in_flight)
{
    // The few frames of the set go round in rotation under a new id each time. Both pointers must
    // stay valid until the coroutine ends; Images ensures this by waiting in EventLoop::Run while
    // it owns the set and the appender.
    for (uint64_t k = 0; k < frames; ++k) {
        // With a limit of 8 the ninth frame waits until the count is down to 7. A limit of 0 would
        // wait for ever, which is why Images replaces 0 with its default before the call. Sleeping
        // by co_await leaves the loop free for other work meanwhile.
        while (appender->GetUnappendedImages() >= in_flight) {
            co_await kz::AsyncSleep(500us);
        }
        (*set)[k % set->size()]->id = k;
        appender->Append((*set)[k % set->size()]);
    }
    // Draining here keeps the event loop running until the last images are in; the appender is
    // destroyed only after Run has returned.
    while (appender->GetUnappendedImages() > 0) {
        co_await kz::AsyncSleep(2ms);
    }
}

void Rows(const Options& options)
{
    const uint64_t frames = options.frames ? options.frames : 20000;
    constexpr int kPatches = 50;
    std::vector<std::shared_ptr<kz::Frame>> set;
    // Built before the clock starts and then reused, so that making frames is not part of the
    // measured time.
    for (uint64_t k = 0; k < 16; ++k) {
        set.push_back(MakeFrame(k, kPatches, false));
    }
    const fs::path path = BenchDir() / "rows.h5";
    auto file = kz::H5File::Open(path);
    const auto start = Clock::now();
    double append_s = 0;
    {
        auto appender = std::make_shared<kz::FrameAppender>(file);
        appender->SetImageInfo(kz::ImageFormat::gray, kRows, kCols, 0.5);
        const auto append_start = Clock::now();
        for (uint64_t k = 0; k < frames; ++k) {
            set[k % set.size()]->id = k;
            appender->Append(set[k % set.size()]);
        }
        // Taken inside the block, so it covers the Append calls but not the appender's destructor,
        // which runs at the closing brace and counts in total_s.
        append_s = Seconds(Clock::now() - append_start);
    }
    const double total_s = Seconds(Clock::now() - start);
    // The handle is let go before StoredRows opens the same path again.
    file.reset();
    // Each patch has exactly one particle, so this one count serves both rates. By default it is
    // 20000 * 50 = 1,000,000 items, so 2 s spent in Append print as 2 us per particle.
    const uint64_t items = frames * kPatches;
    const uint64_t stored = StoredRows(path, "/particle/id");
    fmt::print("rows:   {} frames x {} patches (64x64) x 1 particle (40 points), images off\n", frames, kPatches);
    fmt::print("        {:.0f} patches/s, {:.0f} particles/s end to end (through the close), {:.2f} s\n",
               double(items) / total_s, double(items) / total_s, total_s);
    fmt::print("        Append on the recording thread: {:.2f} us per particle (with its patch and pixel copy)\n",
               append_s * 1e6 / double(items));
    fmt::print("        file {:.1f} MB, {} particle rows stored, peak RSS {} MB\n", double(fs::file_size(path)) / 1e6,
               stored, ProcField("/proc/self/status", "VmHWM") / 1024);
    fs::remove(path);
}

void Images(const Options& options)
{
    const uint64_t frames = options.frames ? options.frames : 2000;
    const uint64_t in_flight = options.in_flight ? options.in_flight : 2 * PoolSize();
    std::vector<std::shared_ptr<kz::Frame>> set;
    // Real camera-like pictures here, because the compression ratio and speed depend on the
    // content.
    for (uint64_t k = 0; k < 8; ++k) {
        set.push_back(MakeFrame(k, 10, true));
    }
    const fs::path path = BenchDir() / "images.h5";
    // Both baselines are read after the frame set is built and before the file is opened: the
    // resident size includes the set, and the byte count includes everything written from the
    // opening on.
    const uint64_t rss_before = ProcField("/proc/self/status", "VmRSS");
    // The counter runs over the whole life of the process and covers all its threads, so only the
    // difference between two readings tells what the recording wrote.
    const uint64_t wchar_before = ProcField("/proc/self/io", "wchar");
    auto file = kz::H5File::Open(path);
    const auto start = Clock::now();
    {
        auto appender = std::make_shared<kz::FrameAppender>(file);
        appender->SetSaveImages(true);
        appender->SetImageInfo(kz::ImageFormat::gray, kRows, kCols, 0.5);
        // Run hands back the coroutine's exception, or null on success. Rethrowing it here brings
        // the failure to the catch in RunOne, and the appender is destroyed on the way out.
        if (auto error = kz::EventLoop::Run(AsyncFeed(appender.get(), &set, frames, in_flight))) {
            std::rethrow_exception(error);
        }
    }
    // The appender is already gone, and the file handle is dropped before the clock, the byte
    // counter and the file size are read, so closing the file counts in all three.
    file.reset();
    const double s = Seconds(Clock::now() - start);
    const uint64_t written = ProcField("/proc/self/io", "wchar") - wchar_before;
    // One byte per pixel: a frame is 1216 * 1936 = 2,354,176 bytes, so the default 2000 frames
    // make about 4708 MB.
    const double raw_mb = double(frames) * kRows * kCols / 1e6;
    const double file_mb = double(fs::file_size(path)) / 1e6;
    fmt::print("images: {} frames of {}x{} gray, images on, {} workers, at most {} images in flight\n", frames,
               kCols, kRows, PoolSize(), in_flight == kAll ? "all" : fmt::to_string(in_flight));
    fmt::print("        {:.1f} frames/s, raw {:.0f} MB/s, file {:.0f} MB/s (ratio {:.2f}), {:.2f} s\n",
               double(frames) / s, raw_mb / s, file_mb / s, raw_mb / file_mb, s);
    fmt::print("        write amplification {:.3f} ({:.0f} MB written for a {:.0f} MB file)\n",
               double(written) / 1e6 / file_mb, double(written) / 1e6, file_mb);
    fmt::print("        peak RSS {} MB ({} MB before the recording, frame set included)\n",
               ProcField("/proc/self/status", "VmHWM") / 1024, rss_before / 1024);
    fs::remove(path);
}

// What the paced run shares between PacedRun, the recording coroutine and the status callback. It
// lives on PacedRun's stack, which is valid for the raw pointer because PacedRun stays in Run
// until the coroutine has ended.
struct Paced {
    std::shared_ptr<kz::CameraRecorder> recorder;
    std::shared_ptr<kz::H5File> file;
    std::atomic<bool> ended{false};
    Clock::time_point end_time;
    std::exception_ptr error;
    uint64_t published = 0;
    uint64_t writing = 0;
};

asio::awaitable<void> AsyncRecordPaced(Paced* run)
{
    try {
        co_await run->recorder->AsyncRecord(run->file, 4);
    } catch (...) {
        // The exception is kept rather than let out, so that end_time is set on either path and
        // PacedRun can join the feeder before it reports the failure.
        run->error = std::current_exception();
    }
    run->end_time = Clock::now();
    run->ended = true;
}

void PacedRun(const Options& options)
{
    kz::Res::Set(options.limit, "/system/record_queue_limit");
    // 60 s at 100 frames/s make 6000 frames; a fraction is cut off. This workload takes its length
    // from --seconds and --fps, not from --frames.
    const auto frames = static_cast<uint64_t>(options.seconds * options.fps);
    std::vector<std::shared_ptr<kz::Frame>> set;
    for (uint64_t k = 0; k < 8; ++k) {
        set.push_back(MakeFrame(k, 10, true));
    }
    const fs::path path = BenchDir() / "paced.h5";
    // No camera stands behind this sink: the feeder thread pushes the frames into it directly.
    auto sink = std::make_shared<kz::CameraSink>(nullptr);
    Paced run;
    run.recorder = std::make_shared<kz::CameraRecorder>(sink);
    run.recorder->save_images = true;
    run.file = kz::H5File::Open(path);
    // Gate for the feeder, opened by the first publication that reaches the callback below. It is
    // atomic because the feeder polls it from its own thread.
    std::atomic<bool> subscribed{false};
    auto token = run.recorder->Subscribe([&](const kz::CameraRecorder& r) {
        ++run.published;
        subscribed = true;
        // The comparison adds 1 for a publication made in the writing state and 0 for others.
        run.writing += r.GetStatus().state == kz::CameraRecorder::State::writing;
    });

    Clock::time_point stop_time;
    std::thread feeder([&] {
        while (!subscribed) {
            std::this_thread::sleep_for(1ms);
        }
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / options.fps));
        auto next = Clock::now();
        for (uint64_t k = 0; k < frames; ++k) {
            // Waits for a point on a fixed schedule, not for a fixed pause. At 100 frames/s, a
            // frame due at 50 ms that goes out at 53 ms is still followed by one due at 60 ms, so
            // delays do not add up and the mean rate holds.
            std::this_thread::sleep_until(next);
            next += period;
            // A camera never hands out a frame that is still in use: copy the header fields only.
            auto frame = std::make_shared<kz::Frame>();
            const auto& model = *set[k % set.size()];
            frame->id = k;
            frame->timestamp_ns = k * 10000000;
            frame->pixel_size_um = model.pixel_size_um;
            frame->format = model.format;
            frame->flag = model.flag;
            // Assigning a cv::Mat shares the pixels by reference count, so feeding a frame costs
            // no copy of the image. The pixels of the set must therefore stay unchanged during the
            // run.
            frame->full_host = model.full_host;
            for (const auto& p : model.patches) {
                // Each frame gets patch objects of its own, so that frame_id can be set without
                // touching the model, which later frames copy again.
                frame->patches.push_back(std::make_shared<kz::ImagePatch>(*p));
                frame->patches.back()->frame_id = k;
            }
            for (std::size_t q = 0; q < model.particles.size(); ++q) {
                frame->particles.push_back(std::make_shared<kz::Particle>(*model.particles[q]));
                // The copied particle still points at the model's patch. Matching by index works
                // because MakePatchFrame adds one patch and one particle per step, in the same
                // order.
                frame->particles.back()->patch = frame->patches[q];
            }
            sink->Push(frame);
        }
        stop_time = Clock::now();
        // The null frame ends the stream. The time is taken just before it, so the writing phase
        // is measured from the end of feeding.
        sink->Push(nullptr);
    });

    const uint64_t wchar_before = ProcField("/proc/self/io", "wchar");
    // Read on this thread both before and after Run, so the share printed below leaves out the
    // feeder and the worker threads.
    const double cpu_before = ThreadCpuSeconds();
    const auto start = Clock::now();
    kz::EventLoop::Run(AsyncRecordPaced(&run));
    const double cpu_s = ThreadCpuSeconds() - cpu_before;
    const double wall_s = Seconds(Clock::now() - start);
    // Joined before the rethrow below, since destroying a thread that is still joinable terminates
    // the process. The join also makes stop_time, written by the feeder, ready to be read here.
    feeder.join();
    if (run.error) {
        std::rethrow_exception(run.error);
    }
    run.file.reset();
    const uint64_t written = ProcField("/proc/self/io", "wchar") - wchar_before;
    const uint64_t stored = StoredRows(path, "/frame/id");
    const uint64_t images = StoredRows(path, "/frame/frame");
    const double file_mb = double(fs::file_size(path)) / 1e6;
    fmt::print("paced:  the recorder on a sink fed {} frames at {:.0f} frames/s ({}x{}, images on), queue limit {}, "
               "{} workers\n",
               frames, options.fps, kCols, kRows, options.limit, PoolSize());
    // Drops are counted from the outcome: the frames fed less the rows found in the file.
    fmt::print("        {} frames recorded, {} dropped, {} images stored; {} publications, {} while writing\n", stored,
               frames - stored, images, run.published, run.writing);
    fmt::print("        writing phase and close after the stream ended: {:.0f} ms\n",
               Seconds(run.end_time - stop_time) * 1e3);
    fmt::print("        recording thread busy {:.1f}% of {:.1f} s; file {:.0f} MB, write amplification {:.3f}; peak RSS {} MB\n",
               100 * cpu_s / wall_s, wall_s, file_mb, double(written) / 1e6 / file_mb,
               ProcField("/proc/self/status", "VmHWM") / 1024);
    fs::remove(path);
}

Options Parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option at the very end of the line reads its missing value as "0", which for
        // --frames, --workers and --in-flight selects the default.
        const char* value = i + 1 < argc ? argv[i + 1] : "0";
        if (arg == "--frames") {
            options.frames = std::strtoull(value, nullptr, 10), ++i;
        } else if (arg == "--workers") {
            options.workers = std::atoi(value), ++i;
        } else if (arg == "--seconds") {
            options.seconds = std::atof(value), ++i;
        } else if (arg == "--fps") {
            options.fps = std::atof(value), ++i;
        } else if (arg == "--in-flight") {
            // The comma binds more loosely than the assignment and the conditional, so the value's
            // argument is skipped whether it is "all" or a number.
            options.in_flight = std::string(value) == "all" ? kAll : std::strtoull(value, nullptr, 10), ++i;
        } else if (arg == "--limit") {
            options.limit = std::strtoull(value, nullptr, 10), ++i;
        } else {
            // Anything unrecognised becomes the workload, and the last one wins. A mistyped
            // "--frame 10" thus ends as workload "10", which RunOne rejects with status 2.
            options.workload = arg;
        }
    }
    return options;
}

int RunOne(const std::string& workload, const Options& options)
{
    // Stored before the event loop is initialised and before PoolSize reads the setting.
    if (options.workers > 0) {
        kz::Res::Set(options.workers, "/system/num_threads");
    } else if (workload == "paced") {
        // The paced workload defaults to 2 workers instead of the machine's pool size; --workers
        // overrides this.
        kz::Res::Set(2, "/system/num_threads");
    }
    kz::EventLoop::Init();
    int status = 0;
    // Failures become a status instead of leaving the function, so the shutdown and the removal of
    // the directory below run for a failed workload too.
    try {
        if (workload == "rows") {
            Rows(options);
        } else if (workload == "images") {
            Images(options);
        } else if (workload == "paced") {
            PacedRun(options);
        } else {
            fmt::print(stderr, "unknown workload '{}'\n", workload);
            status = 2;
        }
    } catch (const std::exception& error) {
        fmt::print(stderr, "{}: {}\n", workload, error.what());
        status = 1;
    }
    kz::EventLoop::Shutdown();
    kz::ShutdownH5Thread();
    // With an error code remove_all reports trouble without throwing. It clears the directory
    // along with a file left behind by a workload that failed before its own remove.
    std::error_code ec;
    fs::remove_all(BenchDir(), ec);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = Parse(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    if (options.workload != "all") {
        // A single workload runs in this process, without a fork, and its status is passed on as
        // it is, including 2 for an unknown name.
        return RunOne(options.workload, options);
    }
    int status = 0;
    for (const char* workload : {"rows", "images", "paced"}) {
        // Text still in the buffer would be duplicated by fork and printed by the child as well.
        std::fflush(stdout);
        // Fork copies only the calling thread. The parent has not called RunOne on this path, so
        // each child sets up its own event loop there.
        const pid_t child = fork();
        if (child == 0) {
            const int child_status = RunOne(workload, options);
            std::fflush(stdout);
            // _exit skips the exit handlers and destructors inherited from the parent; it does not
            // flush stdio either, hence the fflush before it.
            _exit(child_status);
        }
        int child_status = 0;
        // Waiting here runs the workloads one after another, so they do not compete for the cores.
        waitpid(child, &child_status, 0);
        // A child killed by a signal counts as failed too. The remaining workloads still run, and
        // every kind of failure ends as status 1.
        if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) {
            status = 1;
        }
    }
    return status;
}
