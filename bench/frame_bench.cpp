// Frame building from the simulated camera to delivery: the camera as fast as the builder takes its frames
// (or free-running), the camera sink with the GPU frame builder and a background set. Prints built frames
// per second, particles per second, the latency from the camera's buffer to delivery (p50, p99), the peak
// number of frames in flight, the frames the sink dropped at its bound, the process memory (resident set
// at the start of the measurement, at its end, and its peak), the mean time of each step of a frame's build
// (from the frame's step times) and the share of the process's processor time spent on each thread.
//
//   kz_frame_bench [--workload A|B] [--size WxH] [--particles N] [--seconds S] [--warmup S]
//                  [--threads N] [--cv-threads N] [--frames N] [--max-in-flight N] [--free]
//                  [--replay DIR --blank FILE] [--dump FILE]
//
// Workload A: 1440x1080 Mono8 with 50 particles per frame; B: 2048x1536 with 300. The synthetic scene is
// rendered once into --frames images (default 64) that the simulated camera replays in a loop, so the
// scene renderer's own cost does not limit the rate. --replay takes a folder of 8-bit images instead, with
// the background image --blank. --threads sets the worker pool (default: all cores), --cv-threads the
// image library's own threads (default 1). --dump writes every delivered frame's particles to FILE, one
// line per frame ("id count x,y x,y ..." with the centres rounded to 0.001 px, in the frame's order), so
// that two builds of the same frames can be compared.
//
// --max-in-flight sets the camera sink's bound of frames in flight ("/camera/max_in_flight", default twice
// the worker threads). By default the camera is triggered whenever fewer than that many frames are between
// its exposure and their delivery: the highest rate the builder sustains without drops. --free lets the
// camera run as fast as it can instead: the sink drops what it cannot build, and the memory stays flat.

#include "kz/async.h"
#include "kz/camera_ids.h"
#include "kz/camera_scene.h"
#include "kz/camera_sim.h"
#include "kz/camera_sink.h"
#include "kz/event_loop.h"
#include "kz/res.h"
#include "kz/task_group.h"

#include <algorithm>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <spdlog/spdlog.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kz;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using FramePtr = std::shared_ptr<Frame>;
using FrameQueue = AsyncQueue<FramePtr>;
namespace fs = std::filesystem;

struct Options {
    int width = 1440;
    int height = 1080;
    double particles = 50.0;
    double seconds = 10.0;
    double warmup = 2.0;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int cv_threads = 1;
    int frames = 64;
    int max_in_flight = -1;  // -1: the sink's default, twice the worker threads
    bool free = false;       // the camera free-running rather than paced by the frames in flight
    std::string replay;
    std::string blank;
    std::string dump;
};

[[noreturn]] void Usage(const char* why)
{
    std::fprintf(stderr,
                 "%s\nusage: kz_frame_bench [--workload A|B] [--size WxH] [--particles N] [--seconds S] "
                 "[--warmup S] [--threads N] [--cv-threads N] [--frames N] [--max-in-flight N] [--free] "
                 "[--replay DIR --blank FILE] [--dump FILE]\n",
                 why);
    std::exit(2);
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(("missing value of " + arg).c_str());
            }
            return argv[++i];
        };
        if (arg == "--workload") {
            const std::string w = value();
            if (w == "A") {
                o.width = 1440, o.height = 1080, o.particles = 50;
            } else if (w == "B") {
                o.width = 2048, o.height = 1536, o.particles = 300;
            } else {
                Usage("the workload is A or B");
            }
        } else if (arg == "--size") {
            if (std::sscanf(value().c_str(), "%dx%d", &o.width, &o.height) != 2) {
                Usage("--size takes WxH");
            }
        } else if (arg == "--particles") {
            o.particles = std::atof(value().c_str());
        } else if (arg == "--seconds") {
            o.seconds = std::atof(value().c_str());
        } else if (arg == "--warmup") {
            o.warmup = std::atof(value().c_str());
        } else if (arg == "--threads") {
            o.threads = std::atoi(value().c_str());
        } else if (arg == "--cv-threads") {
            o.cv_threads = std::atoi(value().c_str());
        } else if (arg == "--frames") {
            o.frames = std::atoi(value().c_str());
        } else if (arg == "--max-in-flight") {
            o.max_in_flight = std::atoi(value().c_str());
        } else if (arg == "--free") {
            o.free = true;
        } else if (arg == "--replay") {
            o.replay = value();
        } else if (arg == "--blank") {
            o.blank = value();
        } else if (arg == "--dump") {
            o.dump = value();
        } else {
            Usage(("unknown argument " + arg).c_str());
        }
    }
    if (o.max_in_flight < 0) {
        o.max_in_flight = 2 * o.threads;
    }
    if (o.max_in_flight < 1 || o.threads < 1 || o.frames < 2 || o.seconds <= 0 || (o.replay.empty() != o.blank.empty())) {
        Usage("bad arguments");
    }
    return o;
}

// Minor page faults of the process so far (from /proc/self/stat).
double PageFaults()
{
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // After the name: state is the 1st, minflt the 8th.
    for (int k = 1; k <= 8 && rest >> field; ++k) {
    }
    return std::atof(field.c_str());
}

// Resident and peak resident memory of the process in MiB (from /proc/self/status).
std::pair<double, double> Memory()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    double rss = 0, peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            rss = std::atof(line.c_str() + 6) / 1024.0;
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return {rss, peak};
}

// The camera's buffers: the trigger keeps at most kCameraBuffers exposures waiting in the camera, two less
// than it has, so that no exposure finds every buffer taken.
constexpr std::uint64_t kCameraBuffers = 8;

// Renders the synthetic scene into a folder for the camera to replay, and its background.
void RenderScene(const Options& o, const fs::path& folder, const fs::path& blank)
{
    camsim::SceneConfig config;
    config.phase_frames = {0, 0, 0, 0};
    config.particles = o.particles;
    const camsim::SceneGenerator scene(config, o.width, o.height);
    cv::Mat image;
    for (int k = 1; k <= o.frames; ++k) {
        scene.Render(static_cast<std::uint64_t>(k), {}, image);
        cv::imwrite((folder / fmt::format("frame_{:05}.bmp", k)).string(), image);
    }
    camsim::SceneConfig empty = config;
    empty.particles = 0;
    camsim::SceneGenerator(empty, o.width, o.height).Render(1, {}, image);
    cv::imwrite(blank.string(), image);
}

// What the consumers saw, shared with the coroutines that count.
struct Counts {
    std::mutex mutex;
    std::condition_variable delivery;  // notified at every delivered frame
    Clock::time_point window_start;  // frames delivered before are not counted
    std::uint64_t delivered = 0;     // frames the sink delivered
    std::uint64_t counted = 0;       // delivered inside the window
    std::uint64_t particles = 0;     // of the counted frames
    std::vector<double> latency_ms;  // host time to delivery, counted frames
    // Per step of the build: the summed time (ms) and the counted frames that went through it.
    std::map<std::string, std::pair<double, std::uint64_t>> steps;
    bool dump = false;               // keep the particles of every delivered frame
    std::vector<std::string> dumped; // one line per delivered frame, in delivery order
};

std::string DumpLine(const Frame& f)
{
    std::string line = fmt::format("{} {}", f.id, f.particles.size());
    for (const auto& p : f.particles) {
        line += fmt::format(" {:.3f},{:.3f}", p->cx, p->cy);
    }
    return line;
}

// The steps of a frame's build reported, as pairs of the frame's step times; a frame without one of the
// two times (no candidates: no contours, no patches) does not count for that step.
struct Step {
    const char* name;
    const char* from;
    const char* to;
};
constexpr Step kSteps[] = {
    {"whole build", "enter", "exit"},
    {"  whole-frame operations", "enter", "sent"},
    {"  wait for the quarter image", "sent", "flag0"},
    {"  fill flag", "flag0", "flag1"},
    {"  contours", "patch0", "patch1"},
    {"  patches (cut, features)", "p0", "p1"},
};

void AddSteps(const Frame& f, Counts* counts)
{
    for (const Step& step : kSteps) {
        const auto from = f.step_times.find(step.from);
        const auto to = f.step_times.find(step.to);
        if (from == f.step_times.end() || to == f.step_times.end()) {
            continue;
        }
        auto& [sum, n] = counts->steps[step.name];
        sum += std::chrono::duration<double, std::milli>(to->second - from->second).count();
        ++n;
    }
}

// Processor time (user and system, in clock ticks) of each thread of the process, with its name, and the
// time it was ready to run but waited for a core (seconds, from the scheduler's statistics).
struct ThreadTime {
    std::string name;
    double ticks = 0;
    double waited = 0;
};

std::map<int, ThreadTime> ThreadTimes()
{
    std::map<int, ThreadTime> times;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        return times;
    }
    while (const dirent* entry = readdir(dir)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) {
            continue;
        }
        std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // "tid (name) state ...": the fields after the name, utime and stime being the 12th and 13th.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int k = 1; k <= 13 && rest >> field; ++k) {
            if (k == 12) {
                utime = std::atof(field.c_str());
            } else if (k == 13) {
                stime = std::atof(field.c_str());
            }
        }
        double waited = 0;
        std::ifstream schedstat(fmt::format("/proc/self/task/{}/schedstat", tid));
        double on_core_ns = 0, waited_ns = 0;
        if (schedstat >> on_core_ns >> waited_ns) {
            waited = waited_ns * 1e-9;
        }
        times[tid] = {line.substr(open + 1, close - open - 1), utime + stime, waited};
    }
    closedir(dir);
    return times;
}

// Frames the camera has pushed: every buffer it has handed out but the run's first, which gives no frame.
std::uint64_t Grabbed()
{
    const auto sensor = camsim::Counters(0);
    return sensor && sensor->delivered > 0 ? sensor->delivered - 1 : 0;
}

asio::awaitable<void> CountDelivered(std::shared_ptr<FrameQueue> queue, Counts* counts)
{
    for (;;) {
        const FramePtr f = co_await queue->AsyncPop();
        const auto now = Clock::now();
        std::lock_guard lock(counts->mutex);
        ++counts->delivered;
        counts->delivery.notify_all();
        if (counts->dump) {
            counts->dumped.push_back(DumpLine(*f));
        }
        if (now >= counts->window_start) {
            ++counts->counted;
            counts->particles += f->particles.size();
            counts->latency_ms.push_back(std::chrono::duration<double, std::milli>(now - f->host_time).count());
            AddSteps(*f, counts);
        }
    }
}

asio::awaitable<void> SetBlank(CameraSink* sink, cv::Mat blank)
{
    co_await sink->AsyncSetBlank(blank);
}

asio::awaitable<void> Sleep(std::chrono::nanoseconds d)
{
    co_await AsyncSleep(d);
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0.0;
    }
    const auto k = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

int Run(const Options& o)
{
    fs::path folder = o.replay;
    fs::path blank_file = o.blank;
    fs::path scratch;
    if (o.replay.empty()) {
        scratch = fs::temp_directory_path() / fmt::format("kz_frame_bench_{}", ::getpid());
        fs::create_directories(scratch);
        folder = scratch / "frames";
        fs::create_directories(folder);
        blank_file = scratch / "blank.bmp";
        RenderScene(o, folder, blank_file);
    }
    const cv::Mat blank = cv::imread(blank_file.string(), cv::IMREAD_GRAYSCALE);
    if (blank.empty()) {
        std::fprintf(stderr, "cannot read the background %s\n", blank_file.string().c_str());
        return 1;
    }

    camsim::CameraConfig camera_config;
    const bool triggered = !o.free;
    // Triggered: each pulse exposes one frame at once; free: as fast as the buffers come back.
    camera_config.pacing = triggered ? camsim::Pacing::step : camsim::Pacing::free;
    camera_config.message_period_ms = 0;
    camera_config.buffer_count_min = kCameraBuffers + 2;
    camera_config.replay_folder = folder.string();
    camsim::Configure(camsim::SimConfig{{camera_config}});

    Counts counts;
    counts.dump = !o.dump.empty();
    {
        auto camera = std::make_shared<CameraIds>(0, 1.0);
        auto sink = std::make_shared<CameraSink>(camera);
        if (EventLoop::Run(SetBlank(sink.get(), blank))) {
            std::fprintf(stderr, "the background does not fit the frames\n");
            return 1;
        }
        TaskGroup consumers;
        auto delivered = std::make_shared<FrameQueue>();
        sink->Subscribe(delivered);
        counts.window_start = Clock::time_point::max();
        consumers.StartInPool(CountDelivered(delivered, &counts), TaskGroup::DefaultHandler);
        camera->Start(0, 0, 0, 0, CameraRot::none, triggered ? CameraTrigger::rising : CameraTrigger::none, 5000);
        std::atomic<bool> stop_trigger{false};
        std::thread trigger;
        if (triggered) {
            trigger = std::thread([&] {
                while (!stop_trigger) {
                    const auto sensor = camsim::Counters(0);
                    std::unique_lock lock(counts.mutex);
                    const std::uint64_t delivered_so_far = counts.delivered;
                    const std::uint64_t exposed = sensor ? sensor->exposures - sensor->lost : 0;
                    if (sensor && exposed - delivered_so_far >= static_cast<std::uint64_t>(o.max_in_flight)) {
                        // At the bound: wait for a delivery rather than polling (a bounded wait, so that
                        // the end of the run is seen).
                        counts.delivery.wait_for(lock, 1ms, [&] { return counts.delivered != delivered_so_far; });
                        continue;
                    }
                    lock.unlock();
                    // A pulse only while the camera has a buffer free: a pulse without one loses the
                    // exposure (and spins this thread), and the frames that follow meet another
                    // predecessor than in a run without losses.
                    if (sensor && exposed - delivered_so_far < static_cast<std::uint64_t>(o.max_in_flight) &&
                        exposed - sensor->delivered < kCameraBuffers) {
                        camsim::TriggerPulse(0);
                    } else {
                        std::this_thread::sleep_for(50us);
                    }
                }
            });
        }

        const auto started = Clock::now();
        const auto window_start = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
        const auto end = window_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
        // Frames between the camera's push and their delivery or drop.
        const auto in_flight = [&] {
            const std::uint64_t grabbed = Grabbed();
            const std::uint64_t dropped = sink->GetDroppedFrames();
            std::lock_guard lock(counts.mutex);
            const std::uint64_t gone = counts.delivered + dropped;
            return grabbed > gone ? grabbed - gone : 0;
        };
        std::uint64_t peak_in_flight = 0;
        std::uint64_t grabbed_start = 0;
        std::uint64_t dropped_start = 0;
        double rss_start = 0;
        double faults_start = 0;
        std::map<int, ThreadTime> threads_start;
        bool in_window = false;
        auto next_sample = started + 10s;
        while (Clock::now() < end) {
            EventLoop::Run(Sleep(10ms));
            const std::uint64_t now_in_flight = in_flight();
            peak_in_flight = std::max(peak_in_flight, now_in_flight);
            if (Clock::now() >= next_sample) {
                // Every ten seconds: whether the memory stays flat.
                std::printf("  at %3.0f s: RSS %6.0f MiB, %llu frames in flight, %llu dropped\n",
                            std::chrono::duration<double>(Clock::now() - started).count(), Memory().first,
                            static_cast<unsigned long long>(now_in_flight),
                            static_cast<unsigned long long>(sink->GetDroppedFrames()));
                std::fflush(stdout);
                next_sample += 10s;
            }
            if (!in_window && Clock::now() >= window_start) {
                in_window = true;
                grabbed_start = Grabbed();
                dropped_start = sink->GetDroppedFrames();
                {
                    std::lock_guard lock(counts.mutex);
                    counts.window_start = Clock::now();
                }
                rss_start = Memory().first;
                faults_start = PageFaults();
                peak_in_flight = in_flight();
                threads_start = ThreadTimes();
            }
        }
        const std::uint64_t grabbed = Grabbed() - grabbed_start;
        const std::uint64_t dropped = sink->GetDroppedFrames() - dropped_start;
        const auto sensor_end = camsim::Counters(0);
        const std::uint64_t lost = sensor_end ? sensor_end->lost : 0;
        const auto [rss_end, rss_peak] = Memory();
        const double faults = PageFaults() - faults_start;
        const auto threads_end = ThreadTimes();
        Counts result;
        {
            std::lock_guard lock(counts.mutex);
            result.counted = counts.counted;
            result.particles = counts.particles;
            result.latency_ms = counts.latency_ms;
            result.steps = counts.steps;
            result.dumped = counts.dumped;
        }
        const double window = std::chrono::duration<double>(Clock::now() - counts.window_start).count();
        stop_trigger = true;
        if (trigger.joinable()) {
            trigger.join();
        }
        camera->Stop();
        consumers.Stop();
        sink.reset();

        std::printf("frame building: %dx%d, %s, worker threads %d, image library threads %d, at most %d frames in "
                    "flight, %s\n",
                    blank.cols, blank.rows,
                    o.replay.empty() ? fmt::format("{} particles in view ({} frames replayed)", o.particles, o.frames).c_str()
                                     : fmt::format("replay of {}", o.replay).c_str(),
                    o.threads, o.cv_threads, o.max_in_flight, triggered ? "camera paced" : "camera free-running");
        std::printf("  built frames/s      %10.1f   (%llu frames in %.1f s)\n", result.counted / window,
                    static_cast<unsigned long long>(result.counted), window);
        std::printf("  particles/s         %10.1f   (%.1f per frame)\n", result.particles / window,
                    result.counted ? static_cast<double>(result.particles) / result.counted : 0.0);
        std::printf("  latency p50 / p99   %7.2f / %.2f ms (camera buffer to delivery)\n",
                    Percentile(result.latency_ms, 0.50), Percentile(result.latency_ms, 0.99));
        std::printf("  frames grabbed/s    %10.1f   (%llu frames)\n", grabbed / window,
                    static_cast<unsigned long long>(grabbed));
        std::printf("  frames dropped      %10llu   (%.1f %% of those grabbed, at the sink's bound)\n",
                    static_cast<unsigned long long>(dropped), grabbed ? 100.0 * dropped / grabbed : 0.0);
        std::printf("  peak frames in flight %8llu\n", static_cast<unsigned long long>(peak_in_flight));
        std::printf("  exposures lost      %10llu   (no free camera buffer, whole run)\n",
                    static_cast<unsigned long long>(lost));
        std::printf("  memory (RSS)        %7.0f MiB at start, %.0f MiB at end, peak %.0f MiB\n", rss_start, rss_end,
                    rss_peak);
        std::printf("  mean time per step (ms, over the frames that went through it):\n");
        for (const Step& step : kSteps) {
            const auto it = result.steps.find(step.name);
            if (it != result.steps.end() && it->second.second > 0) {
                std::printf("    %-30s %8.3f   (%llu frames)\n", step.name, it->second.first / it->second.second,
                            static_cast<unsigned long long>(it->second.second));
            }
        }
        // The share of the processor time of the window spent on each thread (threads under 0.5 % left out).
        std::vector<std::pair<double, std::string>> shares;
        double total = 0;
        double waited = 0;
        for (const auto& [tid, end_time] : threads_end) {
            const auto it = threads_start.find(tid);
            const double used = end_time.ticks - (it != threads_start.end() ? it->second.ticks : 0.0);
            waited += end_time.waited - (it != threads_start.end() ? it->second.waited : 0.0);
            total += used;
            shares.emplace_back(used, fmt::format("{}:{}", end_time.name, tid));
        }
        std::sort(shares.rbegin(), shares.rend());
        const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        std::printf("  page faults/frame   %10.1f\n", result.counted ? faults / result.counted : 0.0);
        std::printf("  processor time      %10.2f   ms per built frame (all threads)\n",
                    result.counted ? 1e3 * total / ticks / result.counted : 0.0);
        std::printf("  processor time      %10.1f   cores busy on average; share per thread:\n",
                    total / ticks / window);
        for (const auto& [used, name] : shares) {
            if (total > 0 && used / total >= 0.005) {
                std::printf("    %-24s %5.1f %%\n", name.c_str(), 100.0 * used / total);
            }
        }
        // Threads ready to run but kept off a core (by the machine's other load or by too many threads).
        std::printf("  waiting for a core  %10.1f   threads on average (ready to run, not running)\n",
                    waited / window);
        if (!o.dump.empty()) {
            std::ofstream out(o.dump);
            for (const std::string& line : result.dumped) {
                out << line << '\n';
            }
        }
    }
    if (!scratch.empty()) {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = Parse(argc, argv);
    spdlog::set_level(spdlog::level::warn);
    cv::setNumThreads(options.cv_threads);
    Res::Set(options.threads, "/system/num_threads");
    Res::Set(options.max_in_flight, "/camera/max_in_flight");
    EventLoop::Init();
    int rc = 0;
    try {
        rc = Run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kz_frame_bench: %s\n", e.what());
        rc = 1;
    }
    EventLoop::Shutdown();
    return rc;
}
