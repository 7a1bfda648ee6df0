// Condition waits from UI-context and pool coroutines, driven by EventLoop::Run (no wx application).
#include "kz/async.h"
#include "kz/async_condition.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <deque>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <latch>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;
using testing::Eventually;
using testing::TextOf;
using testing::Idle;

// The test parameter: the executor on which the waiting coroutine runs.
enum class Side { ui, pool };

// A coroutine spawned on the UI context or on a pool strand, with its own cancellation signal that is
// emitted on its executor.
class Task {
public:
    // The coroutine is spawned right here, so whatever its body refers to must already exist and
    // must outlive it. On the pool a strand keeps the coroutine's steps and its cancellation from
    // running at the same time.
    Task(Side side, asio::awaitable<void> body)
        : executor_(side == Side::ui ? asio::any_io_executor(EventLoop::GetExecutor())
                                     : asio::any_io_executor(asio::make_strand(EventLoop::GetPoolExecutor()))),
          state_(std::make_shared<State>())
    {
        // The completion handler holds its own reference to the state, so the signal behind the
        // bound slot lives until the coroutine ends, even if the Task is destroyed earlier.
        asio::co_spawn(executor_, std::move(body),
                       asio::bind_cancellation_slot(state_->signal.slot(), [s = state_](std::exception_ptr e) {
                           // The error is stored before the atomic flag, so a thread that sees
                           // done set can read the error without a lock.
                           s->error = e;
                           s->done = true;
                       }));
    }

    void Cancel()
    {
        // A cancellation signal must not be emitted while the coroutine uses its slot on another
        // thread, hence the hop to the executor. The lambda captures the state rather than this,
        // so it may run after the Task is gone.
        asio::dispatch(executor_, [s = state_] { s->signal.emit(asio::cancellation_type::all); });
    }
    bool Done() const { return state_->done.load(); }
    // Read only after Done().
    std::exception_ptr Error() const { return state_->error; }
    const asio::any_io_executor& executor() const { return executor_; }

private:
    struct State {
        asio::cancellation_signal signal;
        std::exception_ptr error;
        std::atomic<bool> done{false};
    };
    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

// Each TEST_P below runs twice, with its waiters on the UI context and on a pool strand, while the
// test body stays on the thread that drives the UI context.
class AsyncConditionTest : public ::testing::TestWithParam<Side> {
protected:

    // The waiter coroutine: waits until value reaches at least target.
    asio::awaitable<void> WaitAtLeast(int target, std::source_location where = std::source_location::current())
    {
        // Reads value without locking, because the condition evaluates predicates with its lock
        // held.
        auto reached = [this, target] { return value >= target; };
        // Handing where on makes a failed wait name the caller's line rather than this one.
        co_await cond.AsyncWait(reached, where);
        // Reached only when the wait returns normally; a cancelled or failed wait throws past it.
        ++completed;
    }
    Task Waiter(int target) { return Task(GetParam(), WaitAtLeast(target)); }
    bool Parked(std::size_t n)
    {
        // A spawned waiter parks some time later, so the count is polled. Tests call this before
        // they notify or cancel, because a waiter that arrives late would see the new value at
        // entry and never park.
        return Eventually([&] { return cond.WaiterCount() == n; });
    }
    // The lock must be free: taking it must not block.
    void ExpectLockFree()
    {
        cond.Lock();
        cond.Unlock();
    }

    // Must stay declared before cond: constructing a condition without an event loop throws, and
    // the reverse order of destruction ends cond while the loop still exists.
    testing::EventLoopScope loop;
    AsyncCondition cond;
    int value = 0; // guarded by cond
    // Atomic because pool waiters increment it off the test thread.
    std::atomic<int> completed{0};
};

INSTANTIATE_TEST_SUITE_P(Sides, AsyncConditionTest, ::testing::Values(Side::ui, Side::pool),
                         [](const auto& info) { return info.param == Side::ui ? "Ui" : "Pool"; });

asio::awaitable<void> WaitWithTimer(const AsyncCondition* cond, std::function<bool()> pred,
                                    std::chrono::steady_clock::time_point deadline)
{
    // The timer lives in this coroutine's frame, so it outlasts the wait that uses it.
    asio::steady_timer timer(EventLoop::GetPoolExecutor(), deadline);
    co_await cond->AsyncWait(std::move(pred), timer);
}

// An already expired deadline shows whether the wait parked: a parked wait would time out.
TEST_P(AsyncConditionTest, PredicateTrueAtEntryCompletesWithoutParking)
{
    cond.Update([&] { value = 1; });
    int checks = 0;
    // The comma operator counts the call and then yields the comparison. The plain int is read by
    // the test only after Done().
    Task t(GetParam(), WaitWithTimer(&cond, [&] { return ++checks, value == 1; }, std::chrono::steady_clock::now()));
    ASSERT_TRUE(Eventually([&] { return t.Done(); }));
    EXPECT_FALSE(t.Error()) << TextOf(t.Error());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(cond.WaiterCount(), 0u);
}

TEST_P(AsyncConditionTest, NotifyThatLeavesThePredicateFalseParksTheWaiterAgain)
{
    Task t = Waiter(2);
    ASSERT_TRUE(Parked(1));
    cond.Notify([&] { value = 1; });
    // The count is 1 before the woken waiter has rechecked as well as after it parks again, so it
    // gets time to run before the checks.
    Idle();
    EXPECT_FALSE(t.Done());
    EXPECT_EQ(cond.WaiterCount(), 1u);
    cond.Notify([&] { value = 2; });
    ASSERT_TRUE(Eventually([&] { return t.Done(); }));
    EXPECT_FALSE(t.Error());
    EXPECT_EQ(cond.WaiterCount(), 0u);
}

TEST_P(AsyncConditionTest, UpdateWakesNobodyButALaterWaiterSeesIt)
{
    Task parked = Waiter(1);
    // Has to be parked before the Update, or it would find value 1 at entry like the late waiter.
    ASSERT_TRUE(Parked(1));
    cond.Update([&] { value = 1; });
    Task late = Waiter(1);
    ASSERT_TRUE(Eventually([&] { return late.Done(); }));
    Idle();
    EXPECT_FALSE(parked.Done());
    // An empty change is enough: value is 1 already, and the wake-up makes the parked waiter
    // evaluate its predicate again.
    cond.NotifyOne([] {});
    ASSERT_TRUE(Eventually([&] { return parked.Done(); }));
    EXPECT_FALSE(parked.Error());
    EXPECT_FALSE(late.Error());
}

TEST_P(AsyncConditionTest, OneNotifyCompletesOnlyTheSatisfiedWaiter)
{
    Task one = Waiter(1);
    ASSERT_TRUE(Parked(1));
    Task two = Waiter(2);
    // Starting the second only after the first has parked fixes their order in the list.
    ASSERT_TRUE(Parked(2));
    cond.Notify([&] { value = 1; });
    ASSERT_TRUE(Eventually([&] { return one.Done(); }));
    Idle();
    EXPECT_FALSE(two.Done());
    EXPECT_EQ(cond.WaiterCount(), 1u);
    cond.Notify([&] { value = 2; });
    ASSERT_TRUE(Eventually([&] { return two.Done(); }));
}

TEST_P(AsyncConditionTest, NotifyOneTwiceBeforeTheFirstRunsWakesOnlyTheFirst)
{
    Task first = Waiter(1);
    ASSERT_TRUE(Parked(1));
    Task second = Waiter(1);
    ASSERT_TRUE(Parked(2));
    // The UI side cannot resume while this (UI) thread does not run the context; a pool waiter is held
    // back by blocking its strand.
    std::latch gate(1);
    if (GetParam() == Side::pool) {
        // The posted wait occupies the strand, so the first waiter stays woken but not resumed
        // while both NotifyOne calls are made. It refers to the local gate, which count_down below
        // releases.
        asio::post(first.executor(), [&] { gate.wait(); });
    }
    cond.NotifyOne([&] { value = 1; });
    // The first waiter has not run yet, so this call does not move on to the second one, although
    // value 1 would satisfy it too.
    cond.NotifyOne([] {});
    gate.count_down();
    ASSERT_TRUE(Eventually([&] { return first.Done(); }));
    Idle();
    EXPECT_FALSE(second.Done());
    cond.NotifyOne([] {});
    ASSERT_TRUE(Eventually([&] { return second.Done(); }));
}

TEST_P(AsyncConditionTest, CancelledWaiterFailsWithTerminalAtItsWaitAndLeaves)
{
    const auto where = std::source_location::current();
    Task t(GetParam(), WaitAtLeast(1, where));
    // The cancellation has to meet a parked wait; a coroutine cancelled before its wait fails
    // differently, as WaitOfAnAlreadyCancelledCoroutineIsRefused shows.
    ASSERT_TRUE(Parked(1));
    t.Cancel();
    ASSERT_TRUE(Eventually([&] { return t.Done(); }));
    EXPECT_EQ(CodeOf(t.Error()), make_error_code(Errc::terminal));
    EXPECT_NE(TextOf(t.Error()).find(fmt::format("async_condition_test.cpp:{})", where.line())), std::string::npos)
        << TextOf(t.Error());
    EXPECT_EQ(cond.WaiterCount(), 0u);
    ExpectLockFree();
    EXPECT_EQ(completed.load(), 0);
}

asio::awaitable<void> CancelSelfThenWait(asio::cancellation_signal* self, const AsyncCondition* cond, int* checks)
{
    co_await asio::post(asio::use_awaitable);
    self->emit(asio::cancellation_type::all); // on our own executor
    auto never = [checks] { return ++*checks, false; };
    // Asio refuses this co_await itself: by default, awaiting in a coroutine that has been
    // cancelled throws operation_aborted. The predicate therefore never runs.
    co_await cond->AsyncWait(never);
}

TEST_P(AsyncConditionTest, WaitOfAnAlreadyCancelledCoroutineIsRefused)
{
    asio::cancellation_signal signal;
    int checks = 0;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    const auto executor = GetParam() == Side::ui
                              ? asio::any_io_executor(EventLoop::GetExecutor())
                              : asio::any_io_executor(asio::make_strand(EventLoop::GetPoolExecutor()));
    asio::co_spawn(executor, CancelSelfThenWait(&signal, &cond, &checks),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       error = e;
                       done = true;
                   }));
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    // Asio's own code and its "co_await" text, not the Errc::terminal that a parked waiter gets.
    EXPECT_EQ(CodeOf(error), asio::error::operation_aborted);
    EXPECT_NE(TextOf(error).find("co_await"), std::string::npos);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(cond.WaiterCount(), 0u);
    ExpectLockFree();
}

struct Queue {
    AsyncCondition cond;
    std::deque<int> items; // guarded by cond
};

asio::awaitable<void> PopTwo(Queue* q, std::vector<int>* got)
{
    int item = 0;
    // The predicate has a side effect: it may return true only when it has taken an item, and a
    // true result must end the wait, or that item would be lost. Test and removal happen under one
    // hold of the lock.
    auto pop = [q, &item] {
        if (q->items.empty()) {
            return false;
        }
        item = q->items.front();
        q->items.pop_front();
        return true;
    };
    co_await q->cond.AsyncWait(pop);
    // The item is a local of this coroutine, so it needs no lock once the wait has returned.
    got->push_back(item);
    // The second item is there already: an expired deadline proves this wait does not park.
    asio::steady_timer expired(EventLoop::GetPoolExecutor(), std::chrono::steady_clock::now());
    co_await q->cond.AsyncWait(pop, expired);
    got->push_back(item);
}

TEST_P(AsyncConditionTest, PredicateThatPopsTakesOneItemPerWait)
{
    Queue q;
    std::vector<int> got;
    Task consumer(GetParam(), PopTwo(&q, &got));
    ASSERT_TRUE(Eventually([&] { return q.cond.WaiterCount() == 1; }));
    // Both items arrive with one wake-up: the first wait takes 7 and leaves 8, which the second
    // wait finds at entry.
    q.cond.NotifyOne([&] {
        q.items.push_back(7);
        q.items.push_back(8);
    });
    ASSERT_TRUE(Eventually([&] { return consumer.Done(); }));
    EXPECT_FALSE(consumer.Error()) << TextOf(consumer.Error());
    EXPECT_EQ(got, (std::vector<int>{7, 8}));
    EXPECT_TRUE(q.items.empty());
}

asio::awaitable<void> WaitForNever(const AsyncCondition* cond, std::chrono::nanoseconds timeout)
{
    auto never = [] { return false; };
    co_await cond->AsyncWait(never, timeout);
}

TEST_P(AsyncConditionTest, DeadlinePassesWithTimeout)
{
    const auto start = std::chrono::steady_clock::now();
    Task t(GetParam(), WaitForNever(&cond, 20ms));
    ASSERT_TRUE(Eventually([&] { return t.Done(); }));
    // The clock was read before the spawn, so the elapsed time covers the whole timeout. There is
    // no upper bound, which a busy machine could exceed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(CodeOf(t.Error()), make_error_code(Errc::timeout));
    EXPECT_EQ(cond.WaiterCount(), 0u);
    ExpectLockFree();
}

TEST_P(AsyncConditionTest, PredicateThatThrowsLeavesTheListAndTheLockFree)
{
    // The explicit bool return type is needed because a body that only throws would deduce void.
    // The farthest possible deadline leaves the exception as the only way for this wait to end.
    Task t(GetParam(), WaitWithTimer(
                           &cond, [&]() -> bool { throw std::runtime_error("predicate failed"); },
                           std::chrono::steady_clock::time_point::max()));
    ASSERT_TRUE(Eventually([&] { return t.Done(); }));
    EXPECT_EQ(TextOf(t.Error()), "predicate failed");
    EXPECT_EQ(cond.WaiterCount(), 0u);
    ExpectLockFree();
}

// Brings the loop up before a test body constructs its conditions and down after those locals are
// destroyed.
class AsyncConditionMisuseTest : public ::testing::Test {
protected:
    AsyncConditionMisuseTest() { EventLoop::Init(); }
    ~AsyncConditionMisuseTest() override { EventLoop::Shutdown(); }
};

TEST_F(AsyncConditionMisuseTest, ReentrantLockIsReportedAndRefused)
{
    testing::AssertCapture asserts;
    AsyncCondition cond;
    cond.Lock();
    try {
        cond.Lock();
        ADD_FAILURE() << "the lock was taken twice";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::unreachable));
    }
    EXPECT_EQ(asserts.count(), 1);
    // The refused second Lock did not add a hold, so a single Unlock frees the condition and the
    // Update below can take it.
    cond.Unlock();
    cond.Update([] {}); // still usable
}

TEST_F(AsyncConditionMisuseTest, DestroyingALockedConditionIsReported)
{
    // Declared outside the inner block so that it is still there to count the report made by the
    // condition's destructor.
    testing::AssertCapture asserts;
    {
        AsyncCondition cond;
        cond.Lock();
    }
    EXPECT_EQ(asserts.count(), 1);
}

// Uses no fixture because no loop may exist here; it relies on other tests having shut theirs
// down.
TEST(AsyncConditionNoLoop, ConstructionBeforeTheLoopIsAnError)
{
    try {
        AsyncCondition cond;
        ADD_FAILURE() << "constructed without an event loop";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::unreachable));
    }
}

// Keeps only pointers, so the condition and the value must outlive the coroutine. The value is a
// plain long, read under the condition's lock.
asio::awaitable<void> WaitUntil(const AsyncCondition* cond, const long* value, long target)
{
    auto reached = [value, target] { return *value >= target; };
    co_await cond->AsyncWait(reached);
}

// Many waiters on both sides with different predicates, notifiers on several threads and cancellations
// from the waiters' executors: every waiter ends (done or cancelled), nothing hangs, the list ends empty.
TEST_F(AsyncConditionMisuseTest, StressWaitersNotifiersAndCancellations)
{
    constexpr int kRounds = 5;
    constexpr int kWaiters = 16;
    constexpr int kNotifiers = 4;
    for (int round = 0; round < kRounds; ++round) {
        AsyncCondition cond;
        long value = 0; // guarded by cond
        std::vector<std::unique_ptr<Task>> tasks;
        for (int i = 0; i < kWaiters; ++i) {
            // Odd waiters run on the UI side, even ones on the pool. Targets go from 200 to 200 +
            // 37 * 15 = 755, below the 4 * 200 = 800 increments of a round, so each target is
            // reached. Raising kWaiters or lowering the increments can break that.
            tasks.push_back(std::make_unique<Task>(i % 2 ? Side::ui : Side::pool, WaitUntil(&cond, &value, 200 + 37 * i)));
        }
        std::vector<std::thread> notifiers;
        for (int n = 0; n < kNotifiers; ++n) {
            notifiers.emplace_back([&, n] {
                // Each round and notifier pair gets its own seed, so the random choices repeat
                // from run to run although the thread timing does not.
                std::mt19937 rng(static_cast<unsigned>(round * 31 + n));
                for (int k = 0; k < 200; ++k) {
                    if (rng() % 4 == 0) {
                        cond.NotifyOne([&] { ++value; });
                    } else {
                        cond.Notify([&] { ++value; });
                    }
                    if (rng() % 16 == 0) {
                        // The vector no longer changes once the notifiers start, so they may index
                        // it concurrently. The chosen task may have ended already or be cancelled
                        // twice.
                        tasks[rng() % kWaiters]->Cancel();
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50));
                }
            });
        }
        for (auto& t : notifiers) {
            // While this thread is blocked in join it does not run the UI context, so UI waiters
            // make progress only in Eventually below.
            t.join();
        }
        cond.Notify([] {}); // NotifyOne may have left satisfied waiters parked
        EXPECT_TRUE(Eventually([&] {
            return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->Done(); });
        }));
        for (const auto& t : tasks) {
            // A waiter may be cancelled while parked or before its wait begins, which gives
            // different codes, so the check accepts any cancellation.
            EXPECT_TRUE(!t->Error() || IsCancellation(t->Error())) << TextOf(t->Error());
        }
        EXPECT_EQ(cond.WaiterCount(), 0u);
    }
}

} // namespace
} // namespace kz
