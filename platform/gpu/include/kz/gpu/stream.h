#pragma once

#include <memory>

namespace kz::gpu {

namespace detail {
class StreamImpl;
struct StreamAccess;
} // namespace detail

// A host callback: the stream's status (0 after success, non-zero once an operation before it failed)
// and the pointer given with it. It runs on the driver thread and must make no calls on any stream.
using StreamCallback = void (*)(int status, void* userData);

// A queue of image operations that run in the order they were enqueued; separate streams are unordered.
// Enqueueing returns at once (argument errors throw cv::Exception there). A failure while an operation runs
// sets the stream's status: later operations on the stream are skipped, later callbacks get the status and
// waitForCompletion throws it. Copies share the same queue.
//
// Host callbacks run on one process-wide driver thread (neither the UI thread nor the worker pool), in the
// order they were enqueued, each after every operation enqueued on its stream before it.
//
// Default mode runs each operation at once on the calling thread; test mode (see mode.h) runs them later on
// the layer's own device threads. A stream keeps the mode that was in force when it was constructed.
class Stream {
public:
    // A new stream.
    Stream();

    // The synchronous stream: every operation has finished when its call returns, and a failure throws there.
    static Stream& Null();

    // Blocks until every operation and callback enqueued so far has finished. When an operation failed,
    // throws cv::Exception with its code and text and clears the status, so the stream can be used again.
    // Throws at once when called from a host callback with work pending (it could never finish).
    void waitForCompletion();

    // Queues callback(status, userData) behind everything enqueued so far.
    void enqueueHostCallback(StreamCallback callback, void* userData);

private:
    struct NullTag {};
    explicit Stream(NullTag);

    std::shared_ptr<detail::StreamImpl> impl_;
    friend struct detail::StreamAccess;
};

} // namespace kz::gpu
