#pragma once

#include "kz/async_condition.h"
#include "kz/gpu/stream.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kz {

// Marks a point in the work queued on a GPU stream: Enqueue puts a host callback behind everything queued
// so far, and coroutines await the token without blocking a thread until that callback has run. The token
// keeps the stream status the callback got (0 after success) and the moment it completed.
//
// A callback only ever completes the Enqueue it was queued for: once the token has been set or enqueued
// again (a pooled token reused for the next frame) or destroyed, an older callback still pending finds
// nothing to complete, so it can neither touch freed memory nor finish a newer frame's wait early. The work
// itself (host buffers being written) is not covered by this: its owner must not reuse them while pending.
class GpuToken {
public:
    // Not pending, value 0, time the clock's epoch. The event loop must be running (waits park on its pool).
    GpuToken();
    ~GpuToken();
    GpuToken(const GpuToken&) = delete;
    GpuToken& operator=(const GpuToken&) = delete;

    // Sets pending and queues the completion callback on the stream. When the callback cannot be queued,
    // the stream's exception leaves and the token stays pending.
    void Enqueue(gpu::Stream& stream);
    // Completes the token now: time = now, value, not pending; wakes every waiter. A callback still pending
    // from an earlier Enqueue will find nothing left to complete.
    void Set(std::int32_t value);
    // Waits until the token is not pending and returns its value (at once when it is not pending). A
    // cancelled wait fails with "terminal" and leaves the token as it was.
    asio::awaitable<int> AsyncWait() const;
    // The last completion time, without waiting (the epoch before the first completion).
    std::chrono::steady_clock::time_point GetTime() const;

private:
    struct State;
    struct Pending;
    static void OnCompleted(int status, void* context);

    std::shared_ptr<State> state_;
};

} // namespace kz
