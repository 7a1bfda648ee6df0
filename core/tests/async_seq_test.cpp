/*
 * Exercises the ticket sequencer AsyncSeq: tickets come out in counting order, a ticket's turn
 * comes once the tickets below it are released, and coroutines wait for that turn. The smaller
 * tests act from the test's own thread and probe the turn with IsTurnNow. The larger ones start
 * ordered pieces in a TaskGroup and read each outcome from a TaskEnd. A piece makes its
 * AsyncSeqGuard before its first suspension, so a failed or cancelled piece gives its ticket back
 * too and those behind it go on. Checks that something does not happen wait for kStillParked
 * first, since no event marks it.
 */
#include "kz/async_seq.h"
#include "kz/async.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/task_group.h"
#include "kz/testing/test_env.h"
#include "kz/testing/event_loop_scope.h"
#include "task_end.h"

#include <asio/execution.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using kz::testing::Eventually;
using kz::testing::Idle;
using kz::testing::kStillParked;
using kz::testing::LogCapture;
using kz::testing::TaskEnd;

// Start of the log text for a refused release; the tests count and match lines by it, so it has to
// change together with the sequencer's message.
constexpr auto kInvalid = "AsyncSeq: invalid sequence";

// True when it is the ticket's turn: a turn that has come completes the wait at once, a turn that has not
// cannot come while nobody releases, so the bound decides nothing but the run time.
asio::awaitable<bool> IsTurn(const AsyncSeq& seq, std::uint64_t ticket)
{
    using namespace asio::experimental::awaitable_operators;
    // The first wait to succeed cancels the other, and the index of the resulting variant names
    // the winner: 0 for the turn, 1 for the sleep.
    const auto result = co_await (seq.AsyncWait(ticket) || AsyncSleep(kStillParked));
    co_return result.index() == 0;
}

// Blocks the calling thread until the probe ends: a true answer comes back at once, a false one
// costs the whole kStillParked wait. The probe takes no ticket and releases none, so it can be
// repeated between steps.
bool IsTurnNow(const AsyncSeq& seq, std::uint64_t ticket)
{
    bool turn = false;
    // The inputs are parameters and not captures, because parameters live in the coroutine frame
    // while captures stay in the closure object. The references point at locals of this function,
    // which stay alive because Run returns only when the coroutine has ended.
    const auto error = EventLoop::Run([](const AsyncSeq& s, std::uint64_t t, bool& out) -> asio::awaitable<void> {
        out = co_await IsTurn(s, t);
    }(seq, ticket, turn));
    // An error leaves turn at false, which a check for "not its turn" would take for a pass, so it
    // is reported separately.
    EXPECT_FALSE(error);
    return turn;
}

class AsyncSeqTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this scope is entered before the
    // test body and left after the body's locals are gone.
    kz::testing::EventLoopScope loop;
};

// One action or probe. For acquire, ticket is the number expected back; for release, the ticket
// given back; for turn and not_turn, the ticket probed.
struct Step {
    enum Op { acquire, release, turn, not_turn } op;
    std::uint64_t ticket;
    bool logs = false; // release: refused with the debug line
};

// Steps run in order on one sequencer; the name goes into the trace of a failure.
struct SeqCase {
    const char* name;
    std::vector<Step> steps;
};

// Numbers start from 0 in each row, because each row gets its own sequencer. Traced for the third
// row: with 0, 1 and 2 handed out, releasing 1 leaves the turn at 0. Releasing 0 then moves it
// past 1 to 2. The second release of 1 is refused with a log line and the turn stays at 2.
// Releasing 2 gives the turn to 3, although 3 was not handed out yet.
TEST_F(AsyncSeqTest, TicketsAndReleasesTable)
{
    using S = Step;
    const SeqCase cases[] = {
        {"new sequencer hands out 0, 1, 2; 0 has its turn",
         {{S::acquire, 0}, {S::acquire, 1}, {S::acquire, 2}, {S::turn, 0}, {S::not_turn, 1}}},
        {"releases in order pass the turn on",
         {{S::acquire, 0}, {S::acquire, 1}, {S::acquire, 2}, {S::release, 0}, {S::turn, 1}, {S::release, 1},
          {S::turn, 2}}},
        {"a ticket released early is skipped at its turn, a second release of it is refused",
         {{S::acquire, 0}, {S::acquire, 1}, {S::acquire, 2}, {S::release, 1}, {S::turn, 0}, {S::release, 0},
          {S::turn, 2}, {S::release, 1, true}, {S::turn, 2}, {S::release, 2}, {S::turn, 3}}},
        {"consecutive early releases are skipped together",
         {{S::acquire, 0}, {S::acquire, 1}, {S::acquire, 2}, {S::acquire, 3}, {S::acquire, 4}, {S::release, 3},
          {S::release, 1}, {S::release, 2}, {S::turn, 0}, {S::release, 0}, {S::turn, 4}}},
        {"an early release twice is refused the second time",
         {{S::acquire, 0}, {S::acquire, 1}, {S::acquire, 2}, {S::release, 1}, {S::release, 1, true},
          {S::release, 0}, {S::turn, 2}}},
        {"a release below current changes nothing",
         {{S::acquire, 0}, {S::acquire, 1}, {S::release, 0}, {S::release, 0, true}, {S::turn, 1}}},
        {"a ticket never handed out is refused",
         {{S::acquire, 0}, {S::release, 1, true}, {S::release, 7, true}, {S::turn, 0}, {S::release, 0},
          {S::turn, 1}, {S::acquire, 1}, {S::turn, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncSeq seq;
        for (const auto& step : c.steps) {
            switch (step.op) {
            case Step::acquire:
                EXPECT_EQ(seq.Acquire(), step.ticket);
                break;
            case Step::release: {
                // A capture for each release step keeps the counts apart: 0 lines when the release
                // is accepted, 1 when it is refused.
                LogCapture log;
                seq.Release(step.ticket);
                EXPECT_EQ(log.CountContaining(kInvalid), step.logs ? 1 : 0) << "release " << step.ticket;
                break;
            }
            case Step::turn:
                EXPECT_TRUE(IsTurnNow(seq, step.ticket)) << "turn " << step.ticket;
                break;
            case Step::not_turn:
                EXPECT_FALSE(IsTurnNow(seq, step.ticket)) << "not turn " << step.ticket;
                break;
            }
        }
    }
}

TEST_F(AsyncSeqTest, RefusedReleaseIsLoggedAtDebugLevelWithTheCallersLocation)
{
    AsyncSeq seq;
    LogCapture log;
    // No ticket was handed out, so 3 is unknown to the sequencer and its release is refused.
    seq.Release(3);
    const auto lines = log.lines();
    // Has to stop the test on failure, since the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // check.
    EXPECT_EQ(lines[0].text.rfind(std::string(kInvalid) + " at ", 0), 0u) << lines[0].text;
    // The path is expected relative to the source tree. The line number is left out, so edits
    // higher up do not break the check.
    EXPECT_NE(lines[0].text.find("core/tests/async_seq_test.cpp:"), std::string::npos) << lines[0].text;
}

// Both names draw from one counter, so mixing them gives 0, 1, 2 without a gap or a repeat.
TEST_F(AsyncSeqTest, NextIsAcquire)
{
    AsyncSeq seq;
    EXPECT_EQ(seq.Next(), 0u);
    EXPECT_EQ(seq.Acquire(), 1u);
    EXPECT_EQ(seq.Next(), 2u);
}

TEST_F(AsyncSeqTest, GuardReleasesOnEveryWayOut)
{
    AsyncSeq seq;
    LogCapture log;
    // The guards below move the turn step by step: from 0 to 1 at the end of a plain scope, then
    // to 2 through the exception.
    const auto t0 = seq.Acquire();
    const auto t1 = seq.Acquire();
    { AsyncSeqGuard guard(&seq, t0); }
    EXPECT_TRUE(IsTurnNow(seq, t1));
    try {
        // Unwinding destroys the guard before the handler is entered, so ticket 1 is already
        // released when the turn is probed.
        AsyncSeqGuard guard(&seq, t1);
        throw std::runtime_error("work failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(IsTurnNow(seq, 2));

    { AsyncSeqGuard empty(nullptr, 0); }
    {
        // Acquire hands out 2 here. Locals die in reverse order, moved first and first after it,
        // so a moved-from guard that still held the ticket would release it again and show up in
        // the count of refusals below.
        AsyncSeqGuard first(&seq, seq.Acquire());
        AsyncSeqGuard moved(std::move(first)); // only the new owner releases
    }
    EXPECT_TRUE(IsTurnNow(seq, 3));
    EXPECT_EQ(log.CountContaining(kInvalid), 0);

    // A guard releasing a ticket twice is refused, reported at the guard.
    { AsyncSeqGuard again(&seq, 2); }
    ASSERT_EQ(log.CountContaining(kInvalid), 1);
    // A destructor takes no arguments and so cannot be given the test's location; the line names
    // the header in which the guard does the release.
    EXPECT_EQ(log.CountContaining("async_seq.h:"), 1);
}

// A piece of ordered work: waits for its turn, then records its ticket.
asio::awaitable<void> OrderedPiece(AsyncSeq& seq, std::uint64_t ticket, std::vector<std::uint64_t>& done)
{
    // Made before the wait, so that a wait ended by cancellation releases the ticket as well. On
    // the normal path the release comes after the push, when the frame's locals are destroyed, so
    // no two pieces push at the same time. The sequencer and the vector are held by reference and
    // must outlive the coroutine.
    AsyncSeqGuard guard(&seq, ticket);
    co_await seq.AsyncWait(ticket);
    done.push_back(ticket);
}

// Seven tickets are out and 0 to 3 are released, so the turn stands at 4. Piece 6 starts before
// piece 5 to show that the order in done comes from the tickets and not from the starts. Releasing
// 4 lets 5 run, and the guard of 5 then lets 6 run.
TEST_F(AsyncSeqTest, ReleaseLetsOnlyTheNextTurnProceed)
{
    AsyncSeq seq;
    for (int i = 0; i < 7; ++i) {
        seq.Acquire();
    }
    for (std::uint64_t t = 0; t < 4; ++t) {
        seq.Release(t);
    }
    std::vector<std::uint64_t> done;
    TaskGroup group;
    TaskEnd five, six;
    group.Start(OrderedPiece(seq, 6, done), six.Handler());
    group.Start(OrderedPiece(seq, 5, done), five.Handler());
    // The probe also spends kStillParked running the loop, time in which both pieces can reach
    // their waits.
    EXPECT_FALSE(IsTurnNow(seq, 5));
    EXPECT_TRUE(done.empty());

    seq.Release(4);
    ASSERT_TRUE(Eventually([&] { return five.done && six.done; }));
    EXPECT_EQ(done, (std::vector<std::uint64_t>{5, 6}));
    EXPECT_FALSE(five.error);
    EXPECT_FALSE(six.error);
}

asio::awaitable<void> WaitTurn(const AsyncSeq& seq, std::uint64_t ticket)
{
    co_await seq.AsyncWait(ticket);
}

// WaitTurn holds no guard, so ticket 5 stays outstanding after its waiter has finished. The waiter
// for 6 must therefore stay parked until the explicit release of 5.
TEST_F(AsyncSeqTest, WaiterForALaterTicketParksAgain)
{
    AsyncSeq seq;
    for (int i = 0; i < 7; ++i) {
        seq.Acquire();
    }
    for (std::uint64_t t = 0; t < 4; ++t) {
        seq.Release(t);
    }
    TaskGroup group;
    TaskEnd five, six;
    group.Start(WaitTurn(seq, 5), five.Handler());
    group.Start(WaitTurn(seq, 6), six.Handler());

    seq.Release(4);
    ASSERT_TRUE(Eventually([&] { return five.done; }));
    // Gives a waiter that was let through by mistake the time to finish before the check.
    Idle(kStillParked);
    EXPECT_FALSE(six.done);
    seq.Release(5);
    ASSERT_TRUE(Eventually([&] { return six.done; }));
    EXPECT_FALSE(six.error);
}

// The worker pool's executor, counting every handler run for the coroutine it carries: a parked waiter that
// is woken runs a handler even when it only parks again.
struct CountingExecutor {
    asio::any_io_executor inner;
    // Not owned: the counter must outlive each copy of the executor that may still submit a
    // handler.
    std::atomic<int>* runs;

    template <typename F>
    void execute(F&& f) const
    {
        // Counts at submission, before the handler runs; the counter is atomic because handlers
        // can be submitted from several threads.
        runs->fetch_add(1);
        inner.execute(std::forward<F>(f));
    }
    // Lets asio reach the pool's execution context through the wrapper, as it does to find the
    // services behind timers.
    asio::execution_context& query(asio::execution::context_t) const noexcept
    {
        return asio::query(inner, asio::execution::context);
    }
    // Asio submits through the executor that require returns, so this has to be a wrapper again
    // with the same counter; returning the inner executor would leave those handlers uncounted.
    CountingExecutor require(asio::execution::blocking_t::never_t never) const
    {
        return {asio::require(inner, never), runs};
    }
    // Asio needs executors to be comparable. The counter takes part, so two wrappers around the
    // same pool with different counters are not equal.
    bool operator==(const CountingExecutor& other) const noexcept = default;
};

// Ticket 0 has no waiter and 3 is released ahead, which leaves seven waiters, for 1, 2 and 4 to 8,
// each with a run counter of its own. The tickets are then released one by one, and the counters
// of the waiters behind the new turn must not move.
TEST_F(AsyncSeqTest, ReleaseWakesOnlyTheWaiterWhoseTurnHasCome)
{
    constexpr std::uint64_t kTickets = 9;
    AsyncSeq seq;
    for (std::uint64_t t = 0; t < kTickets; ++t) {
        seq.Acquire();
    }
    seq.Release(3); // skipped when its turn comes
    // Declared before the group, and so destroyed after it, because the waiters' executors hold
    // pointers into this array.
    std::array<std::atomic<int>, kTickets> runs{};
    std::array<TaskEnd, kTickets> ends;
    TaskGroup group;
    int waiting = 0;
    for (std::uint64_t t = 1; t < kTickets; ++t) {
        if (t != 3) {
            group.StartInExecutor(CountingExecutor{EventLoop::GetPoolExecutor(), &runs[t]}, WaitTurn(seq, t),
                                  ends[t].Handler());
            ++waiting;
        }
    }
    // A waiter that arrived after its turn had come would never park and would prove nothing about
    // waking. The comparison is >= because the count also covers parked waits outside this
    // sequencer.
    ASSERT_TRUE(Eventually([&] { return detail::ParkedCount() >= waiting; }));

    // The turns handed on by each release, with the tickets still parked behind.
    const std::vector<std::uint64_t> releases{0, 1, 2, 4, 5, 6, 7};
    for (const auto released : releases) {
        SCOPED_TRACE(released);
        Idle(kStillParked);
        // Read after the idle, so that handlers left over from the previous step are not charged
        // to this release.
        std::array<int, kTickets> before{};
        for (std::uint64_t t = 0; t < kTickets; ++t) {
            before[t] = runs[t];
        }
        seq.Release(released);
        // Releasing 2 skips the already released 3 and gives the turn to 4; otherwise the next
        // number follows, as 5 follows 4.
        const std::uint64_t turn = released == 2 ? 4 : released + 1;
        ASSERT_TRUE(Eventually([&] { return ends[turn].done; }));
        EXPECT_FALSE(ends[turn].error);
        Idle(kStillParked);
        // The waiter whose turn has come does run handlers, so the comparison starts behind it: at
        // turn 4 it covers 5 to 8.
        for (std::uint64_t t = turn + 1; t < kTickets; ++t) {
            EXPECT_EQ(runs[t], before[t]) << "waiter " << t << " woken at turn " << turn;
            EXPECT_FALSE(ends[t].done) << t;
        }
    }
    // The release of 7 let the last waiter finish, so Join has nothing parked to wait for,
    // although ticket 8 itself is never released.
    EXPECT_FALSE(group.Join());
}

TEST_F(AsyncSeqTest, CancelledMiddleWaiterDoesNotStallTheOthers)
{
    AsyncSeq seq;
    const auto held = seq.Acquire(); // 0: the piece ahead of the three waiters
    std::vector<std::uint64_t> done;
    TaskGroup group;
    TaskEnd first, middle, last;
    // The tickets are drawn in separate statements, so the pieces hold 1, 2 and 3 in the order of
    // their starts.
    group.Start(OrderedPiece(seq, seq.Acquire(), done), first.Handler());
    const auto middle_task = group.Start(OrderedPiece(seq, seq.Acquire(), done), middle.Handler());
    group.Start(OrderedPiece(seq, seq.Acquire(), done), last.Handler());
    EXPECT_FALSE(IsTurnNow(seq, 1));

    group.Cancel(middle_task);
    ASSERT_TRUE(Eventually([&] { return middle.done; }));
    EXPECT_TRUE(IsCancellation(middle.error));
    // The cancelled piece's guard has released 2 while the turn is still at 0; such an early
    // release must let nobody through.
    EXPECT_TRUE(done.empty());

    // Lets piece 1 run, whose guard then moves the turn past 2 to 3; the guard of piece 3 moves it
    // on to 4.
    seq.Release(held);
    ASSERT_TRUE(Eventually([&] { return first.done && last.done; }));
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 3}));
    EXPECT_FALSE(first.error);
    EXPECT_FALSE(last.error);
    EXPECT_TRUE(IsTurnNow(seq, 4));
}

// Pool pieces started in shuffled ticket order, some cancelled while they wait; the sequencer is owned by
// the pieces alone, so the last one to finish destroys it on a pool thread right after the releases.
struct SharedPiece {
    // Each coroutine frame holds its own share, so the sequencer lives until the last frame is
    // gone.
    std::shared_ptr<AsyncSeq> seq;
    std::vector<std::uint64_t>* delivered; // touched only in the ordered step
};

asio::awaitable<void> SharedOrderedPiece(SharedPiece p, std::uint64_t ticket)
{
    // The guard keeps a raw pointer. It stays valid because p is a parameter and is destroyed
    // after the locals of the body, so the release comes before this share is dropped.
    AsyncSeqGuard guard(p.seq.get(), ticket);
    // Lets other pool work in between, so that the pieces reach the wait in varying order.
    co_await AsyncYield();
    co_await p.seq->AsyncWait(ticket);
    p.delivered->push_back(ticket);
}

TEST_F(AsyncSeqTest, ShuffledPoolWaitersWithCancellationsDeliverInOrder)
{
    constexpr std::uint64_t kPieces = 48;
    // A fixed seed repeats the same shuffles in each run of the test, while the rounds still
    // differ from one another; only the thread timing varies.
    std::mt19937 random(29);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::uint64_t> delivered;
        auto seq = std::make_shared<AsyncSeq>();
        // While the test holds ticket 0 no piece can get its turn, which leaves time to start all
        // of them and to end the cancelled ones. The pieces get 1 to 48.
        const auto held = seq->Acquire();
        std::vector<std::uint64_t> order;
        for (std::uint64_t t = 0; t < kPieces; ++t) {
            order.push_back(seq->Acquire());
        }
        std::shuffle(order.begin(), order.end(), random);
        TaskGroup group;
        // Indexed by ticket, with entry 0 unused because that ticket is the test's. Sized up
        // front, so no entry moves once its handler is handed out.
        std::vector<TaskEnd> ends(kPieces + 1);
        std::vector<TaskGroup::Handle> tasks(kPieces + 1);
        for (const auto t : order) {
            tasks[t] = group.StartInPool(SharedOrderedPiece({seq, &delivered}, t), ends[t].Handler());
        }
        // Picks 2, 7, 12 and so on up to 47, ten of the 48 pieces.
        auto cancelled = [](std::uint64_t t) { return t % 5 == 2; };
        for (std::uint64_t t = 1; t <= kPieces; ++t) {
            if (cancelled(t)) {
                group.Cancel(tasks[t]);
            }
        }
        // Has to come before the release of ticket 0: afterwards a piece could get its turn and
        // deliver before its cancellation took effect, and the expected list would no longer be
        // certain.
        ASSERT_TRUE(Eventually([&] {
            for (std::uint64_t t = 1; t <= kPieces; ++t) {
                if (cancelled(t) && !ends[t].done) {
                    return false;
                }
            }
            return true;
        }));
        // After the reset the pieces still waiting keep the sequencer alive until the release of 0
        // lets them go. The pointer must not be used after that call, since the last piece may
        // have destroyed the object.
        AsyncSeq* raw = seq.get();
        seq.reset();
        raw->Release(held);
        // The pieces write to delivered from pool threads, so it is read only after the join.
        // Cancelled pieces are not expected to make Join report an error.
        EXPECT_FALSE(group.Join());

        std::vector<std::uint64_t> expected;
        for (std::uint64_t t = 1; t <= kPieces; ++t) {
            if (cancelled(t)) {
                EXPECT_TRUE(IsCancellation(ends[t].error)) << t;
            } else {
                expected.push_back(t);
                EXPECT_FALSE(ends[t].error) << t;
            }
        }
        EXPECT_EQ(delivered, expected);
    }
}

// The optional tells "no ticket yet" from ticket 0.
asio::awaitable<void> AcquireInto(AsyncSeq& seq, std::uint64_t limit, std::optional<std::uint64_t>& ticket)
{
    ticket = co_await seq.AsyncAcquire(limit);
}

// With a limit of 3 the first three acquires complete at once and leave 0, 1 and 2 outstanding.
// The fourth parks until the release of 0 brings the number down to two, and then takes 3.
TEST_F(AsyncSeqTest, AsyncAcquireWaitsWhileLimitTicketsAreOutstanding)
{
    AsyncSeq seq;
    std::vector<std::optional<std::uint64_t>> tickets(4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(EventLoop::Run(AcquireInto(seq, 3, tickets[i])));
        EXPECT_EQ(tickets[i], static_cast<std::uint64_t>(i));
    }
    TaskGroup group;
    TaskEnd fourth;
    group.Start(AcquireInto(seq, 3, tickets[3]), fourth.Handler());
    Idle(kStillParked);
    EXPECT_FALSE(fourth.done);
    seq.Release(0);
    ASSERT_TRUE(Eventually([&] { return fourth.done; }));
    EXPECT_FALSE(fourth.error);
    EXPECT_EQ(tickets[3], 3u);
}

TEST_F(AsyncSeqTest, CancelledAsyncAcquireTakesNoTicket)
{
    AsyncSeq seq;
    std::optional<std::uint64_t> ticket;
    TaskGroup group;
    TaskEnd never;
    const auto task = group.Start(AcquireInto(seq, 0, ticket), never.Handler()); // a limit of 0 never holds
    Idle(kStillParked);
    EXPECT_FALSE(never.done);
    group.Cancel(task);
    ASSERT_TRUE(Eventually([&] { return never.done; }));
    EXPECT_TRUE(IsCancellation(never.error));
    EXPECT_FALSE(ticket);
    // The cancelled wait used up no number. A ticket lost that way would have no owner to release
    // it and would hold up those behind it.
    EXPECT_EQ(seq.Acquire(), 0u);
}

asio::awaitable<void> WaitAll(const AsyncSeq& seq)
{
    co_await seq.AsyncWaitAll();
}

TEST_F(AsyncSeqTest, AsyncWaitAllWaitsForTheLastOutstandingTicket)
{
    AsyncSeq seq;
    // No ticket is outstanding yet, so the wait completes without parking.
    EXPECT_FALSE(EventLoop::Run(WaitAll(seq)));

    for (int i = 0; i < 5; ++i) {
        seq.Acquire();
    }
    // Leaves 3 and 4 outstanding: the wait has to outlast the release of 3 and end with that of 4.
    for (std::uint64_t t = 0; t < 3; ++t) {
        seq.Release(t);
    }
    TaskGroup group;
    TaskEnd all;
    group.Start(WaitAll(seq), all.Handler());
    Idle(kStillParked);
    EXPECT_FALSE(all.done);
    seq.Release(3);
    Idle(kStillParked);
    EXPECT_FALSE(all.done);
    seq.Release(4);
    ASSERT_TRUE(Eventually([&] { return all.done; }));
    EXPECT_FALSE(all.error);
}

// Pool-side pieces bounded by AsyncAcquire; every seventh fails before its turn.
struct Pipeline {
    AsyncSeq seq;
    // Pieces that have started and not yet reached their ordered step's end or their failure;
    // most_in_flight keeps the highest value seen.
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    std::vector<std::uint64_t> delivered; // touched only in the ordered step
};

bool FailsEarly(std::uint64_t ticket)
{
    // Picks 3, 10, 17 and so on, which is 57 of the 400 tickets used below.
    return ticket % 7 == 3;
}

asio::awaitable<void> PoolPiece(Pipeline& p, std::uint64_t ticket)
{
    AsyncSeqGuard guard(&p.seq, ticket);
    const int now = ++p.in_flight;
    int most = p.most_in_flight;
    // Raises the peak without a lock. A failed exchange loads the current peak into most, so the
    // loop ends either with the store done or with a peak at least as high as this piece's count.
    while (now > most && !p.most_in_flight.compare_exchange_weak(most, now)) {
    }
    co_await AsyncYield();
    if (FailsEarly(ticket)) {
        // Both ways out lower the count before the guard releases the ticket. In the other order
        // the producer could start a new piece while this one was still counted, and the peak
        // could pass the limit.
        --p.in_flight;
        throw std::runtime_error("piece failed");
    }
    co_await p.seq.AsyncWait(ticket);
    p.delivered.push_back(ticket);
    --p.in_flight;
}

// The producer takes the tickets, not the pieces, so they rise in loop order whatever order the
// pool starts the pieces in. Waiting in AsyncAcquire holds it back to the pace of the releases.
asio::awaitable<void> Producer(Pipeline& p, TaskGroup& group, TaskEnd& pieces, std::uint64_t count,
                               std::uint64_t limit)
{
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto ticket = co_await p.seq.AsyncAcquire(limit);
        // The failures are expected: a handler that records without logging.
        group.StartInPool(PoolPiece(p, ticket), pieces.Handler());
    }
    // Completes when the tickets are released, which a guard does just before its coroutine has
    // fully ended; the test joins the group as well for that reason.
    co_await p.seq.AsyncWaitAll();
}

TEST_F(AsyncSeqTest, PoolPiecesStayBoundedAndDeliverInOrder)
{
    constexpr std::uint64_t kCount = 400;
    constexpr std::uint64_t kLimit = 4;
    Pipeline p;
    TaskGroup group;
    TaskEnd producer, pieces;
    group.StartInPool(Producer(p, group, pieces, kCount, kLimit), producer.Handler());
    ASSERT_TRUE(Eventually([&] { return producer.done; }, std::chrono::seconds(60)));
    EXPECT_FALSE(producer.error);
    // The failures went to the pieces' handler, so Join reports none. Once it has returned no
    // piece is running, and delivered can be read without a lock.
    EXPECT_FALSE(group.Join());

    std::vector<std::uint64_t> expected;
    for (std::uint64_t t = 0; t < kCount; ++t) {
        if (!FailsEarly(t)) {
            expected.push_back(t);
        }
    }
    EXPECT_EQ(p.delivered, expected);
    EXPECT_LE(p.most_in_flight, static_cast<int>(kLimit));
    EXPECT_GE(p.most_in_flight, 1);
    // Failed pieces released their tickets too, so the turn has reached the first number that was
    // never handed out.
    EXPECT_TRUE(IsTurnNow(p.seq, kCount));
}

} // namespace
} // namespace kz
