#pragma once

#include "kz/async_queue.h"
#include "kz/frame.h"
#include "kz/pub.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

namespace kz {

class CameraSink;
class FrameAppender;
class H5File;

// Streams the processed frames of one camera sink into one recording file. For each recording it
// subscribes a frame queue to the sink, waits for the flow channel to fill (unless in manual mode),
// hands every frame to a FrameAppender on the file, ends by itself after a run of empty frames (not in
// manual mode) or at an empty frame pointer (the stream ended), or when its task is cancelled, waits
// for the images still being compressed and then releases the appender, which writes what it holds and
// closes the recording's datasets. It publishes its state and a count to its subscribers throughout.
//
// UI thread only (the thread that awaits AsyncRecord); the sink pushes into the queue from its own
// threads. One recording at a time; the recorder is destroyed only when no recording runs.
class CameraRecorder : public Pub<CameraRecorder> {
public:
    enum class State : int32_t {
        idle = 0,      // after construction and at the end of every recording
        priming = 1,   // the queue is subscribed; waiting for the first non-empty frame
        recording = 2, // after every frame past priming that does not end the recording
        writing = 3,   // every 50 ms after the stream stopped, while images are still unappended
    };
    struct Status {
        State state = State::idle;
        // priming: 0; recording and writing: the appender's pending images; idle: the last value.
        uint64_t count = 0;
    };
    using FrameQueue = AsyncQueue<std::shared_ptr<Frame>>;
    using FrameSink = AsyncQueueSink<std::shared_ptr<Frame>>;

    explicit CameraRecorder(std::shared_ptr<CameraSink> sink);
    ~CameraRecorder() override;
    CameraRecorder(const CameraRecorder&) = delete;
    CameraRecorder& operator=(const CameraRecorder&) = delete;

    // Manual mode for the next recording: no priming, empty frames never end it. Cleared when that
    // recording ends.
    void SetManual() { manual_ = true; }
    // Read by subscribers inside their callback.
    const Status& GetStatus() const { return status_; }

    // Runs one recording into the file on the caller's executor. max_empty is the number of
    // consecutive empty frames still recorded (automatic mode); the next one ends the recording.
    // Frames are dropped whole while "/system/record_queue_limit" (0: no limit) images are still
    // being compressed or waiting for their turn. Ends with the error that stopped it (a cancellation
    // ends with "terminal"). A failed write to the file ends the recording at once, at the next frame
    // or writing poll, with io_error "h5"; that error also replaces any other one (a cancellation, say)
    // when the file has failed by the end. idle is published in every case.
    asio::awaitable<void> AsyncRecord(std::shared_ptr<H5File> file, uint64_t max_empty);

    // Whether the next recording stores the frame images; read once when a recording starts.
    bool save_images = false;

private:
    asio::awaitable<std::shared_ptr<Frame>> AsyncPopFrame(FrameQueue& queue);
    void Publish(State state, uint64_t count);

    std::shared_ptr<CameraSink> sink_;
    Status status_;
    bool manual_ = false;
};

} // namespace kz
