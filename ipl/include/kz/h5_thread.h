#pragma once

// The HDF5 thread: every HDF5 call of the process runs in a work item on this one thread.

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <exception>
#include <future>
#include <hdf5.h>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kz {

using H5Executor = asio::thread_pool::executor_type;

// Owns the HDF5 thread: a pool of exactly one worker that runs work items one at a time, in posting order.
class H5Thread {
public:
    // Starts the thread and runs the set-up item (InitH5Thread) before returning.
    H5Thread();
    // Finishes every queued item, then ends the thread.
    ~H5Thread();
    H5Thread(const H5Thread&) = delete;
    H5Thread& operator=(const H5Thread&) = delete;

    H5Executor GetExecutor() noexcept { return pool_.get_executor(); }
    // True on the HDF5 thread, inside one of its work items.
    bool IsCurrentThread() noexcept;
    // Runs every queued item (and what they queue in turn), then ends the thread. From then on work
    // runs on the poster's thread, one item at a time, so late work neither hangs nor is lost.
    void Shutdown();
    bool IsStopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    // Serialises the work that runs on posters' threads after Shutdown.
    std::recursive_mutex& InlineMutex() noexcept { return inline_mutex_; }

private:
    asio::thread_pool pool_{1};
    std::recursive_mutex inline_mutex_;
    std::once_flag joined_;
    std::atomic<bool> stopped_{false};
};

// The executor of the HDF5 thread. The first call, from any thread, creates the thread and waits for
// its set-up; later calls return the same executor.
H5Executor GetH5Executor();
// The process-wide HDF5 thread (created on first use).
H5Thread& GetH5Thread();
// Drains and joins the HDF5 thread before logging ends (at application exit). Does nothing when the
// thread was never started. Call it after every poster has finished.
void ShutdownH5Thread();

// Set-up of a new HDF5 thread: replaces HDF5's own printing of errors by OnH5Error (on that thread,
// since the library keeps that setting per thread) and waits until that has been done.
void InitH5Thread(H5Thread& thread);
// Called by HDF5 inside a failing API call on the HDF5 thread: takes a copy of the error stack as it
// stands and queues the walk that logs it. Returns 0, never throws.
herr_t OnH5Error(hid_t stack, void* client_data) noexcept;
// Logs one entry of an error stack: "HDF5 error [{}]: {} (func={}, line={})" at error level. Returns 0.
herr_t LogH5Error(unsigned n, const H5E_error2_t* entry, void* client_data) noexcept;

// Returns an HDF5 result unchanged when it is 0 or greater; otherwise throws std::system_error with
// std::errc::io_error and the text "h5". One form for identifiers, one for statuses and tests.
hid_t H5Check(hid_t result);
herr_t H5Check(herr_t result);
// The exception H5Check throws.
[[noreturn]] void ThrowH5Error();

namespace detail {
// Logs an exception that left a fire-and-forget item: "HDF5: work item failed: {}".
void LogH5WorkFailure(std::exception_ptr error) noexcept;

template <class F>
void RunContained(F& work) noexcept
{
    try {
        work();
    } catch (...) {
        LogH5WorkFailure(std::current_exception());
    }
}
} // namespace detail

// Fire-and-forget hand-over: queues the work on the HDF5 thread and returns at once, also when called
// on the HDF5 thread. An exception that leaves the work is logged there and goes no further.
template <class F>
void H5Post(F&& work)
{
    H5Thread& thread = GetH5Thread();
    if (thread.IsStopped()) {
        std::lock_guard lock(thread.InlineMutex());
        std::decay_t<F> item(std::forward<F>(work));
        detail::RunContained(item);
        return;
    }
    asio::post(thread.GetExecutor(),
               [item = std::decay_t<F>(std::forward<F>(work))]() mutable { detail::RunContained(item); });
}

// Blocking hand-over: runs the work on the HDF5 thread, waits for it and returns its result or rethrows
// its exception. Called on the HDF5 thread itself, the work runs at once (queueing it there would wait
// for ever on the item that waits).
template <class F>
std::invoke_result_t<F&> H5Call(F&& work)
{
    using R = std::invoke_result_t<F&>;
    H5Thread& thread = GetH5Thread();
    if (thread.IsCurrentThread()) {
        return work();
    }
    if (thread.IsStopped()) {
        std::lock_guard lock(thread.InlineMutex());
        return work();
    }
    // The exception travels as a value, moved out of this thread: once the waiter can see it, the
    // HDF5 thread holds no reference to it.
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct Outcome {
        std::optional<Value> value;
        std::exception_ptr error;
    };
    std::promise<Outcome> promise;
    std::future<Outcome> result = promise.get_future();
    asio::post(thread.GetExecutor(), [&promise, &work]() {
        Outcome outcome;
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                outcome.value.emplace();
            } else {
                outcome.value.emplace(work());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        promise.set_value(std::move(outcome));
    });
    Outcome outcome = result.get();
    if (outcome.error) {
        std::rethrow_exception(std::move(outcome.error));
    }
    if constexpr (!std::is_void_v<R>) {
        return std::move(*outcome.value);
    }
}

} // namespace kz
