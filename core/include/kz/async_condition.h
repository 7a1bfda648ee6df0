#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <source_location>
#include <system_error>
#include <thread>

namespace kz {

namespace detail {
struct Parking;
} // namespace detail

// The lock and the coroutine waiters of some state that its owner keeps beside it. The owner reads and
// writes that state only while holding the lock: inside a predicate of AsyncWait or a change given to
// Update, Notify or NotifyOne (or between Lock and Unlock). A waiter parks on a worker-pool timer of its
// own; waking it cancels that timer, and it then re-checks its predicate under the lock.
//
// The lock is a std::mutex (no condition variable: its wake-ups go straight to the kernel's futex):
// taking it blocks the calling thread while another party holds it, so predicates and changes must be
// short, must not suspend, must not take this lock again and must not wait on another condition. Every
// wait must have ended before the condition is destroyed.
//
// Name the predicate before awaiting (auto ready = [...] { ... }; co_await cond.AsyncWait(ready);): GCC 12
// destroys a lambda temporary written inside a co_await expression twice, which breaks captures such as
// shared or weak pointers, strings and vectors.
class AsyncCondition {
public:
    // Takes the worker pool's executor for the waiters' timers: the event loop must be running.
    AsyncCondition();
    ~AsyncCondition();
    AsyncCondition(const AsyncCondition&) = delete;
    AsyncCondition& operator=(const AsyncCondition&) = delete;

    // Not re-entrant: taking the lock twice on one thread is reported and refused (error "unreachable").
    void Lock() const;
    void Unlock() const;

    // Holds the lock for its lifetime.
    class Guard {
    public:
        explicit Guard(const AsyncCondition& condition) : condition_(condition) { condition_.Lock(); }
        ~Guard() { condition_.Unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        const AsyncCondition& condition_;
    };

    // Applies the change under the lock and wakes nobody.
    template <typename F>
    void Update(F&& change)
    {
        Guard guard(*this);
        std::forward<F>(change)();
    }

    // Applies the change under the lock and wakes every parked waiter.
    template <typename F>
    void Notify(F&& change)
    {
        Guard guard(*this);
        std::forward<F>(change)();
        WakeAll();
    }

    // Applies the change under the lock and wakes the first waiter, unless that one was woken already and
    // has not re-checked yet (then nobody).
    template <typename F>
    void NotifyOne(F&& change)
    {
        Guard guard(*this);
        std::forward<F>(change)();
        WakeFirst();
    }

    // Completes once the predicate, evaluated under the lock, returns true. The predicate may change the
    // guarded state (a pop). A cancelled wait fails with "terminal" raised at the given location; a wait
    // started by a coroutine that is already cancelled fails with asio's operation_aborted ("co_await").
    template <typename Predicate>
    asio::awaitable<void> AsyncWait(Predicate predicate,
                                    std::source_location where = std::source_location::current()) const
    {
        asio::steady_timer timer(executor_, std::chrono::steady_clock::time_point::max());
        co_await Wait(std::function<bool()>(std::ref(predicate)), timer, where);
    }

    // The same wait parked on the caller's timer: its expiry is the deadline, after which the wait fails
    // with "timeout".
    template <typename Predicate>
    asio::awaitable<void> AsyncWait(Predicate predicate, asio::steady_timer& timer,
                                    std::source_location where = std::source_location::current()) const
    {
        co_await Wait(std::function<bool()>(std::ref(predicate)), timer, where);
    }

    // The same wait with a deadline this far from now.
    template <typename Predicate>
    asio::awaitable<void> AsyncWait(Predicate predicate, std::chrono::nanoseconds timeout,
                                    std::source_location where = std::source_location::current()) const
    {
        asio::steady_timer timer(executor_, Deadline(timeout));
        co_await Wait(std::function<bool()>(std::ref(predicate)), timer, where);
    }

    // Number of coroutines inside a wait.
    std::size_t WaiterCount() const;

private:
    struct Waiter;
    struct Park;

    asio::awaitable<void> Wait(std::function<bool()> predicate, asio::steady_timer& timer,
                               std::source_location where) const;
    static std::chrono::steady_clock::time_point Deadline(std::chrono::nanoseconds timeout);
    // Lock held by the caller.
    void WakeAll() const;
    void WakeFirst() const;
    void Wake(Waiter& waiter) const;
    void Cancel(Waiter& waiter) const;

    asio::any_io_executor executor_;
    // The waits parked on that pool's timers are counted there.
    detail::Parking* parking_;
    mutable std::mutex mutex_;
    // The thread that holds the lock; only that thread writes its own id here.
    mutable std::atomic<std::thread::id> holder_{};
    mutable std::list<Waiter*> waiters_;
};

} // namespace kz
