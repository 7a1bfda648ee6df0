// From the simulated camera to built frames: a background built from 31 frames of the sink and set on it
// removes the channel, so frames without particles give none and the particles of the others are found at
// their true places with their true sizes.

#include "kz/blank_builder.h"
#include "kz/camera_ids.h"
#include "kz/camera_scene.h"
#include "kz/camera_sim.h"
#include "kz/camera_sink.h"
#include "kz/event_loop.h"
#include "kz/testing/event_loop_scope.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace kz {
namespace {

using FramePtr = std::shared_ptr<Frame>;
using FrameQueue = AsyncQueue<FramePtr>;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

camsim::CameraConfig SceneCamera(double particles, const char* serial)
{
    camsim::CameraConfig c;
    c.serial = serial;
    c.width = kWidth;
    c.height = kHeight;
    c.pacing = camsim::Pacing::realtime;
    c.max_fps = 30.0;
    c.message_period_ms = 0;
    c.scene.seed = 21;
    c.scene.phase_frames = {0, 0, 0, 0};
    c.scene.particles = particles;
    // Large enough to stand out of their candidate rectangles: a small particle's rectangle is mostly
    // background, which matches the previous frame's same region above the match score, so it is taken
    // for an object that has not moved.
    c.scene.diameter_median_px = 22.0;
    c.scene.diameter_min_px = 16.0;
    c.scene.diameter_max_px = 36.0;
    c.scene.stuck_fraction = 0.0;
    c.scene.bright_fraction = 0.0;
    return c;
}

// Pops frames until n have been built since `since` (the ones built before are dropped).
asio::awaitable<void> PopBuiltSince(FrameQueue* queue, Frame::Clock::time_point since, std::size_t n,
                                    std::vector<FramePtr>* out)
{
    while (out->size() < n) {
        FramePtr f = co_await queue->AsyncPop();
        if (f && f->step_times.at("enter") > since) {
            out->push_back(std::move(f));
        }
    }
}

asio::awaitable<void> AddFrames(FrameQueue* queue, BlankBuilder* builder, int n)
{
    for (int added = 0; added < n;) {
        const FramePtr f = co_await queue->AsyncPop();
        if (f) {
            builder->Add(f->full_host);
            ++added;
        }
    }
}

asio::awaitable<void> BuildBlank(BlankBuilder* builder, cv::Mat* blank)
{
    co_await builder->AsyncBuild(*blank);
}

asio::awaitable<void> SetBlank(CameraSink* sink, cv::Mat blank)
{
    co_await sink->AsyncSetBlank(blank);
}

TEST(CameraSinkScene, BackgroundFromTheSinkRemovesTheChannel)
{
    testing::EventLoopScope loop;
    const camsim::CameraConfig with = SceneCamera(6.0, "P0001");
    const camsim::CameraConfig without = SceneCamera(0.0, "E0001");
    camsim::Configure(camsim::SimConfig{{with, without}});

    auto particles_camera = std::make_shared<CameraIds>(0, 1.0);
    auto empty_camera = std::make_shared<CameraIds>(1, 1.0);
    auto particles_sink = std::make_shared<CameraSink>(particles_camera);
    auto empty_sink = std::make_shared<CameraSink>(empty_camera);
    auto particles_queue = std::make_shared<FrameQueue>();
    auto empty_queue = std::make_shared<FrameQueue>();
    particles_sink->Subscribe(particles_queue);
    empty_sink->Subscribe(empty_queue);
    particles_camera->Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::none, 2000);
    empty_camera->Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::none, 2000);

    BlankBuilder builder(31);
    ASSERT_FALSE(EventLoop::Run(AddFrames(particles_queue.get(), &builder, 31)));
    cv::Mat blank;
    ASSERT_FALSE(EventLoop::Run(BuildBlank(&builder, &blank)));
    ASSERT_EQ(blank.size(), cv::Size(kWidth, kHeight));
    ASSERT_FALSE(EventLoop::Run(SetBlank(particles_sink.get(), blank)));
    ASSERT_FALSE(EventLoop::Run(SetBlank(empty_sink.get(), blank)));
    const auto set = Frame::Clock::now();

    std::vector<FramePtr> empty_frames;
    ASSERT_FALSE(EventLoop::Run(PopBuiltSince(empty_queue.get(), set, 5, &empty_frames)));
    for (const FramePtr& f : empty_frames) {
        SCOPED_TRACE(f->id);
        EXPECT_EQ(f->flag, FrameFlag::filled);
        EXPECT_TRUE(f->particles.empty()) << f->particles.size() << " particles, level " << f->thresh;
    }

    std::vector<FramePtr> frames;
    ASSERT_FALSE(EventLoop::Run(PopBuiltSince(particles_queue.get(), set, 5, &frames)));
    const camsim::SceneGenerator scene(with.scene, kWidth, kHeight);
    int checked = 0;
    for (const FramePtr& f : frames) {
        SCOPED_TRACE(f->id);
        cv::Mat image;
        camsim::SceneTruth truth;
        scene.Render(f->id, {}, image, &truth);
        const auto& all = truth.particles;
        auto distance = [](const auto& a, const auto& b) { return std::hypot(a.x - b.x, a.y - b.y); };
        for (const camsim::ParticleTruth& p : all) {
            // Candidates that reach the first or last quarter row are skipped by rule; particles close to
            // another one may be found as one.
            const bool near_border = p.bounds.y < 40 || p.bounds.y + p.bounds.height > kHeight - 40;
            const bool crowded = std::any_of(all.begin(), all.end(), [&](const auto& q) {
                return q.id != p.id && distance(q.centre, p.centre) < (p.diameter_px + q.diameter_px) / 2 + 16;
            });
            if (near_border || crowded) {
                continue;
            }
            ++checked;
            const auto found = std::min_element(f->particles.begin(), f->particles.end(), [&](const auto& a, const auto& b) {
                return distance(cv::Point2d(a->cx, a->cy), p.centre) < distance(cv::Point2d(b->cx, b->cy), p.centre);
            });
            ASSERT_NE(found, f->particles.end());
            ASSERT_LT(distance(cv::Point2d((*found)->cx, (*found)->cy), p.centre), 3.0)
                << "particle at " << p.centre << " size " << p.diameter_px << ", nearest found at " << (*found)->cx
                << ", " << (*found)->cy << " of area " << (*found)->area;
            EXPECT_NEAR((*found)->area, p.area_px, 0.3 * p.area_px) << "particle at " << p.centre;
            EXPECT_NEAR((*found)->AED, p.diameter_px, 0.15 * p.diameter_px) << "particle at " << p.centre;
        }
    }
    EXPECT_GE(checked, 5);

    particles_camera->Stop();
    empty_camera->Stop();
}

} // namespace
} // namespace kz
