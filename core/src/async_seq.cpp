#include "kz/async_seq.h"

#include "kz/error.h"

#include <optional>

namespace kz {

namespace {

using TurnWaiters = std::multimap<std::uint64_t, AsyncCondition*>;

// Takes a turn waiter off the list, under the sequencer's lock, on every way out of its wait (also when its
// frame is destroyed without finishing it).
struct LeaveTurnWaiters {
    const AsyncCondition& lock;
    TurnWaiters& waiters;
    std::optional<TurnWaiters::iterator>& entry;

    ~LeaveTurnWaiters()
    {
        if (entry) {
            AsyncCondition::Guard guard(lock);
            waiters.erase(*entry);
        }
    }
};

} // namespace

AsyncSeq::AsyncSeq() = default;

AsyncSeq::~AsyncSeq()
{
    bool idle = false;
    condition_.Update([&] { idle = turn_waiters_.empty(); });
    Check(idle, "AsyncSeq: destroyed while a turn is waited for");
}

std::uint64_t AsyncSeq::Acquire()
{
    std::uint64_t ticket = 0;
    condition_.Update([&] { ticket = next_++; });
    return ticket;
}

asio::awaitable<std::uint64_t> AsyncSeq::AsyncAcquire(std::uint64_t limit)
{
    std::uint64_t ticket = 0;
    // The ticket is taken inside the predicate, under the lock, so concurrent waits never see next half-way.
    auto take = [this, limit, &ticket] {
        if (next_ - current_.load(std::memory_order_relaxed) >= limit) {
            return false;
        }
        ticket = next_++;
        return true;
    };
    co_await condition_.AsyncWait(take);
    co_return ticket;
}

asio::awaitable<void> AsyncSeq::AsyncWait(std::uint64_t ticket, std::source_location where) const
{
    std::optional<AsyncCondition> parked;
    std::optional<TurnWaiters::iterator> entry;
    LeaveTurnWaiters leave{condition_, turn_waiters_, entry};
    condition_.Update([&] {
        if (current_.load(std::memory_order_relaxed) != ticket) {
            parked.emplace();
            entry = turn_waiters_.emplace(ticket, &*parked);
        }
    });
    if (!parked) {
        co_return;
    }
    // Checked under the parked condition's lock, which Release takes after moving the turn on: either this
    // sees the new turn or the waiter is parked already when Release notifies it.
    auto turn = [this, ticket] { return current_.load(std::memory_order_acquire) == ticket; };
    co_await parked->AsyncWait(turn, where);
}

asio::awaitable<void> AsyncSeq::AsyncWaitAll(std::source_location where) const
{
    auto none_outstanding = [this] { return current_.load(std::memory_order_relaxed) == next_; };
    co_await condition_.AsyncWait(none_outstanding, where);
}

void AsyncSeq::Release(std::uint64_t ticket, std::source_location where)
{
    condition_.Notify([&] {
        std::uint64_t current = current_.load(std::memory_order_relaxed);
        if (ticket == current) {
            ++current;
            while (!released_early_.empty() && *released_early_.begin() == current) {
                released_early_.erase(released_early_.begin());
                ++current;
            }
            current_.store(current, std::memory_order_release);
            const auto [first, last] = turn_waiters_.equal_range(current);
            for (auto it = first; it != last; ++it) {
                it->second->Notify([] {});
            }
        } else if (ticket > current && ticket < next_ && released_early_.insert(ticket).second) {
            // Work that failed or was cancelled before its turn: its turn is skipped when it comes.
        } else {
            LogDebugAt("AsyncSeq: invalid sequence", where);
        }
    });
}

} // namespace kz
