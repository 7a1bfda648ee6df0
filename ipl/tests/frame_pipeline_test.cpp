// Building whole frames: host copies and step times, the rules that keep or skip candidates, the match
// against the previous frame, the bound on patch tasks and the failure paths. Scenes come from the
// simulated camera or are drawn here; each test runs with the GPU layer in its default and its test mode.

#include "kz/camera_scene.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/gpu/gpu.h"
#include "kz/gpu/testing/modes.h"
#include "kz/gpu_frame_builder.h"
#include "kz/res.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using FramePtr = std::shared_ptr<Frame>;
using Keys = std::set<std::string>;

// The thread checker cannot see the synchronisation of OpenCV's own worker pool: keep its work on the
// calling thread.
const bool kOpenCvOnCallingThread = [] {
    cv::setNumThreads(1);
    return true;
}();

const Keys kKeysWithoutCandidates{"enter", "up", "sent", "flag0", "flag1", "dn", "lo", "hi", "exit"};
const Keys kKeysWithCandidates{"enter", "up",  "sent", "flag0", "flag1", "patch0", "patch1",
                               "p0",    "p1",  "dn",   "lo",    "hi",    "exit"};

constexpr int kRows = 240;
constexpr int kCols = 320;
constexpr std::uint8_t kBackground = 180;

Keys KeysOf(const Frame& f)
{
    Keys keys;
    for (const auto& [key, time] : f.step_times) {
        keys.insert(key);
    }
    return keys;
}

// A frame as the camera leaves it: the image on the GPU and a fresh acquisition stamp.
FramePtr MakeFrame(const cv::Mat& image)
{
    static std::atomic<std::uint64_t> ids{1};
    auto f = std::make_shared<Frame>();
    f->id = ids++;
    f->host_time = Frame::Clock::now();
    f->gpu_image.upload(image, gpu::Stream::Null());
    return f;
}

cv::Mat Plain()
{
    return cv::Mat(kRows, kCols, CV_8UC1, cv::Scalar(kBackground));
}

// Dark discs on the plain background, with soft edges as the optics give them (a patch of two grey
// values only would have an Otsu level of 0).
cv::Mat WithDiscs(const std::vector<cv::Point>& centres, int radius = 8)
{
    cv::Mat image = Plain();
    for (const cv::Point& c : centres) {
        cv::circle(image, c, radius, cv::Scalar(60), cv::FILLED);
    }
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return image;
}

// The scene of the simulated camera, always filled, with about `particles` particles in view.
camsim::SceneGenerator Scene(double particles, cv::Size size = {kCols, kRows})
{
    camsim::SceneConfig config;
    config.seed = 7;
    config.phase_frames = {0, 0, 0, 0};
    config.particles = particles;
    config.diameter_median_px = 18.0;
    config.diameter_min_px = 12.0;
    config.diameter_max_px = 30.0;
    config.bright_fraction = 0.0;
    config.stuck_fraction = 0.0;
    return camsim::SceneGenerator(config, size.width, size.height);
}

cv::Mat Render(const camsim::SceneGenerator& scene, std::uint64_t index, const camsim::RenderSettings& settings = {})
{
    cv::Mat image;
    scene.Render(index, settings, image);
    return image;
}

asio::awaitable<void> SetBlank(GpuFrameBuilder* builder, cv::Mat blank)
{
    co_await builder->AsyncSetBlank(blank);
}

class FramePipeline : public gpu::testing::BothModes {
protected:
    void SetUp() override
    {
        BothModes::SetUp();
        Res::Set(nlohmann::json::object(), "/gpu_frame_builder");
    }

    std::unique_ptr<GpuFrameBuilder> Builder(const nlohmann::json& settings = nlohmann::json::object())
    {
        Res::Set(settings, "/gpu_frame_builder");
        return std::make_unique<GpuFrameBuilder>();
    }

    static void SetBackground(GpuFrameBuilder& builder, const cv::Mat& blank)
    {
        ASSERT_FALSE(EventLoop::Run(SetBlank(&builder, blank)));
    }

    // Builds on the worker pool, as the camera sink does; returns the failure.
    static std::exception_ptr Build(GpuFrameBuilder& builder, const FramePtr& f, const FramePtr& prev = nullptr,
                                    bool on_gpu = true)
    {
        return EventLoop::RunInExecutor(builder.AsyncMakeFrame(f, prev, on_gpu));
    }

    testing::EventLoopScope loop;
};

// Without a background the frame gets its host copies and flag but no threshold and no candidates.
TEST_P(FramePipeline, WithoutBackground)
{
    auto builder = Builder();
    const cv::Mat image = Render(Scene(10), 3);
    for (bool on_gpu : {true, false}) {
        SCOPED_TRACE(on_gpu ? "image on the GPU" : "image on the host");
        FramePtr f = std::make_shared<Frame>();
        if (on_gpu) {
            f->gpu_image.upload(image, gpu::Stream::Null());
        } else {
            f->full_host = image.clone();
        }
        ASSERT_FALSE(Build(*builder, f, nullptr, on_gpu));
        EXPECT_EQ(KeysOf(*f), kKeysWithoutCandidates);
        EXPECT_EQ(cv::norm(f->full_host, image, cv::NORM_INF), 0.0);
        ASSERT_EQ(f->quarter_host.size(), cv::Size(kCols / 4, kRows / 4));
        cv::Mat half, quarter;
        cv::pyrDown(image, half);
        cv::pyrDown(half, quarter);
        EXPECT_EQ(cv::norm(f->quarter_host, quarter, cv::NORM_INF), 0.0);
        ASSERT_EQ(f->processed_host.size(), cv::Size(kCols / 4, kRows / 4));
        EXPECT_EQ(cv::countNonZero(f->processed_host), 0);
        EXPECT_EQ(f->thresh, 0.0);
        EXPECT_EQ(f->flag, FrameFlag::filled);
        EXPECT_TRUE(f->patches.empty());
        EXPECT_TRUE(f->particles.empty());
        // The steps come in their order.
        const auto& t = f->step_times;
        EXPECT_LE(t.at("enter"), t.at("sent"));
        EXPECT_LE(t.at("sent"), t.at("flag0"));
        EXPECT_LE(t.at("flag0"), t.at("flag1"));
        EXPECT_LE(t.at("flag1"), t.at("exit"));
        EXPECT_LE(t.at("hi"), t.at("exit"));
    }
}

// With a background every particle of the simulated scene becomes a patch with its particle, near the
// ground truth; the processed image shows the difference.
TEST_P(FramePipeline, ParticlesOfTheScene)
{
    auto builder = Builder();
    auto scene = Scene(8);
    SetBackground(*builder, Render(Scene(0), 0));
    cv::Mat image;
    camsim::SceneTruth truth;
    scene.Render(11, {}, image, &truth);
    ASSERT_GE(truth.particles.size(), 3u);
    FramePtr f = MakeFrame(image);
    ASSERT_FALSE(Build(*builder, f));

    EXPECT_EQ(KeysOf(*f), kKeysWithCandidates);
    EXPECT_GT(f->thresh, builder->min_thresh());
    EXPECT_GT(cv::countNonZero(f->processed_host), 0);
    EXPECT_GE(f->patches.size(), 1u);
    // Candidates that reach the first or last quarter row (the gradient widens a particle by about 12
    // pixels) are skipped by rule, and so is a particle merged into such a candidate.
    auto at_border = [](const camsim::ParticleTruth& p) {
        return p.bounds.y < 32 || p.bounds.y + p.bounds.height > kRows - 32;
    };
    auto merged_into_border = [&](const camsim::ParticleTruth& p) {
        return std::any_of(truth.particles.begin(), truth.particles.end(), [&](const auto& q) {
            return at_border(q) && std::hypot(q.centre.x - p.centre.x, q.centre.y - p.centre.y) <
                                       (p.diameter_px + q.diameter_px) / 2 + 16;
        });
    };
    int checked = 0;
    for (const camsim::ParticleTruth& p : truth.particles) {
        if (at_border(p) || merged_into_border(p)) {
            continue;
        }
        ++checked;
        const bool found = std::any_of(f->particles.begin(), f->particles.end(), [&](const auto& q) {
            return std::hypot(q->cx - p.centre.x, q->cy - p.centre.y) < 4.0;
        });
        EXPECT_TRUE(found) << "particle " << p.id << " at " << p.centre << " " << p.bounds;
    }
    EXPECT_GE(checked, 2);
    for (const auto& patch : f->patches) {
        EXPECT_EQ(patch->frame_id, f->id);
        EXPECT_EQ(patch->rect.x % 4, 0);
        EXPECT_EQ(patch->rect.width % 4, 0);
    }
}

// A frame level equal to min_thresh yields no candidates; one above it does.
TEST_P(FramePipeline, LevelMustExceedMinThresh)
{
    const cv::Mat blank = Plain();
    const cv::Mat image = WithDiscs({{100, 120}, {220, 80}});
    double level = 0.0;
    {
        auto builder = Builder();
        SetBackground(*builder, blank);
        FramePtr f = MakeFrame(image);
        ASSERT_FALSE(Build(*builder, f));
        level = f->thresh;
        ASSERT_GT(level, 6.0);
        ASSERT_EQ(level, std::floor(level));
    }
    struct Case {
        int min_thresh;
        bool candidates;
    };
    for (const Case& c : {Case{static_cast<int>(level), false}, Case{static_cast<int>(level) - 1, true}}) {
        SCOPED_TRACE(c.min_thresh);
        auto builder = Builder({{"min_thresh", c.min_thresh}});
        SetBackground(*builder, blank);
        FramePtr f = MakeFrame(image);
        ASSERT_FALSE(Build(*builder, f));
        EXPECT_EQ(f->thresh, level);
        EXPECT_EQ(KeysOf(*f), c.candidates ? kKeysWithCandidates : kKeysWithoutCandidates);
    }
}

// A channel holding air is flagged empty: no candidates although the level is high. The fill check is
// tuned to the width of the camera's images.
TEST_P(FramePipeline, EmptyChannelHasNoCandidates)
{
    auto builder = Builder();
    auto scene = Scene(8, {1440, 1080});
    SetBackground(*builder, Render(scene, 0));
    camsim::RenderSettings air;
    air.liquid = camsim::LiquidSpan{1.0, 0.0};
    FramePtr f = MakeFrame(Render(scene, 5, air));
    ASSERT_FALSE(Build(*builder, f));
    EXPECT_EQ(f->flag, FrameFlag::empty);
    EXPECT_GT(f->thresh, builder->min_thresh());
    EXPECT_EQ(KeysOf(*f), kKeysWithoutCandidates);
    EXPECT_TRUE(f->patches.empty());
}

// Candidates touching the first or last row of the quarter image are skipped; those at the left and right
// edges are kept.
TEST_P(FramePipeline, TopAndBottomRowsAreSkipped)
{
    auto builder = Builder();
    SetBackground(*builder, Plain());
    struct Case {
        const char* name;
        cv::Point centre;
        bool kept;
    };
    const Case cases[] = {
        {"top", {160, 3}, false},        {"below the top", {160, 30}, true},
        {"bottom", {160, kRows - 4}, false}, {"above the bottom", {160, kRows - 30}, true},
        {"left", {3, 120}, true},        {"right", {kCols - 4, 120}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePtr f = MakeFrame(WithDiscs({c.centre}));
        ASSERT_FALSE(Build(*builder, f));
        EXPECT_EQ(f->patches.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(KeysOf(*f), kKeysWithCandidates);
    }
}

// A particle at the same place with the same pixels as in the previous frame is not cut again; a previous
// frame of another size, or one whose build failed, counts as none.
TEST_P(FramePipeline, StuckParticleIsDropped)
{
    auto builder = Builder();
    SetBackground(*builder, Plain());
    FramePtr prev = MakeFrame(WithDiscs({{100, 100}, {220, 160}}));
    ASSERT_FALSE(Build(*builder, prev));
    ASSERT_EQ(prev->patches.size(), 2u);

    const cv::Mat image = WithDiscs({{100, 100}, {60, 180}});
    FramePtr f = MakeFrame(image);
    ASSERT_FALSE(Build(*builder, f, prev));
    ASSERT_EQ(f->patches.size(), 1u);
    EXPECT_TRUE(f->patches[0]->rect.contains(cv::Point(60, 180)));

    FramePtr first = MakeFrame(image);
    ASSERT_FALSE(Build(*builder, first));
    EXPECT_EQ(first->patches.size(), 2u);

    // A previous frame of another size: the first frame after a change of the camera region.
    auto fresh = Builder();
    FramePtr big_prev = MakeFrame(cv::Mat(kRows + 80, kCols, CV_8UC1, cv::Scalar(kBackground)));
    ASSERT_FALSE(Build(*fresh, big_prev));
    SetBackground(*fresh, Plain());
    FramePtr after_resize = MakeFrame(image);
    ASSERT_FALSE(Build(*fresh, after_resize, big_prev));
    EXPECT_EQ(after_resize->patches.size(), 2u);

    FramePtr failed = std::make_shared<Frame>();  // no image: refused before its quarter image exists
    failed->host_time = Frame::Clock::now();
    EXPECT_EQ(testing::CodeOf(Build(*builder, failed)), make_error_code(Errc::invalid_argument));
    FramePtr after_failure = MakeFrame(image);
    ASSERT_FALSE(Build(*builder, after_failure, failed));
    EXPECT_EQ(after_failure->patches.size(), 2u);
}

// A frame that reaches its candidates before the previous frame's build has begun waits for that
// frame's quarter image and then drops what has not moved.
TEST_P(FramePipeline, WaitsForThePreviousQuarterImage)
{
    auto builder = Builder();
    SetBackground(*builder, Plain());
    FramePtr prev = MakeFrame(WithDiscs({{100, 100}, {220, 160}}));
    FramePtr f = MakeFrame(WithDiscs({{100, 100}, {60, 180}}));

    TaskGroup tasks;
    std::exception_ptr errors[2];
    bool done[2] = {false, false};
    tasks.StartInPool(builder->AsyncMakeFrame(f, prev, true), [&](std::exception_ptr e, std::source_location) {
        errors[1] = e;
        done[1] = true;
    });
    testing::Idle(50ms);
    EXPECT_FALSE(done[1]);
    tasks.StartInPool(builder->AsyncMakeFrame(prev, nullptr, true), [&](std::exception_ptr e, std::source_location) {
        errors[0] = e;
        done[0] = true;
    });
    ASSERT_TRUE(testing::Eventually([&] { return done[0] && done[1]; }));
    EXPECT_FALSE(errors[0]);
    EXPECT_FALSE(errors[1]);
    EXPECT_EQ(prev->patches.size(), 2u);
    ASSERT_EQ(f->patches.size(), 1u);
    EXPECT_TRUE(f->patches[0]->rect.contains(cv::Point(60, 180)));
}

// Patch tasks of one frame hold at most num_workers tickets; every candidate still reaches the frame, in
// contour order.
TEST_P(FramePipeline, PatchTasksAreBounded)
{
    std::vector<cv::Point> centres;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 6; ++col) {
            centres.push_back({30 + 50 * col, 40 + 50 * row});
        }
    }
    const cv::Mat image = WithDiscs(centres, 10);
    for (int workers : {1, 3}) {
        SCOPED_TRACE(workers);
        auto builder = Builder({{"num_workers", workers}});
        SetBackground(*builder, Plain());
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> peak{0};
        std::thread watcher([&] {
            while (!stop) {
                peak = std::max<std::uint64_t>(peak, builder->WorksInUse());
                std::this_thread::yield();
            }
        });
        FramePtr f = MakeFrame(image);
        const std::exception_ptr error = Build(*builder, f);
        stop = true;
        watcher.join();
        ASSERT_FALSE(error);
        EXPECT_LE(peak.load(), static_cast<std::uint64_t>(workers));
        ASSERT_EQ(f->patches.size(), centres.size());
        EXPECT_EQ(f->particles.size(), centres.size());
        for (const cv::Point& c : centres) {
            EXPECT_EQ(std::count_if(f->patches.begin(), f->patches.end(),
                                    [&](const auto& patch) { return patch->rect.contains(c); }),
                      1)
                << c;
        }
    }
}

// A stream failure fails the frame instead of building it from unwritten buffers; the next frame on the
// same work set builds.
TEST_P(FramePipeline, StreamFailureFailsTheFrame)
{
    auto builder = Builder({{"state_pool_size", 1}});
    SetBackground(*builder, Plain());
    const cv::Mat image = WithDiscs({{100, 100}});
    for (int which : {0, 1}) {
        SCOPED_TRACE(which == 0 ? "quarter-size stream" : "full-size stream");
        {
            // The pool hands out the State given back last: the next frame gets this one. The last frame's
            // State may still be on its way back once the build has returned.
            ASSERT_TRUE(testing::Eventually([&] { return builder->StatesInUse() == 0; }));
            auto state = builder->AcquireState(kRows, kCols);
            gpu::InjectFailure(which == 0 ? state->stream_a : state->stream_b, "device fault");
        }
        FramePtr f = MakeFrame(image);
        const std::exception_ptr error = Build(*builder, f);
        ASSERT_TRUE(error);
        EXPECT_NE(testing::TextOf(error).find("device fault"), std::string::npos) << testing::TextOf(error);
        FramePtr next = MakeFrame(image);
        ASSERT_FALSE(Build(*builder, next));
        EXPECT_EQ(next->patches.size(), 1u);
    }
}

// Frames of sizes that cannot be built and frames without an image are refused; so is a background of
// another size, at the frame.
TEST_P(FramePipeline, RefusedFrames)
{
    auto builder = Builder();
    FramePtr odd = MakeFrame(cv::Mat(kRows + 1, kCols, CV_8UC1, cv::Scalar(kBackground)));
    EXPECT_EQ(testing::CodeOf(Build(*builder, odd)), make_error_code(Errc::invalid_argument));
    FramePtr color = std::make_shared<Frame>();
    color->full_host = cv::Mat(kRows, kCols, CV_8UC3, cv::Scalar::all(kBackground));
    EXPECT_EQ(testing::CodeOf(Build(*builder, color, nullptr, false)), make_error_code(Errc::invalid_argument));
    EXPECT_EQ(testing::CodeOf(Build(*builder, std::make_shared<Frame>())), make_error_code(Errc::invalid_argument));

    SetBackground(*builder, cv::Mat(kRows + 4, kCols, CV_8UC1, cv::Scalar(kBackground)));
    FramePtr f = MakeFrame(Plain());
    const std::exception_ptr error = Build(*builder, f);
    EXPECT_TRUE(error);
    EXPECT_EQ(f->flag, FrameFlag::unknown);
}

KZ_GPU_BOTH_MODES(FramePipeline);

} // namespace
} // namespace kz
