#pragma once
// Helpers shared by the event loop, the coroutine utilities, the condition and the task group.

#include "kz/event_loop.h"

#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/error_code.hpp>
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

// Waits on worker-pool timers (condition waiters, sleeps) that are armed right now. A pool with such a
// wait pending never runs out of work, so the loop's shut-down checks this count before joining it.
void AddParked(std::int64_t delta) noexcept;
std::int64_t ParkedCount() noexcept;

// Completion of a pool timer wait that hands the result to a coroutine parked on it: stores the error
// code, then resumes the coroutine's handler on the coroutine's own executor.
template <typename Handler>
struct TimerResume {
    Handler handler;
    asio::error_code* result;

    void operator()(const asio::error_code& ec)
    {
        AddParked(-1);
        *result = ec;
        const auto executor = asio::get_associated_executor(handler);
        asio::dispatch(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
        WakeIfUi(executor);
    }
};

} // namespace kz::detail
