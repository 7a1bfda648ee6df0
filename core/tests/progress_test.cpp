#include "kz/progress.h"
#include "kz/async.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/testing/test_env.h"
#include "kz/testing/event_loop_scope.h"
#include "task_end.h"

#include <asio/post.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using kz::testing::CodeOf;
using kz::testing::Eventually;
using kz::testing::Idle;
using kz::testing::kStillParked;
using kz::testing::TaskEnd;

struct Seen {
    std::int32_t total;
    std::int32_t done;
    bool operator==(const Seen&) const = default;
};

// Subscribes a callback that records the counts of every notification.
Progress::Token Record(Progress& progress, std::vector<Seen>& seen)
{
    return progress.Subscribe([&seen](const Progress& p) {
        const auto state = p.GetState();
        seen.push_back({state.total, state.done});
    });
}

asio::awaitable<void> WaitFor(const Progress& progress)
{
    co_await progress.AsyncWait();
}

// Whether the wait completes without any further change: nothing that could complete it runs meanwhile.
bool Completed(const Progress& progress)
{
    TaskGroup group;
    TaskEnd wait;
    group.Start(WaitFor(progress), wait.Handler());
    return Eventually([&] { return wait.done; }, std::chrono::seconds(2)) && !wait.error;
}

class ProgressTest : public ::testing::Test {
protected:
    kz::testing::EventLoopScope loop;
};

TEST_F(ProgressTest, NewProgressIsCompleteAndPublishesZeroOnce)
{
    Progress progress;
    std::vector<Seen> seen;
    auto token = Record(progress, seen);
    EXPECT_TRUE(Completed(progress));
    Idle(150ms);
    EXPECT_EQ(seen, (std::vector<Seen>{{0, 0}}));

    // Start(0) is complete at once, and a start alone (done stays 0) publishes nothing.
    progress.Start(0);
    EXPECT_TRUE(Completed(progress));
    Idle(100ms);
    EXPECT_EQ(seen.size(), 1u);
    const auto state = progress.GetState();
    EXPECT_EQ(state.total, 0);
    EXPECT_EQ(state.done, 0);
    EXPECT_NE(state.start_time, Progress::Clock::time_point{});
}

TEST_F(ProgressTest, WaitEndsWithTheLastUnitFromPoolThreads)
{
    Progress progress;
    std::vector<Seen> seen;
    auto token = Record(progress, seen);
    Idle(60ms); // the first notification, 0 of 0
    progress.Start(10);

    TaskGroup group;
    TaskEnd complete;
    group.Start(WaitFor(progress), complete.Handler());

    for (int i = 0; i < 9; ++i) {
        asio::post(EventLoop::GetPoolExecutor(), [&progress] { progress.Add(1); });
    }
    ASSERT_TRUE(Eventually([&] { return progress.GetState().done == 9; }));
    Idle(kStillParked);
    EXPECT_FALSE(complete.done);
    asio::post(EventLoop::GetPoolExecutor(), [&progress] { progress.Add(1); });
    ASSERT_TRUE(Eventually([&] { return complete.done; }));
    EXPECT_FALSE(complete.error);

    // The last change is published once the running sleep has ended.
    ASSERT_TRUE(Eventually([&] { return !seen.empty() && seen.back() == Seen{10, 10}; }));
    const auto state = progress.GetState();
    EXPECT_GE(state.update_time, state.start_time);
}

TEST_F(ProgressTest, ManyAddsWithinOneSleepGiveFewNotifications)
{
    Progress progress;
    int calls = 0;
    auto token = progress.Subscribe([&](const Progress&) { ++calls; });
    Idle(60ms);
    ASSERT_EQ(calls, 1); // 0 of 0
    progress.Start(200);

    // Two hundred units, each followed by a turn for the routine; this normally takes well under 50 ms.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(EventLoop::Run([](Progress& p) -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
            p.Add(1);
            co_await AsyncYield();
        }
    }(progress)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    Idle(150ms);
    // At most one notification per 50 ms sleep, plus the one that started the first sleep.
    const int most = 2 + static_cast<int>(elapsed / 50ms);
    EXPECT_LE(calls - 1, most) << std::chrono::duration<double, std::milli>(elapsed).count() << " ms";
    EXPECT_GE(calls - 1, 1);
}

TEST_F(ProgressTest, DestroyingDuringTheSleepEndsTheRoutineAndCallsNobodyAfterwards)
{
    auto progress = std::make_unique<Progress>();
    int calls = 0;
    auto token = progress->Subscribe([&](const Progress&) { ++calls; });
    Idle(10ms); // the routine has published 0 of 0 and sleeps now (or waits for a change, when loaded)
    ASSERT_EQ(calls, 1);
    progress->Add(1);
    const auto before = std::chrono::steady_clock::now();
    // The destructor joins the routine while it runs the UI handlers, so the change may still be
    // published during it; nothing is published after it.
    progress.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    const int at_destruction = calls;
    EXPECT_LE(at_destruction, 2);
    Idle(100ms);
    EXPECT_EQ(calls, at_destruction);
    ASSERT_TRUE(token);
}

TEST_F(ProgressTest, CancelledWaitEndsWithTerminal)
{
    Progress progress;
    progress.Start(5);
    progress.Add(2);
    TaskGroup group;
    TaskEnd wait;
    const auto task = group.Start(WaitFor(progress), wait.Handler());
    Idle(kStillParked);
    EXPECT_FALSE(wait.done);
    group.Cancel(task);
    ASSERT_TRUE(Eventually([&] { return wait.done; }));
    EXPECT_EQ(CodeOf(wait.error), make_error_code(Errc::terminal));
    EXPECT_NE(kz::testing::TextOf(wait.error).find("core/src/progress.cpp"), std::string::npos)
        << kz::testing::TextOf(wait.error);
    EXPECT_EQ(progress.GetState().done, 2);

    // Counts are unbounded: done may pass total, and a negative number lowers it.
    progress.Add(10);
    EXPECT_TRUE(Completed(progress));
    progress.Add(-11);
    EXPECT_EQ(progress.GetState().done, 1);
}

} // namespace
} // namespace kz
