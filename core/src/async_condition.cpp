#include "kz/async_condition.h"

#include "kz/error.h"
#include "kz/event_loop.h"
#include "loop_detail.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

namespace kz {

// One coroutine inside a wait; lives in that coroutine's frame. Every field but ec is read and written
// under the condition's lock.
struct AsyncCondition::Waiter {
    asio::steady_timer* timer;
    std::list<Waiter*>::iterator entry{};
    bool listed = false;
    // A wait is armed on the timer and nobody has woken it yet.
    bool armed = false;
    bool cancelled = false;
    // Outcome of the timer wait; written on the pool before the coroutine resumes.
    asio::error_code ec{};
};

// Runs once the waiting coroutine has suspended, with the lock still held: installs the cancellation
// handler, arms the timer and only then releases the lock, so no notification can fall between the
// predicate check and the arming.
struct AsyncCondition::Park {
    const AsyncCondition* condition;
    Waiter* waiter;

    template <typename Handler>
    void operator()(Handler handler) const
    {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            // Emitted on the coroutine's own executor; the lock orders it against wake-ups.
            slot.assign([c = condition, w = waiter](asio::cancellation_type) { c->Cancel(*w); });
        }
        waiter->timer->async_wait(
            detail::TimerResume<Handler>{std::move(handler), &waiter->ec, detail::ParkedWait(*condition->parking_)});
        waiter->armed = true;
        condition->Unlock();
    }
};

namespace {

// Takes the waiter out of the list when its frame is destroyed without finishing the wait (the executor
// it was parked for went away).
struct LeaveOnDestroy {
    const AsyncCondition& condition;
    bool& listed;
    std::function<void()> erase;

    ~LeaveOnDestroy()
    {
        if (listed) {
            AsyncCondition::Guard guard(condition);
            erase();
        }
    }
};

} // namespace

AsyncCondition::AsyncCondition() : executor_(EventLoop::GetPoolExecutor()), parking_(&detail::CurrentParking()) {}

AsyncCondition::~AsyncCondition()
{
    // A thread still inside Unlock has let the mutex go already, and a std::mutex may be destroyed then.
    bool idle = mutex_.try_lock();
    if (idle) {
        idle = waiters_.empty();
        mutex_.unlock();
    }
    Check(idle, "AsyncCondition: destroyed while waited on or locked");
}

void AsyncCondition::Lock() const
{
    const auto me = std::this_thread::get_id();
    // Only this thread can have stored its own id.
    if (holder_.load(std::memory_order_relaxed) == me) {
        Check(false, "AsyncCondition: lock taken again by the thread that holds it");
        ThrowError(make_error_code(Errc::unreachable), "AsyncCondition: re-entrant lock");
    }
    mutex_.lock();
    holder_.store(me, std::memory_order_relaxed);
}

void AsyncCondition::Unlock() const
{
    // Once the mutex is free, the owner may destroy the condition at once: nothing is touched after it.
    holder_.store(std::thread::id{}, std::memory_order_relaxed);
    mutex_.unlock();
}

std::size_t AsyncCondition::WaiterCount() const
{
    Guard guard(*this);
    return waiters_.size();
}

std::chrono::steady_clock::time_point AsyncCondition::Deadline(std::chrono::nanoseconds timeout)
{
    return detail::ExpiryAfter(timeout);
}

void AsyncCondition::Wake(Waiter& waiter) const
{
    if (waiter.armed) {
        waiter.armed = false;
        waiter.timer->cancel();
    }
}

void AsyncCondition::WakeAll() const
{
    for (Waiter* waiter : waiters_) {
        Wake(*waiter);
    }
}

void AsyncCondition::WakeFirst() const
{
    if (!waiters_.empty()) {
        Wake(*waiters_.front());
    }
}

void AsyncCondition::Cancel(Waiter& waiter) const
{
    Guard guard(*this);
    waiter.cancelled = true;
    Wake(waiter);
}

asio::awaitable<void> AsyncCondition::Wait(std::function<bool()> predicate, asio::steady_timer& timer,
                                           std::source_location where) const
{
    Waiter waiter{&timer};
    LeaveOnDestroy guard{*this, waiter.listed, [this, &waiter] { waiters_.erase(waiter.entry); }};
    // Leaves the list and releases the lock held by the caller.
    auto leave = [this, &waiter] {
        waiters_.erase(waiter.entry);
        waiter.listed = false;
        Unlock();
    };

    Lock();
    waiter.entry = waiters_.insert(waiters_.end(), &waiter);
    waiter.listed = true;
    for (;;) {
        bool holds = false;
        try {
            holds = predicate();
        } catch (...) {
            leave();
            throw;
        }
        if (holds) {
            leave();
            co_return;
        }

        // asio refuses to suspend a coroutine whose cancellation was requested; the lock is still held then.
        std::exception_ptr refused;
        try {
            co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(Park{this, &waiter},
                                                                                  asio::use_awaitable);
        } catch (...) {
            refused = std::current_exception();
        }
        if (refused) {
            leave();
            std::rethrow_exception(refused);
        }

        Lock();
        waiter.armed = false;
        if (waiter.cancelled) {
            leave();
            ThrowError(make_error_code(Errc::terminal), where);
        }
        if (!waiter.ec) {
            leave();
            ThrowError(make_error_code(Errc::timeout), where);
        }
    }
}

} // namespace kz
