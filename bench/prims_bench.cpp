// Throughput of the coroutine building blocks: queue fan-out, sequencer releases with parked waiters,
// object pool take/give-back.
#include "kz/async_queue.h"
#include "kz/async_seq.h"
#include "kz/event_loop.h"
#include "kz/object_pool.h"

#include <asio/co_spawn.hpp>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <latch>
#include <memory>
#include <spdlog/spdlog.h>
#include <thread>
#include <vector>

namespace {

// Starts a coroutine on the worker pool; counts the latch down when it ends, however it ends.
void SpawnOnPool(asio::awaitable<void> task, std::latch& done)
{
    asio::co_spawn(kz::EventLoop::GetPoolExecutor(), std::move(task), [&done](std::exception_ptr) { done.count_down(); });
}

// A frame stand-in: items travel as shared pointers, as the frames do.
struct Frame {
    std::uint64_t id = 0;
};
using FramePtr = std::shared_ptr<Frame>;
using FrameQueue = kz::AsyncQueue<FramePtr>;

asio::awaitable<void> Consume(std::shared_ptr<FrameQueue> queue, std::int64_t count)
{
    for (std::int64_t i = 0; i < count; ++i) {
        benchmark::DoNotOptimize(co_await queue->AsyncPop());
    }
}

// One producer thread pushes into a sink with state.range(0) subscribers, each popped by a pool coroutine.
// Items/s counts items delivered to one subscriber.
void BM_QueueFanOut(benchmark::State& state)
{
    const auto subscribers = static_cast<int>(state.range(0));
    constexpr std::int64_t kBatch = 20000;
    kz::AsyncQueueSink<FramePtr> sink;
    const auto frame = std::make_shared<Frame>();
    for (auto _ : state) {
        std::vector<std::shared_ptr<FrameQueue>> queues;
        std::latch done(subscribers);
        for (int s = 0; s < subscribers; ++s) {
            queues.push_back(std::make_shared<FrameQueue>());
            sink.Subscribe(queues.back());
            SpawnOnPool(Consume(queues.back(), kBatch), done);
        }
        for (std::int64_t i = 0; i < kBatch; ++i) {
            sink.Push(frame);
        }
        done.wait();
        for (auto& queue : queues) {
            sink.Unsubscribe(queue);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueFanOut)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Waiter w of n takes the tickets w, w + n, w + 2n, ...: each release hands the turn to the next waiter.
asio::awaitable<void> TakeTurns(kz::AsyncSeq& seq, std::uint64_t first, std::uint64_t stride, std::uint64_t end)
{
    for (std::uint64_t ticket = first; ticket < end; ticket += stride) {
        co_await seq.AsyncWait(ticket);
        seq.Release(ticket);
    }
}

// state.range(0) waiters parked at every release: range(0) + 1 coroutines take the tickets in rotation, so
// while one holds the turn the others are parked, and every release wakes the one whose turn has come (a
// fresh pool turn on another thread, as in the frame pipeline). With 0 parked, a lone coroutine takes every
// ticket and never parks: its rate is that of the sequencer's bookkeeping alone, not of a hand-over. Compare
// 16 parked with 1 parked (each release wakes a parked waiter in both) to see what the parked ones cost.
void BM_SeqReleasesWithParkedWaiters(benchmark::State& state)
{
    const auto waiters = static_cast<std::uint64_t>(state.range(0)) + 1;
    constexpr std::uint64_t kBatch = 4000;
    for (auto _ : state) {
        kz::AsyncSeq seq;
        for (std::uint64_t i = 0; i < kBatch; ++i) {
            seq.Acquire();
        }
        std::latch done(static_cast<std::ptrdiff_t>(waiters));
        for (std::uint64_t w = 0; w < waiters; ++w) {
            SpawnOnPool(TakeTurns(seq, w, waiters, kBatch), done);
        }
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
}
BENCHMARK(BM_SeqReleasesWithParkedWaiters)
    ->ArgName("parked")
    ->Arg(0)
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A pooled object that owns a whole-frame buffer, as the recorder's byte buffers do.
struct FrameBuffer {
    std::vector<std::uint8_t> bytes;
};

kz::ObjectPool<FrameBuffer>* g_pool = nullptr;

// Threads take and give back buffers; once warm no buffer is allocated again.
void BM_ObjectPoolAcquireRelease(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        g_pool = new kz::ObjectPool<FrameBuffer>(16);
    }
    for (auto _ : state) {
        auto buffer = g_pool->Acquire();
        if (buffer->bytes.empty()) {
            buffer->bytes.resize(4u << 20);
        }
        benchmark::DoNotOptimize(buffer->bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete g_pool;
        g_pool = nullptr;
    }
}
BENCHMARK(BM_ObjectPoolAcquireRelease)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Every pool made by a benchmark run reports its peak: keep the output to the results.
    spdlog::set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    kz::EventLoop::Init();
    benchmark::RunSpecifiedBenchmarks();
    kz::EventLoop::Shutdown();
    benchmark::Shutdown();
    return 0;
}
