// Sleep, yield and run-on, driven by EventLoop::Run (no wx application).
#include "kz/async.h"
#include "kz/error.h"
#include "kz/event_loop.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AsyncTest : public ::testing::Test {
protected:
    void SetUp() override { EventLoop::Init(); }
    void TearDown() override { EventLoop::Shutdown(); }
};

asio::awaitable<void> SleepFor(std::chrono::nanoseconds d)
{
    co_await AsyncSleep(d);
}

TEST_F(AsyncTest, SleepOfZeroOrLessCompletesAtOnce)
{
    // The timer is due at once: only a hand-over to a pool thread and back stands between the start and the
    // end, so the bound is loose for a loaded machine and still far below any real sleep.
    for (const auto d : {0ns, -1ns, std::chrono::nanoseconds::min()}) {
        const auto start = Clock::now();
        EXPECT_FALSE(EventLoop::Run(SleepFor(d))) << d.count();
        EXPECT_LT(Clock::now() - start, 1s) << d.count();
    }
}

TEST_F(AsyncTest, SleepWaitsAtLeastItsDuration)
{
    const auto start = Clock::now();
    EXPECT_FALSE(EventLoop::Run(SleepFor(30ms)));
    EXPECT_GE(Clock::now() - start, 30ms);
}

// A long sleep (the largest one must not overflow into the past) runs until it is cancelled, and then ends
// at once with a cancellation error.
TEST_F(AsyncTest, CancelledSleepEndsAtOnceWithACancellationError)
{
    for (const auto d : {std::chrono::nanoseconds(10s), std::chrono::nanoseconds::max()}) {
        asio::cancellation_signal signal;
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(EventLoop::GetExecutor(), SleepFor(d),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                           error = e;
                           done = true;
                       }));
        // Let it run for a while: it must still be sleeping.
        EXPECT_FALSE(EventLoop::Run(SleepFor(100ms)));
        EXPECT_FALSE(done) << d.count();

        const auto start = Clock::now();
        auto cancel = [&]() -> asio::awaitable<void> {
            signal.emit(asio::cancellation_type::all);
            while (!done) {
                co_await asio::post(asio::use_awaitable);
                co_await SleepFor(1ms);
            }
        };
        EXPECT_FALSE(EventLoop::Run(asio::co_spawn(EventLoop::GetExecutor(), cancel, asio::use_awaitable)));
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_TRUE(IsCancellation(error)) << d.count();
    }
}

struct Trace {
    bool task_on_strand = false;
    bool task_on_strand_after_sleep = false;
    bool caller_back_home = false;
    std::string caught;
};

asio::awaitable<void> StrandTask(asio::strand<EventLoop::PoolExecutor> strand, Trace* trace, bool fail)
{
    trace->task_on_strand = strand.running_in_this_thread();
    co_await AsyncSleep(2ms);
    co_await AsyncYield();
    trace->task_on_strand_after_sleep = strand.running_in_this_thread();
    if (fail) {
        throw std::runtime_error("strand task failed");
    }
}

asio::awaitable<void> CallOnStrand(asio::strand<EventLoop::PoolExecutor> strand, Trace* trace, bool fail)
{
    try {
        co_await AsyncRunOn(strand, StrandTask(strand, trace, fail));
    } catch (const std::runtime_error& e) {
        trace->caught = e.what();
    }
    trace->caller_back_home = EventLoop::IsUiThread();
}

// The task stays on the strand across its suspensions; the caller comes back to the UI thread with the
// task's exception.
TEST_F(AsyncTest, RunOnKeepsTheTaskOnTheStrandAndBringsTheCallerBack)
{
    for (const bool fail : {false, true}) {
        auto strand = asio::make_strand(EventLoop::GetPoolExecutor());
        Trace trace;
        EXPECT_FALSE(EventLoop::Run(CallOnStrand(strand, &trace, fail)));
        EXPECT_TRUE(trace.task_on_strand);
        EXPECT_TRUE(trace.task_on_strand_after_sleep);
        EXPECT_TRUE(trace.caller_back_home);
        EXPECT_EQ(trace.caught, fail ? "strand task failed" : "");
    }
}

asio::awaitable<void> OnPool(bool* on_pool)
{
    co_await AsyncSleep(1ms);
    *on_pool = !EventLoop::IsUiThread();
}

asio::awaitable<void> FromStrandToPool(asio::strand<EventLoop::PoolExecutor> strand, bool* on_pool, bool* back)
{
    co_await AsyncRunOn(OnPool(on_pool));
    *back = strand.running_in_this_thread();
}

TEST_F(AsyncTest, RunOnThePoolBringsAStrandCallerBackToItsStrand)
{
    auto strand = asio::make_strand(EventLoop::GetPoolExecutor());
    bool on_pool = false;
    bool back = false;
    EXPECT_FALSE(EventLoop::RunInExecutor(strand, FromStrandToPool(strand, &on_pool, &back)));
    EXPECT_TRUE(on_pool);
    EXPECT_TRUE(back);
}

// Cancelling the caller reaches the task running on the other executor.
TEST_F(AsyncTest, CancellingTheCallerCancelsTheTaskItRuns)
{
    auto strand = asio::make_strand(EventLoop::GetPoolExecutor());
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(EventLoop::GetExecutor(), AsyncRunOn(strand, SleepFor(1h)),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       error = e;
                       done = true;
                   }));
    EXPECT_FALSE(EventLoop::Run(SleepFor(50ms)));
    EXPECT_FALSE(done);
    const auto start = Clock::now();
    auto cancel = [&]() -> asio::awaitable<void> {
        signal.emit(asio::cancellation_type::all);
        while (!done) {
            co_await SleepFor(1ms);
        }
    };
    EXPECT_FALSE(EventLoop::Run(asio::co_spawn(EventLoop::GetExecutor(), cancel, asio::use_awaitable)));
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(IsCancellation(error));
}

asio::awaitable<void> YieldAfterPosts(std::vector<int>* order)
{
    auto executor = co_await asio::this_coro::executor;
    for (int i = 1; i <= 3; ++i) {
        asio::post(executor, [order, i] { order->push_back(i); });
    }
    co_await AsyncYield();
    order->push_back(0);
}

TEST_F(AsyncTest, YieldLetsQueuedHandlersRunFirst)
{
    std::vector<int> order;
    EXPECT_FALSE(EventLoop::Run(YieldAfterPosts(&order)));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));
}

} // namespace
} // namespace kz
