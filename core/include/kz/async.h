#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <source_location>

namespace kz {

// Waits for the duration (or until the time point). A wait that is cancelled ends with error "terminal"
// raised at the caller's location (or with asio's operation_aborted when the caller's own cancellation is
// noticed first). A duration of 0 or less completes without waiting; expiry saturates at the clock's end.
asio::awaitable<void> AsyncSleep(std::chrono::nanoseconds duration,
                                 std::source_location where = std::source_location::current());
asio::awaitable<void> AsyncSleep(std::chrono::steady_clock::time_point until,
                                 std::source_location where = std::source_location::current());

// Gives the handlers already queued on the coroutine's own executor a turn.
asio::awaitable<void> AsyncYield(std::source_location where = std::source_location::current());

// Runs the task on the executor (a strand stays that strand for the whole task; other executors that run
// handlers in parallel get a strand of their own) and resumes the caller on its own executor, where the
// task's exception is rethrown. A cancellation of the caller is passed on to the task.
asio::awaitable<void> AsyncRunOn(const asio::any_io_executor& executor, asio::awaitable<void> task);
// The same on the worker pool.
asio::awaitable<void> AsyncRunOn(asio::awaitable<void> task);

} // namespace kz
