// Cost of the coroutine building blocks without a wx application: starting and joining task-group tasks
// that return at once, and the notify-to-resume round trip of two pool coroutines over two conditions.
#include "kz/async.h"
#include "kz/async_condition.h"
#include "kz/event_loop.h"
#include "kz/task_group.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> Nothing()
{
    co_return;
}

asio::awaitable<void> Pause()
{
    co_await kz::AsyncSleep(std::chrono::microseconds(200));
}

// Starts the tasks, then either joins at once (the join is woken by every task's end) or first waits
// for their handlers without a parked join.
double MicrosPerTask(int tasks, bool in_pool, bool join_at_once)
{
    kz::TaskGroup group;
    int ended = 0;
    auto count = [&ended](std::exception_ptr, std::source_location) { ++ended; };
    const auto start = Clock::now();
    for (int i = 0; i < tasks; ++i) {
        if (in_pool) {
            group.StartInPool(Nothing(), count);
        } else {
            group.Start(Nothing(), count);
        }
    }
    while (!join_at_once && ended < tasks) {
        kz::EventLoop::Run(Pause());
    }
    group.Join();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / tasks;
}

// A value handed back and forth: each side waits for its turn, then passes it on.
struct PingPong {
    kz::AsyncCondition cond;
    long turn = 0; // guarded by cond: even for ping, odd for pong
};

asio::awaitable<void> Player(PingPong* p, long parity, long rounds, std::vector<Clock::time_point>* stamps)
{
    for (long i = 0; i < rounds; ++i) {
        auto mine = [p, parity] { return p->turn % 2 == parity; };
        co_await p->cond.AsyncWait(mine);
        if (stamps) {
            stamps->push_back(Clock::now());
        }
        p->cond.Notify([p] { ++p->turn; });
    }
}

asio::awaitable<void> Match(long rounds, std::vector<Clock::time_point>* stamps)
{
    PingPong p;
    auto pool = kz::EventLoop::GetPoolExecutor();
    auto pong = asio::co_spawn(pool, Player(&p, 1, rounds, nullptr), asio::use_awaitable);
    asio::co_spawn(pool, Player(&p, 0, rounds, stamps), asio::detached);
    co_await std::move(pong);
}

} // namespace

int main()
{
    kz::EventLoop::Init();
    constexpr int kTasks = 100000;
    const double pool_us = MicrosPerTask(kTasks, true, false);
    const double ui_us = MicrosPerTask(kTasks, false, false);
    const double pool_join_us = MicrosPerTask(kTasks, true, true);

    constexpr long kRounds = 20000;
    std::vector<Clock::time_point> stamps;
    stamps.reserve(kRounds);
    kz::EventLoop::Run(Match(kRounds, &stamps));
    std::vector<double> trips;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        trips.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count());
    }
    std::sort(trips.begin(), trips.end());
    kz::EventLoop::Shutdown();

    std::printf("task group, %d tasks that return at once: %.2f us per pool task, %.2f us per UI task; "
                "%.2f us per pool task while a join waits\n",
                kTasks, pool_us, ui_us, pool_join_us);
    std::printf("condition ping-pong between two pool coroutines: round trip median %.1f us, p99 %.1f us\n",
                trips[trips.size() / 2], trips[trips.size() * 99 / 100]);
    return 0;
}
