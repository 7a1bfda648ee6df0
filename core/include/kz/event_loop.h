#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace kz {

struct PollTimer;

namespace detail {
struct Parking;
Parking& CurrentParking();
std::int64_t ParkedCount() noexcept;

// The worker pool, whose queued work can be destroyed while its services (timers, strands) still exist.
class WorkerPool : public asio::thread_pool {
public:
    using asio::thread_pool::thread_pool;
    void DropQueuedWork() { shutdown(); }
};
} // namespace detail

// The process-wide event loop: a UI execution context that only the UI thread drives (in slices from the
// wx event loop through kz::poll, or while blocked in Run/RunInExecutor) and a worker pool.
// Every operation is static; the singleton lives between Init and Shutdown.
class EventLoop {
public:
    using UiExecutor = asio::io_context::executor_type;
    using PoolExecutor = asio::thread_pool::executor_type;

    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Reads "/system/poll_slice_ms", "/system/poll_interval_ms" and "/system/num_threads", starts the pool
    // and, when a wx application object exists, the poll timer. The calling thread becomes the UI thread.
    // Does nothing when the loop is running already.
    static void Init();
    // Stops the timer, lets the pool finish its queued work, runs the UI handlers that are ready then and
    // destroys both. A wait parked on the pool (before or during the shut-down) stops the pool instead of
    // draining it; work that is never completed is destroyed with the pool and the UI context. Does nothing
    // without a loop. UI thread only.
    static void Shutdown();

    // Spawns the task on the UI context and runs UI handlers on the calling (UI) thread until it has ended.
    // Returns the exception that ended the task, or an empty pointer.
    static std::exception_ptr Run(asio::awaitable<void, asio::any_io_executor> task);
    // The same with the task on the given executor; its end is delivered on the UI thread.
    static std::exception_ptr RunInExecutor(const asio::any_io_executor& executor,
                                            asio::awaitable<void, asio::any_io_executor> task);
    // The same on the worker pool.
    static std::exception_ptr RunInExecutor(asio::awaitable<void, asio::any_io_executor> task);

    // Asks for a poll of the UI context on the UI thread. Any thread; harmless without a loop or wx application.
    static void WakeUp();

    // The executors of the UI context and of the worker pool. Throw before Init (error "unreachable").
    static UiExecutor GetExecutor();
    static PoolExecutor GetPoolExecutor();

    static bool IsUiThread();
    static bool IsInitialized();

private:
    friend void poll();
    friend detail::Parking& detail::CurrentParking();
    friend std::int64_t detail::ParkedCount() noexcept;

    EventLoop(std::uint64_t num_threads, int interval_ms, int slice_ms);
    static EventLoop& Instance();
    void RestartCheck();
    static std::exception_ptr RunUntilDone(const asio::any_io_executor& executor,
                                           asio::awaitable<void, asio::any_io_executor> task);

    std::thread::id ui_thread_;
    asio::io_context ui_;
    std::optional<asio::executor_work_guard<UiExecutor>> work_guard_;
    // Outlives the pool: the waits dropped with the pool leave it as they go.
    std::unique_ptr<detail::Parking> parking_;
    detail::WorkerPool pool_;
    std::int64_t poll_slice_ns_;
    std::unique_ptr<PollTimer> timer_;
    std::atomic<bool> wake_pending_{false};
};

// Runs a slice of UI-context handlers on the UI thread; queued by WakeUp and by itself.
void poll();

namespace detail {
// Worker pool size when "/system/num_threads" is absent: twice the hardware threads, or 4 when unknown (0).
std::uint64_t DefaultPoolSize(unsigned hardware_threads);
} // namespace detail

} // namespace kz
