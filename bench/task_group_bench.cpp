// Cost of the coroutine building blocks without a wx application: starting and joining task-group tasks
// that return at once, the notify-to-resume round trip of two pool coroutines over two conditions, and
// the ticket sequencer's releases with 1, 2 and 16 waiters taking turns, beside a sequencer that wakes
// every parked waiter on each release (how it worked before), measured in the same run. A single waiter
// never parks (its turn has always come); from 2 on every release hands the turn to a parked waiter.
#include "kz/async.h"
#include "kz/async_condition.h"
#include "kz/async_seq.h"
#include "kz/event_loop.h"
#include "kz/task_group.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <sys/resource.h>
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

// The sequencer as it was: every waiter on one condition, every release wakes them all. Only what the
// in-order turns below need (no early releases).
class WakeAllSeq {
public:
    void Acquire() {}
    asio::awaitable<void> AsyncWait(std::uint64_t ticket) const
    {
        auto turn = [this, ticket] { return current_ == ticket; };
        co_await condition_.AsyncWait(turn);
    }
    void Release(std::uint64_t ticket)
    {
        condition_.Notify([this, ticket] {
            if (ticket == current_) {
                ++current_;
            }
        });
    }

private:
    std::uint64_t current_ = 0;
    mutable kz::AsyncCondition condition_;
};

// Waiter w takes the tickets w, w + n, w + 2n, ...: with n waiters all but one are parked at any time.
template <typename Seq>
asio::awaitable<void> TakeTurns(Seq& seq, std::uint64_t first, std::uint64_t stride, std::uint64_t end)
{
    for (std::uint64_t ticket = first; ticket < end; ticket += stride) {
        co_await seq.AsyncWait(ticket);
        seq.Release(ticket);
    }
}

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct SeqRate {
    double releases_per_s = 0; // the best of the batches
    double cpu_us = 0;         // process CPU time per release, over all batches
};

template <typename Seq>
SeqRate ReleasesPerSecond(std::uint64_t waiters, std::uint64_t tickets)
{
    constexpr int kBatches = 3;
    SeqRate rate;
    const double cpu_start = ProcessCpuSeconds();
    for (int batch = 0; batch < kBatches; ++batch) {
        Seq seq;
        for (std::uint64_t i = 0; i < tickets; ++i) {
            seq.Acquire();
        }
        std::latch done(static_cast<std::ptrdiff_t>(waiters));
        const auto start = Clock::now();
        for (std::uint64_t w = 0; w < waiters; ++w) {
            asio::co_spawn(kz::EventLoop::GetPoolExecutor(), TakeTurns(seq, w, waiters, tickets),
                           [&done](std::exception_ptr) { done.count_down(); });
        }
        done.wait();
        rate.releases_per_s = std::max(rate.releases_per_s,
                                       double(tickets) / std::chrono::duration<double>(Clock::now() - start).count());
    }
    rate.cpu_us = (ProcessCpuSeconds() - cpu_start) * 1e6 / double(kBatches * tickets);
    return rate;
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

    struct SeqFigure {
        const char* name;
        SeqRate one;
        SeqRate two;
        SeqRate sixteen;
    };
    const SeqFigure seqs[] = {
        {"waking every waiter (before)", ReleasesPerSecond<WakeAllSeq>(1, 200000),
         ReleasesPerSecond<WakeAllSeq>(2, 50000), ReleasesPerSecond<WakeAllSeq>(16, 4000)},
        {"waking the turn's waiter (AsyncSeq)", ReleasesPerSecond<kz::AsyncSeq>(1, 200000),
         ReleasesPerSecond<kz::AsyncSeq>(2, 50000), ReleasesPerSecond<kz::AsyncSeq>(16, 50000)},
    };
    kz::EventLoop::Shutdown();

    std::printf("task group, %d tasks that return at once: %.2f us per pool task, %.2f us per UI task; "
                "%.2f us per pool task while a join waits\n",
                kTasks, pool_us, ui_us, pool_join_us);
    std::printf("condition ping-pong between two pool coroutines: round trip median %.1f us, p99 %.1f us\n",
                trips[trips.size() / 2], trips[trips.size() * 99 / 100]);
    for (const auto& seq : seqs) {
        std::printf("sequencer %s: releases/s %.0f with 1 waiter, %.0f with 2, %.0f with 16 (16 waiters: %.2fx "
                    "slower than 2, %.2fx slower than 1); CPU us per release %.2f, %.2f, %.2f\n",
                    seq.name, seq.one.releases_per_s, seq.two.releases_per_s, seq.sixteen.releases_per_s,
                    seq.two.releases_per_s / seq.sixteen.releases_per_s,
                    seq.one.releases_per_s / seq.sixteen.releases_per_s, seq.one.cpu_us, seq.two.cpu_us,
                    seq.sixteen.cpu_us);
    }
    return 0;
}
