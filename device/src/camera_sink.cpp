#include "kz/camera_sink.h"

#include "kz/async.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/gpu_frame_builder.h"

#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <set>
#include <spdlog/spdlog.h>
#include <utility>

namespace kz {

namespace {

using FramePtr = std::shared_ptr<Frame>;
using namespace std::chrono_literals;

constexpr auto kDropReportInterval = 1s;

std::unique_ptr<FrameBuilder> BuilderFor(const std::shared_ptr<Camera>& camera)
{
    return camera ? MakeGpuFrameBuilder() : nullptr;
}

// The frames of one camera run dropped at the bound of frames in flight: reported at most once a second
// while they happen, and in full at the end of the run (or when the pump ends).
class DropReport {
public:
    DropReport(std::atomic<std::uint64_t>* total, std::uint64_t bound) : total_(total), bound_(bound) {}
    ~DropReport() { EndOfRun(); }
    DropReport(const DropReport&) = delete;
    DropReport& operator=(const DropReport&) = delete;

    void Drop(std::uint64_t frames = 1)
    {
        total_->fetch_add(frames, std::memory_order_relaxed);
        run_ += frames;
        const auto now = std::chrono::steady_clock::now();
        if (!last_line_ || now - *last_line_ >= kDropReportInterval) {
            spdlog::warn("CameraSink: {} frames dropped so far in this run at the bound of {} frames in flight "
                         "(/camera/max_in_flight)",
                         run_, bound_);
            last_line_ = now;
        }
    }

    void EndOfRun()
    {
        if (run_ > 0) {
            spdlog::warn("CameraSink: {} frames dropped in this run at the bound of {} frames in flight "
                         "(/camera/max_in_flight)",
                         run_, bound_);
        }
        run_ = 0;
        last_line_.reset();
    }

private:
    std::atomic<std::uint64_t>* total_;
    const std::uint64_t bound_;
    std::uint64_t run_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_line_;
};

// Whether the builder can take the frame's size; an empty image is left to the builder, which refuses it.
// A size that cannot be built is logged the first time it comes.
bool Buildable(const Frame& frame, std::set<std::pair<int, int>>& refused)
{
    const int rows = frame.gpu_image.rows();
    const int cols = frame.gpu_image.cols();
    if (frame.gpu_image.empty() || GpuFrameBuilder::IsBuildableSize(rows, cols)) {
        return true;
    }
    if (refused.emplace(cols, rows).second) {
        spdlog::error("CameraSink: frames of {} x {} pixels cannot be built: the width and the height must each be a "
                      "multiple of 4 or 3 more than one; frames of this size are dropped",
                      cols, rows);
    }
    return false;
}

} // namespace

CameraSink::CameraSink(std::shared_ptr<Camera> camera) : CameraSink(camera, BuilderFor(camera)) {}

CameraSink::CameraSink(std::shared_ptr<Camera> camera, std::unique_ptr<FrameBuilder> builder)
    : camera_(std::move(camera)), builder_(std::move(builder)), max_in_flight_(MaxFramesInFlight())
{
    if (!camera_ || !builder_) {
        spdlog::info("CameraSink: no {}, the sink stays idle", camera_ ? "frame builder" : "camera");
        return;
    }
    StartInPool(AsyncRoutine(), TaskGroup::DefaultHandler);
}

CameraSink::~CameraSink()
{
    Stop();
}

asio::awaitable<void> CameraSink::AsyncRoutine()
{
    // Frames grabbed before this subscription are not seen. Dropping the queue when the pump ends is the
    // unsubscription. While the pump waits for a turn on a busy pool, the camera's frames wait here: no more
    // of them than may be in flight, the oldest dropped and counted with the others. The end of a run (an
    // empty frame) is never dropped, so every run's end and its drop line are seen.
    auto queue = std::make_shared<AsyncQueue<FramePtr>>(max_in_flight_, [](const FramePtr& f) { return !f; });
    camera_->Subscribe(queue);
    // The last frame handed to the builder: a dropped frame is never built, so no frame waits for it.
    FramePtr prev;
    DropReport drops(&dropped_, max_in_flight_);
    std::set<std::pair<int, int>> refused_sizes;
    for (;;) {
        FramePtr frame = co_await queue->AsyncPop();
        if (const std::uint64_t lost = queue->TakeDropped(); lost > 0) {
            drops.Drop(lost);
        }
        if (!frame) {
            // The end of a camera run.
            drops.EndOfRun();
            spdlog::error("CameraSink: frame is null");
            co_await AsyncSleep(std::chrono::milliseconds(100));
            continue;
        }
        if (!Buildable(*frame, refused_sizes)) {
            continue;
        }
        if (frames_in_flight_.load() >= max_in_flight_) {
            drops.Drop();
            continue;
        }
        InFlight slot(&frames_in_flight_);
        const std::uint64_t ticket = sequencer_.Acquire();
        StartInPool(AsyncProcess(ticket, frame, prev, std::move(slot)), TaskGroup::DefaultHandler);
        prev = std::move(frame);
    }
}

asio::awaitable<void> CameraSink::AsyncProcess(std::uint64_t t, std::shared_ptr<Frame> f, std::shared_ptr<Frame> prev,
                                               [[maybe_unused]] InFlight slot)
{
    // The frame leaves the count of frames in flight with this task's state (slot), whichever way it ends.
    // A frame whose build fails or is cancelled releases its ticket early; the sequencer passes over it
    // at its turn, so the frames behind it are still delivered.
    AsyncSeqGuard guard(&sequencer_, t);
    // The task was started inline on the pump's thread: the build goes to a fresh pool turn, so the pump
    // takes the next frame at once and the builds spread over the pool.
    co_await AsyncYield();
    co_await builder_->AsyncMakeFrame(f, std::move(prev), true);
    co_await sequencer_.AsyncWait(t);
    Push(f);
    {
        const std::lock_guard lock(last_frame_mutex_);
        last_frame_ = f;
    }
    new_frame_.Notify([] {});
}

asio::awaitable<std::shared_ptr<Frame>> CameraSink::AsyncWaitForNextFrame() const
{
    const auto start = Frame::Clock::now();
    FramePtr result;
    auto grabbed_since = [&] {
        result = GetLastFrame();
        return !result || result->host_time >= start;
    };
    co_await new_frame_.AsyncWait(grabbed_since);
    co_return result;
}

asio::awaitable<void> CameraSink::AsyncSetBlank(const cv::Mat& blank)
{
    if (builder_) {
        co_await builder_->AsyncSetBlank(blank);
    }
}

} // namespace kz
