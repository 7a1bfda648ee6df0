#pragma once

#include "kz/async_condition.h"

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <source_location>

namespace kz {

// Numbers pieces of work when they start and lets them do their ordered step in that order although they
// run concurrently. A piece takes a ticket, awaits its turn with AsyncWait before its ordered step and
// releases the ticket afterwards (an AsyncSeqGuard does so on every way out), which passes the turn on.
//
// A ticket released before its turn (its work failed or was cancelled) is remembered and skipped when its
// turn comes, so the pieces behind it never stall. Releasing a ticket twice, or one that was never handed
// out, is refused with the debug line "AsyncSeq: invalid sequence".
//
// A release wakes only the waiters of the ticket whose turn it passes on (and any AsyncAcquire or
// AsyncWaitAll in progress), so its cost does not grow with the number of pieces parked behind.
//
// Every operation may be used from any thread; no coroutine may still wait when the sequencer is destroyed.
class AsyncSeq {
public:
    // Waiters park on timers of the worker pool: the event loop must be running.
    AsyncSeq();
    ~AsyncSeq();
    AsyncSeq(const AsyncSeq&) = delete;
    AsyncSeq& operator=(const AsyncSeq&) = delete;

    // A ticket without waiting; wakes nobody.
    std::uint64_t Acquire();
    std::uint64_t Next() { return Acquire(); }

    // A ticket once fewer than limit tickets are outstanding. A limit of 0 never holds: the call then
    // ends only by cancellation. A cancelled call takes no ticket.
    asio::awaitable<std::uint64_t> AsyncAcquire(std::uint64_t limit);

    // Completes when it is the ticket's turn. Wait only for a ticket of your own that is still outstanding.
    asio::awaitable<void> AsyncWait(std::uint64_t ticket,
                                    std::source_location where = std::source_location::current()) const;

    // Completes when no ticket is outstanding.
    asio::awaitable<void> AsyncWaitAll(std::source_location where = std::source_location::current()) const;

    // Passes the turn on when the ticket is current (skipping tickets released early); remembers an
    // outstanding ticket released before its turn; refuses anything else. Wakes the waiters of the ticket
    // that now has its turn.
    void Release(std::uint64_t ticket, std::source_location where = std::source_location::current());

private:
    // All state is guarded by condition_'s lock; AsyncAcquire and AsyncWaitAll park on condition_ itself.
    std::uint64_t next_ = 0;
    // Also read without the lock by the turn waiters' predicates (each under its own condition's lock).
    std::atomic<std::uint64_t> current_{0};
    std::set<std::uint64_t> released_early_;
    mutable AsyncCondition condition_;
    // Every AsyncWait that has not had its turn yet parks on a condition of its own, listed here by its
    // ticket. A release notifies only the conditions of the ticket whose turn has come, while holding
    // condition_'s lock: a waiter leaves this list under that lock, so its condition outlives the notify.
    mutable std::multimap<std::uint64_t, AsyncCondition*> turn_waiters_;
};

// Releases its ticket when it goes out of scope. An empty sequencer pointer releases nothing.
class AsyncSeqGuard {
public:
    AsyncSeqGuard(AsyncSeq* seq, std::uint64_t ticket) : seq_(seq), ticket_(ticket) {}
    ~AsyncSeqGuard()
    {
        if (seq_) {
            seq_->Release(ticket_, std::source_location::current());
        }
    }
    AsyncSeqGuard(AsyncSeqGuard&& other) noexcept : seq_(other.seq_), ticket_(other.ticket_) { other.seq_ = nullptr; }
    AsyncSeqGuard(const AsyncSeqGuard&) = delete;
    AsyncSeqGuard& operator=(const AsyncSeqGuard&) = delete;
    AsyncSeqGuard& operator=(AsyncSeqGuard&&) = delete;

private:
    AsyncSeq* seq_;
    std::uint64_t ticket_;
};

} // namespace kz
