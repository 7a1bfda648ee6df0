// Particles per second on one core: cutting a candidate into its patch (level, copy, outline mask,
// contours) with the features of its particles, for square patches of 32 to 256 full-resolution pixels
// holding 1 or 4 particles each; and the features of one particle alone (its patch's sharpness included)
// for the same patch sizes. Run on several threads (--benchmark_filter=.../threads:N) to see how it scales
// over the cores of the worker pool.
#include "kz/frame.h"
#include "kz/particle_features.h"
#include "kz/patch_cutting.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

// A frame with a grey background and its closed background difference with noise of a few grey levels,
// in which particles (discs) stand out, each candidate in a square of side pixels at (side, side).
struct Scene {
    Scene(int side, int particles)
        : rect(side, side, side, side)
    {
        const cv::Size size(1440, 1080);
        frame.id = 1;
        frame.pixel_size_um = 0.7;
        frame.full_host = cv::Mat(size, CV_8UC1, cv::Scalar(150));
        closed = cv::Mat(size, CV_8UC1);
        cv::RNG rng(7);
        rng.fill(closed, cv::RNG::UNIFORM, 0, 10);
        cv::randn(frame.full_host, 150, 3);
        // Discs on a grid of cells inside the patch: 1 cell, or 2 x 2.
        const int cells = particles == 1 ? 1 : 2;
        const int cell = side / cells;
        for (int i = 0; i < cells * cells; ++i) {
            const cv::Point centre(rect.x + cell * (i % cells) + cell / 2, rect.y + cell * (i / cells) + cell / 2);
            const int radius = cell * 3 / 8;
            cv::circle(closed, centre, radius, cv::Scalar(90), cv::FILLED);
            cv::circle(frame.full_host, centre, radius, cv::Scalar(60), cv::FILLED);
        }
        const cv::Rect quarter(rect.x / 4, rect.y / 4, rect.width / 4, rect.height / 4);
        outline = {{quarter.x, quarter.y},
                   {quarter.x, quarter.y + quarter.height - 1},
                   {quarter.x + quarter.width - 1, quarter.y + quarter.height - 1},
                   {quarter.x + quarter.width - 1, quarter.y}};
        // Scratch as a patch task gets it: views of buffers rounded up to 256.
        mask_buffer.create(256, 256, CV_8UC1);
        binary_buffer.create(256, 256, CV_8UC1);
        mask = mask_buffer(cv::Rect(0, 0, side, side));
        binary = binary_buffer(cv::Rect(0, 0, side, side));
    }

    kz::Frame frame;
    cv::Mat closed;
    cv::Rect rect;
    std::vector<cv::Point> outline;
    cv::Mat mask_buffer, binary_buffer, mask, binary;
    std::vector<std::vector<cv::Point>> contours;
};

void BM_CutPatch(benchmark::State& state)
{
    cv::setNumThreads(1);
    Scene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::size_t particles = 0;
    for (auto _ : state) {
        const kz::PatchCut cut = kz::CutPatch(scene.closed, scene.frame, scene.rect, scene.outline, 5.0, scene.mask,
                                              scene.binary, scene.contours);
        particles += cut.particles.size();
        benchmark::DoNotOptimize(cut.patch.get());
    }
    if (particles != static_cast<std::size_t>(state.iterations() * state.range(1))) {
        state.SkipWithError("the scene's particles were not all found");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(particles));
    state.SetLabel("items = particles");
}
BENCHMARK(BM_CutPatch)
    ->ArgsProduct({{32, 48, 64, 128, 256}, {1, 4}})
    ->ArgNames({"side", "particles"})
    ->Threads(1)
    ->Threads(2);

void BM_ComputeFeatures(benchmark::State& state)
{
    cv::setNumThreads(1);
    Scene scene(static_cast<int>(state.range(0)), 1);
    const kz::PatchCut cut = kz::CutPatch(scene.closed, scene.frame, scene.rect, scene.outline, 5.0, scene.mask,
                                          scene.binary, scene.contours);
    if (cut.particles.size() != 1) {
        state.SkipWithError("no particle in the scene");
        return;
    }
    const kz::Particle made = *cut.particles[0];
    auto particle = std::make_shared<kz::Particle>();
    for (auto _ : state) {
        *particle = made;
        particle->area = particle->area / (0.7 * 0.7);
        kz::ComputeParticleFeatures(particle, 0.7);
        benchmark::DoNotOptimize(particle->sharpness);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeFeatures)->Arg(32)->Arg(48)->Arg(64)->Arg(128)->Arg(256)->ArgName("side");

} // namespace

BENCHMARK_MAIN();
