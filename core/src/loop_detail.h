#pragma once
// Helpers shared by the event loop, the coroutine utilities, the condition and the task group.

#include "kz/event_loop.h"

#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/error_code.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

namespace kz::detail {

// True for executors of an io_context: in this system that is the UI context, which runs only when the
// UI thread polls it, so work handed to it from elsewhere must ask for a poll.
bool IsUiExecutor(const asio::any_io_executor& executor);

inline void WakeIfUi(const asio::any_io_executor& executor)
{
    if (IsUiExecutor(executor)) {
        EventLoop::WakeUp();
    }
}

// The executor itself when it runs one handler at a time (the UI context, a strand), otherwise a new
// strand over it. Cancellation is emitted on a task's executor, which is only safe when that is serial.
asio::any_io_executor SerialExecutor(const asio::any_io_executor& executor);

// Runs f on the executor (inline when already there) and asks for a UI poll when it is the UI context.
template <typename F>
void DispatchAndWake(const asio::any_io_executor& executor, F&& f)
{
    asio::dispatch(executor, std::forward<F>(f));
    WakeIfUi(executor);
}

// Now plus the duration, saturating at the clock's largest time point.
std::chrono::steady_clock::time_point ExpiryAfter(std::chrono::nanoseconds duration);

// The waits on worker-pool timers (condition waiters, sleeps) of one loop that are armed right now. A pool
// with such a wait pending never runs out of work, so the loop's shut-down stops the pool instead of
// joining it when the count is not 0, and a wait that parks once the shut-down has begun stops it too.
struct Parking {
    explicit Parking(asio::thread_pool& p) : pool(p) {}

    // Counts a new wait; stops the pool when the shut-down has begun.
    void Add();

    asio::thread_pool& pool;
    std::atomic<std::int64_t> count{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> late_reported{false};
};

// The parking of the running loop. Throws before Init (error "unreachable").
Parking& CurrentParking();
// The count of the running loop; 0 without a loop.
std::int64_t ParkedCount() noexcept;

// One parked wait: counted from its construction until End or its destruction, whichever comes first, so a
// completion that is destroyed without running (its pool went away) leaves the count too.
class ParkedWait {
public:
    explicit ParkedWait(Parking& parking) : parking_(&parking) { parking.Add(); }
    ParkedWait(ParkedWait&& other) noexcept : parking_(std::exchange(other.parking_, nullptr)) {}
    ParkedWait(const ParkedWait&) = delete;
    ParkedWait& operator=(const ParkedWait&) = delete;
    ParkedWait& operator=(ParkedWait&&) = delete;
    ~ParkedWait() { End(); }

    void End() noexcept
    {
        if (Parking* p = std::exchange(parking_, nullptr)) {
            p->count.fetch_sub(1);
        }
    }

private:
    Parking* parking_;
};

// Completion of a pool timer wait that hands the result to a coroutine parked on it: stores the error
// code, then resumes the coroutine's handler on the coroutine's own executor.
template <typename Handler>
struct TimerResume {
    Handler handler;
    asio::error_code* result;
    ParkedWait parked;

    void operator()(const asio::error_code& ec)
    {
        parked.End();
        *result = ec;
        const auto executor = asio::get_associated_executor(handler);
        asio::dispatch(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
        WakeIfUi(executor);
    }
};

} // namespace kz::detail
