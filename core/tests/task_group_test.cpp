// Task groups driven by EventLoop::Run (no wx application; the test's thread is the UI thread).
#include "kz/async.h"
#include "kz/async_condition.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/task_group.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"
#include "gate.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <random>
#include <spdlog/spdlog.h>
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
using testing::Gate;
using testing::LogCapture;
using testing::Nap;

// What the completion handlers of a test saw. Handlers run on the UI thread only.
struct Ends {
    int count = 0;
    bool all_on_ui = true;
    std::vector<std::exception_ptr> errors;
    std::vector<std::source_location> wheres;

    TaskGroup::Handler Handler()
    {
        return [this](std::exception_ptr e, std::source_location where) {
            all_on_ui = all_on_ui && EventLoop::IsUiThread();
            errors.push_back(e);
            wheres.push_back(where);
            ++count;
        };
    }
};


asio::awaitable<void> PassGate(const Gate* gate)
{
    co_await gate->Pass();
}

asio::awaitable<void> Throw(std::string text)
{
    co_await AsyncYield();
    throw std::runtime_error(text);
}

class TaskGroupTest : public ::testing::Test {
protected:
    testing::EventLoopScope loop;
    Ends ends;
    Gate gate;
    TaskGroup group;
};

enum class Where { ui, pool };

class TaskGroupSideTest : public TaskGroupTest, public ::testing::WithParamInterface<Where> {
protected:
    TaskGroup::Handle StartHere(asio::awaitable<void> task, std::source_location where = std::source_location::current())
    {
        return GetParam() == Where::ui ? group.Start(std::move(task), ends.Handler(), where)
                                       : group.StartInPool(std::move(task), ends.Handler(), where);
    }
};

INSTANTIATE_TEST_SUITE_P(Sides, TaskGroupSideTest, ::testing::Values(Where::ui, Where::pool),
                         [](const auto& info) { return info.param == Where::ui ? "Ui" : "Pool"; });

TEST_F(TaskGroupTest, JoinOfAnEmptyGroupReturnsAtOnce)
{
    EXPECT_FALSE(group.Join());
    EXPECT_FALSE(group.Join(TaskGroup::Handle{}));
}

// The handler runs on the UI thread with the task's exception and the start's location, and the handle
// expires only after it ran.
TEST_P(TaskGroupSideTest, HandlerGetsTheOutcomeOnTheUiThread)
{
    const auto where = std::source_location::current();
    auto ok = StartHere(Nap(1ms), where);
    auto failed = StartHere(Throw("task failed"), where);
    EXPECT_FALSE(group.Join());
    EXPECT_TRUE(ok.expired());
    EXPECT_TRUE(failed.expired());
    ASSERT_EQ(ends.count, 2);
    EXPECT_TRUE(ends.all_on_ui);
    int failures = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ends.wheres[i].line(), where.line());
        if (ends.errors[i]) {
            ++failures;
            EXPECT_THROW(std::rethrow_exception(ends.errors[i]), std::runtime_error);
        }
    }
    EXPECT_EQ(failures, 1);
}

// Cancel reaches a task parked in a condition wait, wherever it runs; its end is "terminal".
TEST_P(TaskGroupSideTest, CancelledWaitEndsWithTerminal)
{
    auto handle = StartHere(PassGate(&gate));
    ASSERT_TRUE(Eventually([&] { return gate.cond.WaiterCount() == 1; }));
    group.Cancel(handle);
    EXPECT_FALSE(group.Join(handle));
    ASSERT_EQ(ends.count, 1);
    EXPECT_EQ(CodeOf(ends.errors[0]), make_error_code(Errc::terminal));
    EXPECT_EQ(gate.cond.WaiterCount(), 0u);
}

asio::awaitable<void> YieldForever(std::atomic<bool>* running)
{
    *running = true;
    for (;;) {
        co_await AsyncYield();
    }
}

// A task that is running (not parked) when cancelled sees it at a later suspension.
TEST_P(TaskGroupSideTest, CancelReachesARunningTask)
{
    std::atomic<bool> running{false};
    auto handle = StartHere(YieldForever(&running));
    ASSERT_TRUE(Eventually([&] { return running.load(); }));
    group.Cancel(handle);
    EXPECT_FALSE(group.Join());
    ASSERT_EQ(ends.count, 1);
    EXPECT_TRUE(IsCancellation(ends.errors[0]));
}

TEST_P(TaskGroupSideTest, CancelOfAnEndedOrEmptyHandleDoesNothing)
{
    auto ended = StartHere(Nap(0ns));
    EXPECT_FALSE(group.Join());
    auto parked = StartHere(PassGate(&gate));
    group.Cancel(ended);
    group.Cancel(TaskGroup::Handle{});
    Idle();
    EXPECT_FALSE(parked.expired());
    gate.Open();
    EXPECT_FALSE(group.Join());
    ASSERT_EQ(ends.count, 2);
    EXPECT_FALSE(ends.errors[1]);
}

asio::awaitable<void> WaitAllThenAny(const TaskGroup* group, std::vector<TaskGroup::Handle> all,
                                     std::vector<TaskGroup::Handle> any, bool* done)
{
    co_await group->AsyncWaitAll(std::move(all));
    co_await group->AsyncWaitAny(std::move(any));
    *done = true;
}

// Lists that are empty or hold only expired handles complete without parking.
TEST_F(TaskGroupTest, WaitAllAndAnyOfEmptyOrExpiredListsCompleteAtOnce)
{
    auto ended = group.Start(Nap(0ns), ends.Handler());
    EXPECT_FALSE(group.Join());
    struct Case {
        std::vector<TaskGroup::Handle> all;
        std::vector<TaskGroup::Handle> any;
    };
    for (const Case& c : {Case{{}, {}}, Case{{ended, ended}, {ended}}, Case{{TaskGroup::Handle{}}, {}}}) {
        bool done = false;
        EXPECT_FALSE(EventLoop::Run(WaitAllThenAny(&group, c.all, c.any, &done)));
        EXPECT_TRUE(done);
    }
}

asio::awaitable<void> WaitAll(const TaskGroup* group, std::vector<TaskGroup::Handle> handles, bool* done)
{
    co_await group->AsyncWaitAll(std::move(handles));
    *done = true;
}

asio::awaitable<void> WaitAny(const TaskGroup* group, std::vector<TaskGroup::Handle> handles, bool* done)
{
    co_await group->AsyncWaitAny(std::move(handles));
    *done = true;
}

TEST_P(TaskGroupSideTest, WaitAllNeedsEveryHandleAndWaitAnyOne)
{
    Gate second;
    auto a = StartHere(PassGate(&gate));
    auto b = StartHere(PassGate(&second));
    bool all = false;
    bool any = false;
    TaskGroup waiters;
    waiters.Start(WaitAll(&group, {a, b}, &all), TaskGroup::DefaultHandler);
    waiters.Start(WaitAny(&group, {a, b}, &any), TaskGroup::DefaultHandler);
    Idle();
    EXPECT_FALSE(all);
    EXPECT_FALSE(any);
    gate.Open();
    EXPECT_TRUE(Eventually([&] { return any; }));
    Idle();
    EXPECT_FALSE(all);
    second.Open();
    EXPECT_TRUE(Eventually([&] { return all; }));
    waiters.Stop();
}

asio::awaitable<void> WaitForHandle(const TaskGroup* group, TaskGroup::Handle handle, const Ends* ends, int* seen)
{
    co_await group->AsyncWait(handle);
    *seen = ends->count;
}

// A waiter on a handle resumes once the task's handler has run, whichever side the task and the waiter
// are on (a waiter that looked between the task's end and its handler is woken again).
TEST_P(TaskGroupSideTest, WaitOnAHandleEndsAfterTheHandlerRan)
{
    for (const Where waiter : {Where::ui, Where::pool}) {
        Gate task_gate;
        auto handle = StartHere(PassGate(&task_gate));
        int seen = -1;
        const int before = ends.count;
        TaskGroup waiters;
        auto w = waiter == Where::ui
                     ? waiters.Start(WaitForHandle(&group, handle, &ends, &seen), TaskGroup::DefaultHandler)
                     : waiters.StartInPool(WaitForHandle(&group, handle, &ends, &seen), TaskGroup::DefaultHandler);
        task_gate.Open();
        EXPECT_FALSE(waiters.Join(w));
        EXPECT_EQ(seen, before + 1);
        EXPECT_TRUE(handle.expired());
    }
}

void SleepThenCount(std::atomic<int>* ran)
{
    std::this_thread::sleep_for(1ms);
    ++*ran;
}

asio::awaitable<void> BusyThenReturn(std::atomic<int>* ran)
{
    SleepThenCount(ran);
    co_return;
}

// Join returns only after the handlers of pool tasks, posted to the UI thread, have run.
TEST_F(TaskGroupTest, JoinReturnsAfterThePostedHandlersRan)
{
    std::atomic<int> ran{0};
    constexpr int kTasks = 50;
    for (int i = 0; i < kTasks; ++i) {
        group.StartInPool(BusyThenReturn(&ran), ends.Handler());
    }
    EXPECT_FALSE(group.Join());
    EXPECT_EQ(ran.load(), kTasks);
    EXPECT_EQ(ends.count, kTasks);
}

asio::awaitable<void> IgnoreCancellation(std::atomic<bool>* started, std::atomic<bool>* returned)
{
    *started = true;
    std::this_thread::sleep_for(100ms); // never suspends
    *returned = true;
    co_return;
}

// Stop waits, with UI handlers running, for a task that does not look at its cancellation.
TEST_F(TaskGroupTest, StopWaitsForATaskThatIgnoresCancellation)
{
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    group.StartInPool(IgnoreCancellation(&started, &returned), ends.Handler());
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    bool ui_ran = false;
    asio::post(EventLoop::GetExecutor(), [&] { ui_ran = true; });
    group.Stop();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(ui_ran);
    ASSERT_EQ(ends.count, 1);
    EXPECT_FALSE(ends.errors[0]);
}

// A task started while Stop blocks (by a UI handler) is waited for and not cancelled.
TEST_F(TaskGroupTest, TaskStartedDuringStopIsWaitedForAndNotCancelled)
{
    auto parked = group.Start(PassGate(&gate), ends.Handler());
    ASSERT_TRUE(Eventually([&] { return gate.cond.WaiterCount() == 1; }));
    TaskGroup::Handle late;
    asio::post(EventLoop::GetExecutor(), [&] { late = group.Start(Nap(20ms), ends.Handler()); });
    group.Stop();
    EXPECT_TRUE(parked.expired());
    EXPECT_TRUE(late.expired());
    // One cancelled, one ended by itself, in either order.
    ASSERT_EQ(ends.count, 2);
    const auto terminal = make_error_code(Errc::terminal);
    const bool first_cancelled = CodeOf(ends.errors[0]) == terminal;
    EXPECT_EQ(CodeOf(ends.errors[first_cancelled ? 0 : 1]), terminal);
    EXPECT_FALSE(ends.errors[first_cancelled ? 1 : 0]);
}

TEST_F(TaskGroupTest, ThrowingHandlerIsLoggedAndTheGroupGoesOn)
{
    LogCapture log;
    group.Start(Nap(0ns), [](std::exception_ptr, std::source_location) { throw std::runtime_error("handler broke"); });
    group.StartInPool(Nap(0ns), [](std::exception_ptr, std::source_location) { throw 7; });
    EXPECT_FALSE(group.Join());
    EXPECT_EQ(log.CountContaining("TaskGroup: completion handler failed: handler broke"), 1);
    EXPECT_EQ(log.CountContaining("TaskGroup: completion handler failed: unknown exception"), 1);
}

// An owner may go away from a completion handler of its own group (a window closed when its job ended):
// the group stops the other tasks and nothing waits for the handler that is running.
TEST_F(TaskGroupTest, HandlerThatDestroysItsOwnGroup)
{
    auto owner = std::make_unique<TaskGroup>();
    auto other = owner->StartInPool(PassGate(&gate), ends.Handler());
    bool destroyed = false;
    owner->StartInPool(Nap(1ms), [&](std::exception_ptr, std::source_location) {
        owner.reset();
        destroyed = true;
    });
    ASSERT_TRUE(Eventually([&] { return destroyed; }));
    EXPECT_TRUE(other.expired());
    ASSERT_EQ(ends.count, 1);
    EXPECT_EQ(CodeOf(ends.errors[0]), make_error_code(Errc::terminal));
}

asio::awaitable<void> StopFromPool(TaskGroup* group)
{
    group->Stop();
    co_return;
}

asio::awaitable<void> JoinFromPool(TaskGroup* group)
{
    (void)group->Join();
    co_return;
}

asio::awaitable<void> JoinHandleFromPool(TaskGroup* group, TaskGroup::Handle handle)
{
    (void)group->Join(std::move(handle));
    co_return;
}

// The thread is checked before anything else: a call from the pool is reported whether the group still has
// work or not by the time it looks.
TEST_F(TaskGroupTest, JoinAndStopOffTheUiThreadAreReported)
{
    {
        testing::AssertCapture asserts;
        group.Start(PassGate(&gate), ends.Handler());
        ASSERT_TRUE(Eventually([&] { return gate.cond.WaiterCount() == 1; }));
        EXPECT_FALSE(EventLoop::RunInExecutor(StopFromPool(&group)));
        EXPECT_GE(asserts.count(), 1);
        EXPECT_EQ(ends.count, 1);
    }
    // Idle now, and a handle that has expired.
    const auto done = group.Start(Nap(0ns), ends.Handler());
    EXPECT_FALSE(group.Join());
    ASSERT_TRUE(done.expired());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        testing::AssertCapture asserts;
        auto call = i == 0 ? StopFromPool(&group) : i == 1 ? JoinFromPool(&group) : JoinHandleFromPool(&group, done);
        EXPECT_FALSE(EventLoop::RunInExecutor(std::move(call)));
        EXPECT_EQ(asserts.count(), 1);
    }
}

// A group that outlives the loop (its owner was released late) finds its tasks gone with the loop: its
// destruction and joins log and return instead of ending the process.
TEST(TaskGroupAfterShutdown, StopAndJoinLogOneLineAndReturn)
{
    std::unique_ptr<Gate> gate;
    std::unique_ptr<TaskGroup> group;
    TaskGroup::Handle ui_task;
    {
        testing::EventLoopScope loop;
        gate = std::make_unique<Gate>();
        group = std::make_unique<TaskGroup>();
        ui_task = group->Start(PassGate(gate.get()), TaskGroup::DefaultHandler);
        group->StartInPool(PassGate(gate.get()), TaskGroup::DefaultHandler);
        ASSERT_TRUE(Eventually([&] { return gate->cond.WaiterCount() == 2; }));
    }
    ASSERT_FALSE(EventLoop::IsInitialized());
    LogCapture log;
    EXPECT_FALSE(group->Join());
    EXPECT_FALSE(group->Join(ui_task));
    EXPECT_EQ(log.CountContaining("TaskGroup: Join without an event loop"), 2);
    group.reset();
    EXPECT_EQ(log.CountContaining("TaskGroup: Stop without an event loop"), 1);
    EXPECT_EQ(log.lines().size(), 3u);
}

// Every start from any thread and every cancellation from the UI thread and from pool threads: under
// ThreadSanitizer this is the check that cancellation and wake-ups never race.
TEST(TaskGroupStress, RandomCancellationsFromEveryThreadThenStop)
{
    testing::EventLoopScope loop;
    constexpr int kRounds = 20;
    constexpr int kTasks = 300;
    for (int round = 0; round < kRounds; ++round) {
        Gate gate;
        auto group = std::make_unique<TaskGroup>();
        std::vector<TaskGroup::Handle> handles;
        std::mt19937 rng(static_cast<unsigned>(round));
        for (int i = 0; i < kTasks; ++i) {
            auto body = (i % 3 == 0) ? Nap(std::chrono::milliseconds(rng() % 20)) : PassGate(&gate);
            handles.push_back(i % 2 ? group->Start(std::move(body), TaskGroup::DefaultHandler)
                                    : group->StartInPool(std::move(body), TaskGroup::DefaultHandler));
        }
        // Pool threads cancel some and start more; the UI thread cancels others.
        std::atomic<int> cancellers{0};
        for (int c = 0; c < 4; ++c) {
            asio::post(EventLoop::GetPoolExecutor(), [&, c] {
                std::mt19937 r(static_cast<unsigned>(round * 7 + c));
                for (int k = 0; k < 30; ++k) {
                    group->Cancel(handles[r() % handles.size()]);
                    if (k % 10 == 0) {
                        group->StartInPool(PassGate(&gate), TaskGroup::DefaultHandler);
                    }
                }
                ++cancellers;
            });
        }
        for (int k = 0; k < 30; ++k) {
            group->Cancel(handles[rng() % handles.size()]);
        }
        ASSERT_TRUE(Eventually([&] { return cancellers.load() == 4; }));
        if (round % 2) {
            gate.Open();
        }
        const auto start = std::chrono::steady_clock::now();
        group->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        for (const auto& h : handles) {
            EXPECT_TRUE(h.expired());
        }
        EXPECT_EQ(gate.cond.WaiterCount(), 0u);
        group.reset();
    }
}

class DefaultHandlerTest : public ::testing::Test {
protected:
    testing::EventLoopScope loop;
    LogCapture log{spdlog::level::debug};
    testing::AssertCapture asserts;
    const std::source_location where = std::source_location::current();
};

TEST_F(DefaultHandlerTest, CancellationsAreLoggedQuietly)
{
    for (const std::error_code code : {make_error_code(Errc::terminal), asio::error::make_error_code(asio::error::operation_aborted)}) {
        const std::system_error error(code, "stopped");
        TaskGroup::DefaultHandler(std::make_exception_ptr(error), where);
        EXPECT_EQ(log.Count(spdlog::level::debug,
                            fmt::format("TaskGroup: terminal [{}:{}]: {} in {}", code.category().name(), code.value(),
                                        error.what(), FormatLocation(where))),
                  1);
    }
    TaskGroup::DefaultHandler(nullptr, where);
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(asserts.count(), 0);
}

TEST_F(DefaultHandlerTest, FailuresAreErrorsWithAnAssertion)
{
    const std::system_error system(make_error_code(Errc::invalid_argument), "bad value");
    const std::runtime_error plain("plain failure");
    struct Case {
        std::exception_ptr error;
        std::string line;
        std::string assertion;
    };
    const std::string at = FormatLocation(where);
    const Case cases[] = {
        {std::make_exception_ptr(system), fmt::format("TaskGroup: system error [kz:100]: {} in {}", system.what(), at),
         fmt::format("[kz:100] {} in {}", system.what(), at)},
        {std::make_exception_ptr(plain), fmt::format("TaskGroup: exception: plain failure in {}", at),
         fmt::format("plain failure in {}", at)},
        {std::make_exception_ptr(42), "TaskGroup: unknown exception", "TaskGroup: unknown exception occurred"},
    };
    for (const Case& c : cases) {
        const int before = asserts.count();
        TaskGroup::DefaultHandler(c.error, where);
        EXPECT_EQ(log.Count(spdlog::level::err, c.line), 1) << c.line;
        EXPECT_EQ(asserts.count(), before + 1);
        EXPECT_EQ(asserts.last_message(), c.assertion);
    }
}

} // namespace
} // namespace kz
