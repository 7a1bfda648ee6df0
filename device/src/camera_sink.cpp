#include "kz/camera_sink.h"

#include "kz/async.h"

#include <chrono>
#include <spdlog/spdlog.h>
#include <utility>

namespace kz {

namespace {

using FramePtr = std::shared_ptr<Frame>;

std::unique_ptr<FrameBuilder> BuilderFor(const std::shared_ptr<Camera>& camera)
{
    return camera ? MakeGpuFrameBuilder() : nullptr;
}

} // namespace

CameraSink::CameraSink(std::shared_ptr<Camera> camera) : CameraSink(camera, BuilderFor(camera)) {}

CameraSink::CameraSink(std::shared_ptr<Camera> camera, std::unique_ptr<FrameBuilder> builder)
    : camera_(std::move(camera)), builder_(std::move(builder))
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
    // unsubscription.
    auto queue = std::make_shared<AsyncQueue<FramePtr>>(0);
    camera_->Subscribe(queue);
    FramePtr prev;
    for (;;) {
        FramePtr frame = co_await queue->AsyncPop();
        if (!frame) {
            // The end of a camera run.
            spdlog::error("CameraSink: frame is null");
            co_await AsyncSleep(std::chrono::milliseconds(100));
            continue;
        }
        const std::uint64_t ticket = sequencer_.Acquire();
        StartInPool(AsyncProcess(ticket, frame, prev), TaskGroup::DefaultHandler);
        prev = std::move(frame);
    }
}

asio::awaitable<void> CameraSink::AsyncProcess(std::uint64_t t, std::shared_ptr<Frame> f, std::shared_ptr<Frame> prev)
{
    // A frame whose build fails or is cancelled releases its ticket early; the sequencer passes over it
    // at its turn, so the frames behind it are still delivered.
    AsyncSeqGuard guard(&sequencer_, t);
    co_await builder_->AsyncMakeFrame(f, std::move(prev), true);
    co_await sequencer_.AsyncWait(t);
    Push(f);
    last_frame_.store(f, std::memory_order_release);
    new_frame_.Notify([] {});
}

asio::awaitable<std::shared_ptr<Frame>> CameraSink::AsyncWaitForNextFrame() const
{
    const auto start = Frame::Clock::now();
    FramePtr result;
    auto grabbed_since = [&] {
        result = last_frame_.load(std::memory_order_acquire);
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
