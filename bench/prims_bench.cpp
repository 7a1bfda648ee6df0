// Throughput of the coroutine building blocks: object pool take/give-back.
#include "kz/object_pool.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <spdlog/spdlog.h>
#include <vector>

namespace {

// A pooled object that owns a whole-frame buffer, as the recorder's byte buffers do.
struct FrameBuffer {
    std::vector<std::uint8_t> bytes;
};

kz::ObjectPool<FrameBuffer>* g_pool = nullptr;

// 8 threads take and give back buffers; once warm no buffer is allocated again.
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
