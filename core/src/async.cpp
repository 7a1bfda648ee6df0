#include "kz/async.h"

#include "kz/error.h"
#include "kz/event_loop.h"
#include "loop_detail.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

namespace kz {
namespace {

// Arms the pool timer for a coroutine that is already suspended; a cancellation of the coroutine
// (emitted on its own executor) cancels the timer.
struct SleepInit {
    asio::steady_timer* timer;
    asio::error_code* result;
    detail::Parking* parking;

    template <typename Handler>
    void operator()(Handler handler) const
    {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([t = timer](asio::cancellation_type) { t->cancel(); });
        }
        timer->async_wait(detail::TimerResume<Handler>{std::move(handler), result, detail::ParkedWait(*parking)});
    }
};

// Spawns the task on the target executor; the end comes back to the caller's executor by a post, with a
// UI wake-up from this side so that a UI caller does not wait for the poll timer.
struct RunOnInit {
    asio::any_io_executor target;

    template <typename Handler>
    void operator()(Handler handler, asio::awaitable<void> task) const
    {
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([signal, t = target](asio::cancellation_type type) {
                detail::DispatchAndWake(t, [signal, type] { signal->emit(type); });
            });
        }
        asio::co_spawn(target, std::move(task),
                       asio::bind_cancellation_slot(
                           signal->slot(), [h = std::move(handler), signal](std::exception_ptr e) mutable {
                               const auto home = asio::get_associated_executor(h);
                               asio::post(home, [h = std::move(h), e]() mutable { std::move(h)(e); });
                               detail::WakeIfUi(home);
                           }));
    }
};

} // namespace

asio::awaitable<void> AsyncSleep(std::chrono::steady_clock::time_point until, std::source_location where)
{
    asio::steady_timer timer(EventLoop::GetPoolExecutor(), until);
    detail::Parking* parking = &detail::CurrentParking();
    asio::error_code ec;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(SleepInit{&timer, &ec, parking},
                                                                          asio::use_awaitable);
    if (ec == asio::error::operation_aborted) {
        ThrowError(make_error_code(Errc::terminal), where);
    }
}

asio::awaitable<void> AsyncSleep(std::chrono::nanoseconds duration, std::source_location where)
{
    return AsyncSleep(detail::ExpiryAfter(duration), where);
}

asio::awaitable<void> AsyncYield(std::source_location /*where*/)
{
    // A post cannot fail or be aborted once queued; a cancellation requested before it surfaces as asio's
    // operation_aborted ("co_await") from the await itself.
    co_await asio::post(asio::use_awaitable);
}

asio::awaitable<void> AsyncRunOn(const asio::any_io_executor& executor, asio::awaitable<void> task)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        RunOnInit{detail::SerialExecutor(executor)}, asio::use_awaitable, std::move(task));
}

asio::awaitable<void> AsyncRunOn(asio::awaitable<void> task)
{
    return AsyncRunOn(EventLoop::GetPoolExecutor(), std::move(task));
}

} // namespace kz
