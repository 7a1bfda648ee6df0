#pragma once

#include "kz/async_condition.h"

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <unordered_map>
#include <utility>

namespace kz {

// A first-in first-out queue from which one coroutine pops, waiting without blocking a thread while it is
// empty. With a limit other than 0 a push first drops the oldest items so that at most limit remain; the
// items dropped so far are counted. Items for which the keep rule holds (markers such as the end of a run)
// are never dropped and do not count towards the limit.
// Made only as a shared object; it has a single consumer (a push wakes only the first waiter).
template <typename T>
class AsyncQueue {
public:
    using KeepRule = std::function<bool(const T&)>;

    explicit AsyncQueue(std::uint64_t limit = 0, KeepRule keep = {}) : limit_(limit), keep_(std::move(keep)) {}
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // Any thread.
    void Push(const T& item)
    {
        const bool kept = Kept(item);
        condition_.NotifyOne([&] {
            if (!kept && limit_ != 0) {
                for (auto it = items_.begin(); droppable_ >= limit_ && it != items_.end();) {
                    if (Kept(*it)) {
                        ++it;
                        continue;
                    }
                    it = items_.erase(it);
                    --droppable_;
                    ++dropped_;
                }
            }
            items_.push_back(item);
            if (!kept) {
                ++droppable_;
            }
        });
    }

    // The oldest item, at once when there is one. A cancelled pop ends with the error terminal and
    // leaves the items in place.
    asio::awaitable<T> AsyncPop(std::source_location where = std::source_location::current())
    {
        std::optional<T> item;
        auto take = [this, &item] {
            if (items_.empty()) {
                return false;
            }
            item.emplace(std::move(items_.front()));
            items_.pop_front();
            if (!Kept(*item)) {
                --droppable_;
            }
            return true;
        };
        co_await condition_.AsyncWait(take, where);
        co_return std::move(*item);
    }

    // Items waiting to be popped.
    std::size_t Size() const
    {
        std::size_t size = 0;
        condition_.Update([&] { size = items_.size(); });
        return size;
    }

    // Items dropped at the limit since the last call. Any thread.
    std::uint64_t TakeDropped()
    {
        std::uint64_t dropped = 0;
        condition_.Update([&] { dropped = std::exchange(dropped_, 0); });
        return dropped;
    }

private:
    bool Kept(const T& item) const { return keep_ && keep_(item); }

    const std::uint64_t limit_;
    const KeepRule keep_;
    mutable AsyncCondition condition_;
    std::deque<T> items_;
    std::uint64_t droppable_ = 0;  // items_ for which the keep rule does not hold
    std::uint64_t dropped_ = 0;
};

// Fan-out in front of queues: every item pushed into the sink is pushed into every live subscribed queue.
// The sink holds its queues weakly; a subscriber keeps its own pointer to its queue, and dropping it ends
// the subscription at the next push.
//
// Every call may come from any thread. Pushes are serialised, so all queues receive one sink's items in
// the same order, and an item reaches all live queues before the next reaches any.
// Lock order: the sink's mutex, then one queue's lock at a time.
template <typename T>
class AsyncQueueSink {
public:
    using Queue = AsyncQueue<T>;

    AsyncQueueSink() = default;
    virtual ~AsyncQueueSink() = default;
    AsyncQueueSink(const AsyncQueueSink&) = delete;
    AsyncQueueSink& operator=(const AsyncQueueSink&) = delete;

    // Subscribing one queue twice leaves one subscription.
    void Subscribe(std::shared_ptr<Queue> queue)
    {
        std::lock_guard lock(mutex_);
        subscribers_.insert_or_assign(queue.get(), std::weak_ptr<Queue>(queue));
    }

    // Items already in the queue stay there. A queue that is not subscribed is ignored.
    void Unsubscribe(const std::shared_ptr<Queue>& queue) { Unsubscribe(queue.get()); }
    void Unsubscribe(const Queue* queue)
    {
        std::lock_guard lock(mutex_);
        subscribers_.erase(queue);
    }

    void Push(T item)
    {
        std::lock_guard lock(mutex_);
        for (auto it = subscribers_.begin(); it != subscribers_.end();) {
            if (auto queue = it->second.lock()) {
                queue->Push(item);
                ++it;
            } else {
                it = subscribers_.erase(it);
            }
        }
    }

protected:
    // Entries in the table, those of dropped queues included until the next push.
    std::size_t SubscriberCount() const
    {
        std::lock_guard lock(mutex_);
        return subscribers_.size();
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<const Queue*, std::weak_ptr<Queue>> subscribers_;
};

} // namespace kz
