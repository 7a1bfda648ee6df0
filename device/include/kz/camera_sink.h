#pragma once

#include "kz/async_condition.h"
#include "kz/async_queue.h"
#include "kz/async_seq.h"
#include "kz/camera.h"
#include "kz/frame.h"
#include "kz/frame_builder.h"
#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <utility>

namespace kz {

// The processing loop between a camera and everything that looks at built frames. It takes every frame the
// camera grabs, has the frame builder build it, several frames at a time on the worker pool, and hands the
// built frames out strictly in the camera's order: to the queues subscribed to it (its AsyncQueueSink
// base), as its last frame, and to the coroutines waiting for the next frame.
//
// A frame whose build fails is neither delivered, stored nor announced; the frames after it still are. A
// sink over no camera (an empty pointer) stays idle: it has no builder and delivers nothing.
//
// Frames in flight are bounded: a frame that arrives while "/camera/max_in_flight" frames (default twice
// the worker count, "/system/num_threads") are being built or wait for their turn is dropped, so memory
// stays flat when the camera is faster than the builder. Drops are counted and logged at warning level at
// most once a second while they happen and once at the end of the run. A frame of a size the builder cannot
// take is dropped too, with one error line per size.
//
// Made as a shared object, constructed and destroyed on the UI thread with the event loop running.
class CameraSink : public AsyncQueueSink<std::shared_ptr<Frame>>, public TaskGroup {
public:
    // Makes the GPU frame builder (MakeGpuFrameBuilder) when there is a camera and starts the pump.
    // "/camera/max_in_flight" below 1 is refused with invalid_argument.
    explicit CameraSink(std::shared_ptr<Camera> camera);
    // The same with the given builder. Without a camera or without a builder the sink stays idle.
    CameraSink(std::shared_ptr<Camera> camera, std::unique_ptr<FrameBuilder> builder);
    // Stops every task of the sink first, so no frame task uses the builder while it goes.
    ~CameraSink() override;

    // The newest built frame grabbed at or after the moment of the call: completes with the first built
    // frame after which such a frame is the last frame. Returns an empty pointer at once while no frame has
    // been built. No deadline: it ends early only when the caller is cancelled ("terminal").
    asio::awaitable<std::shared_ptr<Frame>> AsyncWaitForNextFrame() const;

    // Hands the background to the builder and completes when the builder has taken it; completes at once
    // without a builder. The caller keeps the image alive until then.
    asio::awaitable<void> AsyncSetBlank(const cv::Mat& blank);

    const std::shared_ptr<Camera>& GetCamera() const { return camera_; }
    // The newest built frame; empty before the first. Any thread.
    std::shared_ptr<Frame> GetLastFrame() const
    {
        const std::lock_guard lock(last_frame_mutex_);
        return last_frame_;
    }
    // Frames dropped since construction because the bound of frames in flight was reached. Any thread.
    std::uint64_t GetDroppedFrames() const { return dropped_.load(std::memory_order_relaxed); }

private:
    // The pump: pops the camera's frames, numbers each and starts its build without waiting for it.
    asio::awaitable<void> AsyncRoutine();
    // One frame counted in frames_in_flight_ until the task that holds it has ended.
    class InFlight {
    public:
        explicit InFlight(std::atomic<std::uint64_t>* count) : count_(count) { count_->fetch_add(1); }
        InFlight(InFlight&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
        InFlight& operator=(InFlight&&) = delete;
        ~InFlight()
        {
            if (count_) {
                count_->fetch_sub(1);
            }
        }

    private:
        std::atomic<std::uint64_t>* count_;
    };

    // Builds frame f (prev: the frame handed to the builder before it, may be empty) and delivers it at
    // ticket t's turn.
    asio::awaitable<void> AsyncProcess(std::uint64_t t, std::shared_ptr<Frame> f, std::shared_ptr<Frame> prev,
                                       InFlight slot);

    const std::shared_ptr<Camera> camera_;
    std::unique_ptr<FrameBuilder> builder_;
    AsyncSeq sequencer_;
    // No state of its own: its waiters are in AsyncWaitForNextFrame, woken after every delivered frame.
    mutable AsyncCondition new_frame_;
    // A plain mutex rather than std::atomic<std::shared_ptr>, whose lock bit the thread checker cannot see.
    mutable std::mutex last_frame_mutex_;
    std::shared_ptr<Frame> last_frame_;  // guarded by last_frame_mutex_
    const std::uint64_t max_in_flight_;
    // Frames handed to the builder whose tasks have not ended yet.
    std::atomic<std::uint64_t> frames_in_flight_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace kz
