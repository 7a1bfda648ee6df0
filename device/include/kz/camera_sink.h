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
#include <opencv2/core.hpp>

namespace kz {

// The processing loop between a camera and everything that looks at built frames. It takes every frame the
// camera grabs, has the frame builder build it, several frames at a time on the worker pool, and hands the
// built frames out strictly in the camera's order: to the queues subscribed to it (its AsyncQueueSink
// base), as its last frame, and to the coroutines waiting for the next frame.
//
// A frame whose build fails is neither delivered, stored nor announced; the frames after it still are. A
// sink over no camera (an empty pointer) stays idle: it has no builder and delivers nothing.
//
// Made as a shared object, constructed and destroyed on the UI thread with the event loop running.
class CameraSink : public AsyncQueueSink<std::shared_ptr<Frame>>, public TaskGroup {
public:
    // Makes the GPU frame builder (MakeGpuFrameBuilder) when there is a camera and starts the pump.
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
    std::shared_ptr<Frame> GetLastFrame() const { return last_frame_.load(std::memory_order_acquire); }

private:
    // The pump: pops the camera's frames, numbers each and starts its build without waiting for it.
    asio::awaitable<void> AsyncRoutine();
    // Builds frame f (prev: the frame popped before it, may be empty) and delivers it at ticket t's turn.
    asio::awaitable<void> AsyncProcess(std::uint64_t t, std::shared_ptr<Frame> f, std::shared_ptr<Frame> prev);

    const std::shared_ptr<Camera> camera_;
    std::unique_ptr<FrameBuilder> builder_;
    AsyncSeq sequencer_;
    // No state of its own: its waiters are in AsyncWaitForNextFrame, woken after every delivered frame.
    mutable AsyncCondition new_frame_;
    std::atomic<std::shared_ptr<Frame>> last_frame_;
};

} // namespace kz
