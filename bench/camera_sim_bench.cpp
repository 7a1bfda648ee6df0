// The simulated camera's cost per frame: the scene renderer alone, and frames through the camera API in
// free pacing (wait, read, requeue), at the sizes the frame-building benchmarks use.

#include "kz/camera_api.h"
#include "kz/camera_scene.h"
#include "kz/camera_sim.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

using namespace kz;

// The arguments are width, height, particles and a Bayer switch, in the order of ArgNames below.
// The generator is built outside the loop, so only Render is timed.
void SceneRender(benchmark::State& state)
{
    camsim::SceneConfig config;
    config.phase_frames = {0, 0, 0, 0};
    config.particles = static_cast<double>(state.range(2));
    const camsim::SceneGenerator scene(config, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    camsim::RenderSettings settings;
    settings.layout = state.range(3) ? camsim::SensorLayout::bayer_rg : camsim::SensorLayout::mono;
    cv::Mat image;
    std::uint64_t k = 0;
    for (auto _ : state) {
        // The frame number starts at 1 and rises with each iteration, so no frame is rendered
        // twice within a run.
        scene.Render(++k, settings, image);
        benchmark::DoNotOptimize(image.data);
    }
    state.SetItemsProcessed(state.iterations());
    // One byte per pixel in both layouts: a 1440x1080 frame counts as 1555200 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(SceneRender)
    ->ArgNames({"w", "h", "particles", "bayer"})
    ->Args({1440, 1080, 50, 0})
    ->Args({1440, 1080, 300, 0})
    ->Args({1936, 1216, 20, 0})
    ->Args({1440, 1080, 50, 1})
    ->Args({2048, 1536, 30, 0})
    ->Unit(benchmark::kMillisecond);

// Does the whole camera life cycle in each call, since the benchmark library may call it several
// times with different iteration counts.
void CameraFreeRun(benchmark::State& state)
{
    camsim::CameraConfig config;
    config.width = 1440;
    config.height = 1080;
    config.pacing = camsim::Pacing::free;
    config.message_period_ms = 0;
    config.scene.phase_frames = {0, 0, 0, 0};
    config.scene.particles = 50;
    camsim::Configure({{config}});
    camapi::LibraryInit();
    camapi::CameraDescriptor d{};
    std::uint64_t n = 1;
    // n goes in as the room in the list, one descriptor, matching the single camera configured
    // above.
    camapi::CameraList(&d, &n);
    camapi::CameraHandle camera = nullptr;
    camapi::CameraOpen(d.device_id, &camera);
    // The camera works on these raw pointers, so the vectors must not be resized or freed before
    // BufferRevokeAll. Their size has to follow config.width and config.height.
    std::vector<std::vector<std::uint8_t>> buffers(static_cast<std::size_t>(state.range(0)),
                                                   std::vector<std::uint8_t>(1440 * 1080));
    for (auto& b : buffers) {
        camapi::BufferAnnounce(camera, b.data(), b.size(), nullptr);
    }
    camapi::AcquisitionStart(camera, camapi::kInfinite);
    for (auto _ : state) {
        camapi::BufferHandle buffer = nullptr;
        if (camapi::BufferWait(camera, 10000, &buffer) != camapi::kOk) {
            // Leaves the loop instead of returning, so the teardown below still runs.
            state.SkipWithError("BufferWait failed");
            break;
        }
        camapi::BufferMemory memory{};
        camapi::BufferMemoryRead(buffer, &memory);
        benchmark::DoNotOptimize(memory.data);
        // Without this the camera would run out of buffers after as many frames as were announced,
        // four here, and the next wait would fail.
        camapi::BufferRequeue(camera, buffer);
    }
    state.SetItemsProcessed(state.iterations());
    // Undoes the setup in reverse: the stream stops before its buffers are revoked, and the
    // buffers are revoked before their memory goes at the end of the function.
    camapi::AcquisitionStop(camera);
    camapi::BufferRevokeAll(camera);
    camapi::CameraClose(camera);
    camapi::LibraryRelease();
}
// Real time, because this thread mostly waits for frames and its own processor time would miss
// that.
BENCHMARK(CameraFreeRun)->ArgName("buffers")->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
