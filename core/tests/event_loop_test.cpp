// Event loop without a wx application: UI-context handlers run only inside Run, RunInExecutor and Shutdown.
#include "kz/async.h"
#include "kz/async_condition.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/res.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"
#include "gate.h"
#include "../src/loop_detail.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

namespace kz {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::LogCapture;

// Makes the test's thread the UI thread for the length of one test. Tests that call Init or
// Shutdown as their subject use TEST(EventLoop, ...) and do without this fixture.
class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override { EventLoop::Init(); }
    void TearDown() override { EventLoop::Shutdown(); }
};

asio::awaitable<void> Return()
{
    co_return;
}

asio::awaitable<void> ThrowRuntime()
{
    // Suspends first, so that the exception leaves a resumed handler and not the coroutine's first
    // run.
    co_await asio::post(asio::use_awaitable);
    throw std::runtime_error("task failed");
}

asio::awaitable<void> ThrowKz()
{
    co_await AsyncSleep(1ms);
    ThrowError(make_error_code(Errc::invalid_argument));
}

// Run hands the task's exception back as a value instead of throwing it; a null pointer means the
// task ended normally.
TEST_F(EventLoopTest, RunReturnsTheTaskOutcome)
{
    EXPECT_FALSE(EventLoop::Run(Return()));

    std::exception_ptr e = EventLoop::Run(ThrowRuntime());
    ASSERT_TRUE(e);
    EXPECT_THROW(std::rethrow_exception(e), std::runtime_error);

    e = EventLoop::RunInExecutor(ThrowKz());
    ASSERT_TRUE(e);
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        EXPECT_EQ(err.code(), make_error_code(Errc::invalid_argument));
    }
}

// The defaults are the opposite of what the test expects, so a task that never ran cannot pass.
struct Where {
    bool on_strand = false;
    bool on_ui = true;
};

asio::awaitable<void> RecordWhere(asio::strand<EventLoop::PoolExecutor> strand, Where* where)
{
    // The checks below then tell where the coroutine resumes after a suspension, not just where it
    // started.
    co_await AsyncSleep(1ms);
    where->on_strand = strand.running_in_this_thread();
    where->on_ui = EventLoop::IsUiThread();
}

TEST_F(EventLoopTest, RunInExecutorRunsOnTheStrandAndReturnsOnTheUiThread)
{
    auto strand = asio::make_strand(EventLoop::GetPoolExecutor());
    Where where;
    // The pool writes to where and the test reads it without a lock, which works because the call
    // returns only after the task has ended.
    EXPECT_FALSE(EventLoop::RunInExecutor(strand, RecordWhere(strand, &where)));
    EXPECT_TRUE(where.on_strand);
    EXPECT_FALSE(where.on_ui);
    EXPECT_TRUE(EventLoop::IsUiThread());
}

asio::awaitable<void> StopUiContextTwice(int* after)
{
    for (int i = 0; i < 2; ++i) {
        // A stopped context runs no more handlers, so the post below can resume the coroutine only
        // if Run restarts the context. The second pass shows that this works repeatedly, with one
        // debug line for each restart.
        EventLoop::GetExecutor().context().stop();
        co_await asio::post(asio::use_awaitable);
        ++*after;
    }
}

TEST_F(EventLoopTest, StoppedUiContextRestartsWithDebugLine)
{
    LogCapture log;
    int after = 0;
    EXPECT_FALSE(EventLoop::Run(StopUiContextTwice(&after)));
    EXPECT_EQ(after, 2);
    EXPECT_EQ(log.Count(spdlog::level::debug, "EventLoop: ui_context restarted"), 2);
}

TEST_F(EventLoopTest, RunKeepsWaitingWhenAnotherHandlerThrows)
{
    LogCapture log;
    // Queued ahead of the task, so it throws out of the UI context while Run is waiting. Run has
    // to log the exception and not take it for the outcome of its own task.
    asio::post(EventLoop::GetExecutor(), [] { throw std::runtime_error("foreign handler"); });
    auto task = []() -> asio::awaitable<void> { co_await AsyncSleep(20ms); };
    EXPECT_FALSE(EventLoop::Run(asio::co_spawn(EventLoop::GetExecutor(), task, asio::use_awaitable)));
    EXPECT_EQ(log.CountContaining("foreign handler"), 1);
}

TEST_F(EventLoopTest, RunOffTheUiThreadIsCaughtAndWaitsForTheUiThread)
{
    testing::AssertCapture asserts;
    std::exception_ptr inner;
    auto from_pool = [&]() -> asio::awaitable<void> {
        // The nested Run raises one assertion for being off the UI thread, yet still delivers its
        // task's exception. It can finish only because the outer call keeps serving the UI context
        // meanwhile; inner is read after that call has returned.
        inner = EventLoop::Run(ThrowRuntime());
        co_return;
    };
    // The UI thread keeps serving the UI context while the pool thread blocks in its Run.
    EXPECT_FALSE(EventLoop::RunInExecutor(asio::co_spawn(EventLoop::GetPoolExecutor(), from_pool,
                                                         asio::use_awaitable)));
    EXPECT_EQ(asserts.count(), 1);
    ASSERT_TRUE(inner);
    EXPECT_THROW(std::rethrow_exception(inner), std::runtime_error);
}

TEST(EventLoop, ShutdownDrainsPoolWorkAndTheUiCompletionsItPosts)
{
    EventLoop::Init();
    // A copy taken up front, because GetExecutor throws when no loop is installed and the jobs may
    // still run after the shut-down has detached it.
    const auto ui = EventLoop::GetExecutor();
    constexpr int kJobs = 16;
    std::atomic<int> pool_done{0};
    int ui_done = 0; // UI thread only
    for (int i = 0; i < kJobs; ++i) {
        asio::post(EventLoop::GetPoolExecutor(), [&] {
            // Keeps jobs queued or running when Shutdown is called, so full counts show that it
            // waited for them and then ran the UI handlers they posted.
            std::this_thread::sleep_for(10ms);
            ++pool_done;
            // Work queued by the pool work itself still runs, and it may ask for a poll that no longer exists.
            EventLoop::WakeUp();
            asio::post(ui, [&] { ++ui_done; });
        });
    }
    EventLoop::Shutdown();
    EXPECT_EQ(pool_done.load(), kJobs);
    EXPECT_EQ(ui_done, kJobs);
    EXPECT_FALSE(EventLoop::IsInitialized());
}

TEST(EventLoop, InitAndShutdownTwice)
{
    EXPECT_FALSE(EventLoop::IsInitialized());
    EventLoop::Init();
    // The address identifies the loop: an Init that built a second one would give a different
    // context.
    auto* first = &EventLoop::GetExecutor().context();
    EventLoop::Init(); // leaves the running loop alone
    EXPECT_EQ(&EventLoop::GetExecutor().context(), first);
    EXPECT_TRUE(EventLoop::IsUiThread());
    EventLoop::Shutdown();
    EventLoop::Shutdown();
    EXPECT_FALSE(EventLoop::IsInitialized());
    EXPECT_FALSE(EventLoop::IsUiThread());

    // A loop can be made again after a shut-down and has to run tasks as the first one did.
    EventLoop::Init();
    EXPECT_TRUE(EventLoop::IsInitialized());
    EXPECT_FALSE(EventLoop::Run(Return()));
    EventLoop::Shutdown();
}

TEST(EventLoop, WithoutALoopWakeUpAndPollAreHarmlessAndExecutorsAreAnError)
{
    EventLoop::WakeUp();
    poll();
    // The unary plus turns each lambda into a plain function pointer, which gives both list
    // entries the one type that the loop variable needs.
    for (auto get : {+[] { (void)EventLoop::GetExecutor(); }, +[] { (void)EventLoop::GetPoolExecutor(); }}) {
        try {
            get();
            ADD_FAILURE() << "no error before Init";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::unreachable));
            EXPECT_NE(std::string(e.what()).find("EventLoop: not initialised"), std::string::npos);
        }
    }
}

TEST(EventLoop, DefaultPoolSize)
{
    struct Case {
        unsigned hardware;
        std::uint64_t threads;
    };
    // Eight hardware threads give 16 and one gives 2. The standard library reports 0 when it
    // cannot tell the number, and that gives 4.
    for (const Case c : {Case{8, 16}, Case{0, 4}, Case{1, 2}}) {
        EXPECT_EQ(detail::DefaultPoolSize(c.hardware), c.threads) << c.hardware;
    }
}

TEST(EventLoop, ZeroThreadsFallBackToTheDefaultWithAWarning)
{
    // The size is read while Init runs, so the setting has to be in place before.
    Res::Set(std::uint64_t{0}, "/system/num_threads");
    LogCapture log;
    EventLoop::Init();
    EXPECT_EQ(log.Count(spdlog::level::warn, fmt::format("EventLoop: /system/num_threads is 0, using {} threads",
                                                          detail::DefaultPoolSize(std::thread::hardware_concurrency()))),
              1);
    // Pool work runs.
    EXPECT_FALSE(EventLoop::RunInExecutor(Return()));
    EventLoop::Shutdown();
}

TEST(EventLoop, BadSettingsLeaveNoLoopInstalled)
{
    {
        // Text where a number is expected: the JSON type error leaves Init, and no half-made loop
        // may stay behind.
        Res::Set(std::string("8"), "/system/num_threads");
        EXPECT_THROW(EventLoop::Init(), nlohmann::json::type_error);
        EXPECT_FALSE(EventLoop::IsInitialized());
    }
    {
        // This is 2^31, one more than a 32-bit signed int can hold, so the pool refuses the size.
        Res::Set(std::uint64_t{0x80000000}, "/system/num_threads");
        try {
            EventLoop::Init();
            ADD_FAILURE() << "a pool of 2^31 threads was accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "thread pool size");
        }
        EXPECT_FALSE(EventLoop::IsInitialized());
    }
}

// One thread serves the UI context and a strand runs one handler at a time, so both executors come
// back unchanged. Handlers on the bare pool can overlap, so that executor is wrapped in a strand.
TEST_F(EventLoopTest, OnlyExecutorsThatRunInParallelGetAStrand)
{
    const asio::any_io_executor ui = EventLoop::GetExecutor();
    const asio::any_io_executor pool = EventLoop::GetPoolExecutor();
    const asio::any_io_executor strand = asio::make_strand(EventLoop::GetPoolExecutor());
    EXPECT_TRUE(detail::IsUiExecutor(ui));
    EXPECT_FALSE(detail::IsUiExecutor(pool));
    EXPECT_FALSE(detail::IsUiExecutor(strand));
    EXPECT_TRUE(detail::SerialExecutor(ui) == ui);
    EXPECT_TRUE(detail::SerialExecutor(strand) == strand);
    const auto serial_pool = detail::SerialExecutor(pool);
    // The wrapper is a new strand with nothing equal to compare it with, so the type held inside
    // the any_io_executor is checked instead.
    EXPECT_TRUE(serial_pool.target_type() == typeid(asio::strand<asio::any_io_executor>));
}

// Runs f and fails the whole program when it has not returned within the bound: a hang becomes a failure
// with a message instead of a test that never ends.
template <typename F>
void ReturnsWithin(std::chrono::seconds bound, const char* what, F&& f)
{
    std::promise<void> done;
    std::thread watchdog([future = done.get_future(), bound, what] {
        if (future.wait_for(bound) != std::future_status::ready) {
            std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(bound.count()));
            // A call that hangs cannot be stopped from another thread, and an ordinary test
            // failure would still wait for it to return.
            std::abort();
        }
    });
    // Runs on the calling thread and not on the watchdog, because the callers pass in Shutdown
    // from the UI thread. It must not throw: destroying a watchdog that was not joined ends the
    // program.
    std::forward<F>(f)();
    done.set_value();
    watchdog.join();
}


// A way to leave work behind at shut-down that never completes on its own.
struct LeftOver {
    const char* name;
    // A plain function pointer, so an entry can capture nothing and gets what it shares with the
    // test through the gate.
    void (*start)(Gate& gate);
};

// Runs the UI context until the wait is parked (a bounded wait).
void UntilParked(std::int64_t count)
{
    // A failed ASSERT returns from this helper only; the caller goes on.
    ASSERT_TRUE(testing::Eventually([&] { return detail::ParkedCount() >= count; }, 20s));
}

const LeftOver kLeftOvers[] = {
    {"a sleep on the pool",
     [](Gate&) {
         // Captures nothing, so the coroutine, which outlives this function, refers to none of its
         // locals.
         auto sleeper = []() -> asio::awaitable<void> { co_await AsyncSleep(1h); };
         asio::co_spawn(EventLoop::GetPoolExecutor(), sleeper, asio::detached);
         // Makes sure that the shut-down meets a parked wait and not a coroutine that has yet to
         // start.
         UntilParked(1);
     }},
    {"a UI coroutine asleep on a pool timer",
     [](Gate&) {
         auto sleeper = []() -> asio::awaitable<void> { co_await AsyncSleep(1h); };
         asio::co_spawn(EventLoop::GetExecutor(), sleeper, asio::detached);
         UntilParked(1);
     }},
    {"a UI coroutine waiting on a condition",
     [](Gate& gate) {
         asio::co_spawn(EventLoop::GetExecutor(), gate.Pass(), asio::detached);
         UntilParked(1);
         // Shows that the parked wait is the gate's own, so the count of 0 after the shut-down
         // means that it was removed.
         EXPECT_EQ(gate.cond.WaiterCount(), 1u);
     }},
    {"a pool coroutine that parks once the shut-down has begun",
     [](Gate& gate) {
         // The gate is passed as a parameter, so the pointer is kept in the coroutine frame and
         // not in the closure.
         auto late = [](Gate* g) -> asio::awaitable<void> {
             // Blocks its pool thread until the shut-down has detached the loop, then parks.
             while (EventLoop::IsInitialized()) {
                 std::this_thread::sleep_for(100us);
             }
             co_await g->Pass();
         };
         // Has no UntilParked, because this wait begins only after the shut-down has started and
         // waiting for it here would never succeed.
         asio::co_spawn(EventLoop::GetPoolExecutor(), late(&gate), asio::detached);
     }},
};

// Every kind of work left over is dropped by the shut-down, which returns; twice in a row, and each time a
// loop made afterwards shuts down as normal (it drains its pool and finds no parked wait of the last one).
TEST(EventLoop, ShutdownWithWorkLeftOverReturnsAndTheNextLoopDrains)
{
    for (int round = 0; round < 2; ++round) {
        for (const LeftOver& left : kLeftOvers) {
            SCOPED_TRACE(left.name);
            EventLoop::Init();
            // Kept past the shut-down, because the dropped coroutines refer to the gate and its
            // waiter count is read afterwards.
            auto gate = std::make_unique<Gate>();
            left.start(*gate);
            {
                // Scoped to this shut-down, so that its warning is not mixed with the log of the
                // second one.
                LogCapture log;
                ReturnsWithin(60s, left.name, [] { EventLoop::Shutdown(); });
                EXPECT_GE(log.CountContaining("stopping the worker pool without draining it"), 1);
            }
            EXPECT_FALSE(EventLoop::IsInitialized());
            // The dropped waits left their gate.
            EXPECT_EQ(gate->cond.WaiterCount(), 0u);
            gate.reset();

            EventLoop::Init();
            // A count carried over from the dropped waits would make the next shut-down skip its
            // draining as well.
            EXPECT_EQ(detail::ParkedCount(), 0);
            std::atomic<bool> ran{false};
            asio::post(EventLoop::GetPoolExecutor(), [&] {
                // Keeps the job busy while the shut-down starts, so finding ran set afterwards
                // shows that the pool was drained.
                std::this_thread::sleep_for(20ms);
                ran = true;
            });
            LogCapture log;
            ReturnsWithin(60s, "a clean shut-down", [] { EventLoop::Shutdown(); });
            EXPECT_TRUE(ran.load());
            EXPECT_EQ(log.CountContaining("parked"), 0);
        }
    }
}

} // namespace
} // namespace kz
