#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kz::gpu::detail {

class StreamImpl;

// A wake-up for threads that wait for a change of state guarded by a mutex, built on std::atomic::wait
// (the kernel's futex) rather than a condition variable. A waiter reads Seen() under the mutex after it has
// found nothing to do, releases the mutex and calls Wait(seen); a notifier changes the state under the mutex
// and calls Notify() before releasing it. A change made after the waiter's look bumps the count first, so
// the wait returns at once.
class WakeCount {
public:
    std::uint32_t Seen() const { return count_.load(std::memory_order_acquire); }
    void Wait(std::uint32_t seen) const { count_.wait(seen, std::memory_order_acquire); }
    void NotifyOne()
    {
        count_.fetch_add(1, std::memory_order_release);
        count_.notify_one();
    }
    void NotifyAll()
    {
        count_.fetch_add(1, std::memory_order_release);
        count_.notify_all();
    }

    // Waits on lock (held) until ready() holds.
    template <typename Predicate>
    void Wait(std::unique_lock<std::mutex>& lock, Predicate ready) const
    {
        while (!ready()) {
            const std::uint32_t seen = Seen();
            lock.unlock();
            Wait(seen);
            lock.lock();
        }
    }

private:
    std::atomic<std::uint32_t> count_{0};
};

// The process-wide threads of the layer: the driver thread, which runs host callbacks one after another in
// the order they were posted, and the device threads, which run the deferred work of test-mode streams.
// Both are started on first use and joined at process exit, after everything posted has run.
class Driver {
public:
    static Driver& Instance();

    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    void PostCallback(std::function<void()> fn);
    // Has stream->RunNext() called on a device thread.
    void PostDevice(std::shared_ptr<StreamImpl> stream);

    static bool OnDriverThread();

private:
    Driver();
    void RunDriver();
    void RunDevice();

    static constexpr int kDeviceThreads = 2;

    std::mutex mutex_;
    WakeCount callback_wake_;
    WakeCount device_wake_;
    WakeCount idle_wake_;
    std::deque<std::function<void()>> callbacks_;
    std::deque<std::shared_ptr<StreamImpl>> ready_;
    // Items posted and not yet finished, on both sides: zero means nothing can post anything any more.
    int busy_ = 0;
    bool stop_ = false;
    std::thread driver_;
    std::vector<std::thread> device_;
};

} // namespace kz::gpu::detail
