#include "kz/event_loop.h"

#include "kz/error.h"
#include "kz/res.h"
#include "loop_detail.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <spdlog/spdlog.h>
#include <typeinfo>
#include <wx/app.h>
#include <wx/timer.h>

namespace kz {

struct PollTimer : wxTimer {
    void Notify() override { EventLoop::WakeUp(); }
};

namespace {

std::atomic<EventLoop*> g_loop{nullptr};
// Calls of kz::poll whose reset handler has not run yet; UI thread only.
std::uint64_t g_pending_polls = 0;

struct Settings {
    int slice_ms = 2;
    int interval_ms = 10;
    std::uint64_t num_threads = 0;
};

Settings ReadSettings()
{
    Settings s;
    s.slice_ms = Res::GetOr<int>(2, "/system/poll_slice_ms");
    s.interval_ms = Res::GetOr<int>(10, "/system/poll_interval_ms");
    const std::uint64_t fallback = detail::DefaultPoolSize(std::thread::hardware_concurrency());
    s.num_threads = Res::GetOr<std::uint64_t>(fallback, "/system/num_threads");
    if (s.num_threads == 0) {
        // A pool without threads never runs pool work, and every condition wait would hang.
        spdlog::warn("EventLoop: /system/num_threads is 0, using {} threads", fallback);
        s.num_threads = fallback;
    }
    if (s.interval_ms <= 0) {
        spdlog::warn("EventLoop: /system/poll_interval_ms is {}, using 1", s.interval_ms);
        s.interval_ms = 1;
    }
    return s;
}

void QueuePoll()
{
    if (wxAppConsole* app = wxAppConsole::GetInstance()) {
        app->CallAfter([] { poll(); });
    }
}

void ShutdownAtExit()
{
    try {
        EventLoop::Shutdown();
    } catch (const std::exception& e) {
        spdlog::error("EventLoop: shut-down at exit failed: {}", e.what());
    }
}

// Where Run and RunInExecutor keep the task's outcome. Shared with the completion, so a completion that
// arrives after the waiting call was left (by an exception) never writes into a finished frame.
struct RunRecord {
    std::mutex mutex;
    std::condition_variable cv;
    std::exception_ptr error;
    bool done = false;

    bool Done()
    {
        std::lock_guard lock(mutex);
        return done;
    }
};

} // namespace

namespace detail {

std::uint64_t DefaultPoolSize(unsigned hardware_threads)
{
    return hardware_threads == 0 ? 4 : 2 * static_cast<std::uint64_t>(hardware_threads);
}

namespace {

// asio's target<T>() casts without looking at the type; ask for the type first.
template <typename T>
bool Holds(const asio::any_io_executor& executor)
{
    return executor && executor.target_type() == typeid(T);
}

} // namespace

bool IsUiExecutor(const asio::any_io_executor& executor)
{
    return Holds<asio::io_context::executor_type>(executor);
}

asio::any_io_executor SerialExecutor(const asio::any_io_executor& executor)
{
    if (Holds<asio::io_context::executor_type>(executor) || Holds<asio::strand<asio::any_io_executor>>(executor) ||
        Holds<asio::strand<asio::thread_pool::executor_type>>(executor) ||
        Holds<asio::strand<asio::io_context::executor_type>>(executor)) {
        return executor;
    }
    return asio::make_strand(executor);
}

std::chrono::steady_clock::time_point ExpiryAfter(std::chrono::nanoseconds duration)
{
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    const auto d = std::chrono::duration_cast<clock::duration>(duration);
    if (d > clock::time_point::max() - now) {
        return clock::time_point::max();
    }
    return now + d;
}

void Parking::Add()
{
    // Sequentially consistent with the shut-down's store of closing and its read of count: either the
    // shut-down sees this wait or this wait sees the shut-down.
    count.fetch_add(1);
    if (closing.load()) {
        if (!late_reported.exchange(true)) {
            spdlog::error("EventLoop: a wait parked during shut-down; stopping the worker pool without draining it");
        }
        pool.stop();
    }
}

Parking& CurrentParking()
{
    return *EventLoop::Instance().parking_;
}

std::int64_t ParkedCount() noexcept
{
    const EventLoop* loop = g_loop.load();
    return loop ? loop->parking_->count.load() : 0;
}

} // namespace detail

EventLoop::EventLoop(std::uint64_t num_threads, int interval_ms, int slice_ms)
    : ui_thread_(std::this_thread::get_id()), work_guard_(std::in_place, ui_.get_executor()),
      pool_(static_cast<std::size_t>(num_threads)), poll_slice_ns_(static_cast<std::int64_t>(slice_ms) * 1'000'000)
{
    parking_ = std::make_unique<detail::Parking>(pool_);
    if (wxAppConsole::GetInstance()) {
        timer_ = std::make_unique<PollTimer>();
        timer_->Start(interval_ms, wxTIMER_CONTINUOUS);
    }
}

EventLoop::~EventLoop() = default;

void EventLoop::Init()
{
    if (g_loop.load()) {
        return;
    }
    const Settings s = ReadSettings();
    std::unique_ptr<EventLoop> loop(new EventLoop(s.num_threads, s.interval_ms, s.slice_ms));
    g_pending_polls = 0;
    g_loop.store(loop.release());

    static const bool hooked = [] {
        std::atexit(ShutdownAtExit);
        return true;
    }();
    (void)hooked;
}

void EventLoop::Shutdown()
{
    std::unique_ptr<EventLoop> loop(g_loop.exchange(nullptr));
    if (!loop) {
        return;
    }
    if (loop->timer_) {
        loop->timer_->Stop();
    }
    // A wait that is still parked on a pool timer keeps the pool busy for ever: joining would hang. One that
    // parks from now on stops the pool by itself.
    detail::Parking& parking = *loop->parking_;
    parking.closing.store(true);
    if (const auto parked = parking.count.load(); parked > 0) {
        spdlog::error("EventLoop: {} waits still parked at shut-down; stopping the worker pool without draining it",
                      parked);
        loop->pool_.stop();
    }
    loop->pool_.join();
    loop->work_guard_.reset();
    // Only what is ready: a coroutine parked on a pool timer that will never fire keeps the UI context's
    // work count up, and running until it has no work would wait for it for ever.
    loop->RestartCheck();
    loop->ui_.poll();
    // Work that can no longer run goes now, while the pool's timers and strands still exist. A coroutine
    // dropped this way is unwound on its own executor: the UI context runs those unwindings, the pool's are
    // destroyed by the second drop.
    loop->pool_.DropQueuedWork();
    loop->RestartCheck();
    loop->ui_.poll();
    loop->pool_.DropQueuedWork();
    loop->ui_.stop();
    loop->timer_.reset();
    // The pool goes before the UI context (member order), dropping whatever is still queued.
}

EventLoop& EventLoop::Instance()
{
    EventLoop* loop = g_loop.load();
    if (!loop) {
        ThrowError(make_error_code(Errc::unreachable), "EventLoop: not initialised");
    }
    return *loop;
}

void EventLoop::RestartCheck()
{
    if (ui_.stopped()) {
        ui_.restart();
        spdlog::debug("EventLoop: ui_context restarted");
    }
}

std::exception_ptr EventLoop::RunUntilDone(const asio::any_io_executor& executor,
                                           asio::awaitable<void, asio::any_io_executor> task)
{
    EventLoop& loop = Instance();
    auto record = std::make_shared<RunRecord>();
    asio::co_spawn(executor, std::move(task),
                   asio::bind_executor(loop.ui_.get_executor(), [record](std::exception_ptr e) {
                       {
                           std::lock_guard lock(record->mutex);
                           record->error = e;
                           record->done = true;
                       }
                       record->cv.notify_all();
                   }));

    if (!IsUiThread()) {
        // Running UI handlers here would touch windows from a foreign thread: wait for the UI thread instead.
        Check(false, "EventLoop: blocking wait called off the UI thread");
        WakeUp();
        std::unique_lock lock(record->mutex);
        record->cv.wait(lock, [&] { return record->done; });
        return record->error;
    }

    while (!record->Done()) {
        loop.RestartCheck();
        try {
            loop.ui_.run_one();
        } catch (const std::exception& e) {
            // Another handler failed: the task being waited for still runs, and leaving here would let
            // callers (joins in destructors) go on while it does.
            spdlog::error("EventLoop: a handler failed while waiting: {}", e.what());
        } catch (...) {
            spdlog::error("EventLoop: a handler failed while waiting: unknown exception");
        }
    }
    std::lock_guard lock(record->mutex);
    return record->error;
}

std::exception_ptr EventLoop::Run(asio::awaitable<void, asio::any_io_executor> task)
{
    return RunUntilDone(GetExecutor(), std::move(task));
}

std::exception_ptr EventLoop::RunInExecutor(const asio::any_io_executor& executor,
                                            asio::awaitable<void, asio::any_io_executor> task)
{
    return RunUntilDone(executor, std::move(task));
}

std::exception_ptr EventLoop::RunInExecutor(asio::awaitable<void, asio::any_io_executor> task)
{
    return RunUntilDone(GetPoolExecutor(), std::move(task));
}

void EventLoop::WakeUp()
{
    EventLoop* loop = g_loop.load();
    if (!loop || !wxAppConsole::GetInstance()) {
        return;
    }
    if (!loop->wake_pending_.exchange(true)) {
        QueuePoll();
    }
}

EventLoop::UiExecutor EventLoop::GetExecutor()
{
    return Instance().ui_.get_executor();
}

EventLoop::PoolExecutor EventLoop::GetPoolExecutor()
{
    return Instance().pool_.get_executor();
}

bool EventLoop::IsUiThread()
{
    const EventLoop* loop = g_loop.load();
    return loop && loop->ui_thread_ == std::this_thread::get_id();
}

bool EventLoop::IsInitialized()
{
    return g_loop.load() != nullptr;
}

void poll()
{
    EventLoop* loop = g_loop.load();
    if (!loop) {
        return;
    }
    ++g_pending_polls;
    // Queued behind every handler waiting now: the flag clears only after they had their turn.
    asio::post(loop->ui_, [loop] {
        if (--g_pending_polls == 0) {
            loop->wake_pending_.store(false);
        }
    });

    loop->RestartCheck();
    bool ran = loop->ui_.poll_one() > 0;
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds slice(loop->poll_slice_ns_);
    while (ran) {
        if (std::chrono::steady_clock::now() - start >= slice) {
            break;
        }
        loop->RestartCheck();
        ran = loop->ui_.poll_one() > 0;
    }
    if (ran && wxAppConsole::GetInstance()) {
        const bool was_pending = loop->wake_pending_.exchange(true);
        if (!was_pending || g_pending_polls != 0) {
            QueuePoll();
        }
    }
}

} // namespace kz
