// Stages driving the simulated rig: priming the pump fills the flow channel in the simulated camera's
// frames, and the focus axis sharpens them at its best position. The frames are rendered the way the
// simulated camera renders them from the rig-state file, and judged by the frame builder's fill check and
// the particle features' sharpness.
#include "stage_fixture.h"

#include "kz/camera_scene.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/frame_builder.h"
#include "kz/particle_features.h"
#include "kz/rig_state.h"
#include "kz/sim_rig.h"
#include "kz/testing/test_env.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <optional>

namespace kz {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class FillCheck : public FrameBuilder {
public:
    asio::awaitable<void> AsyncSetBlank(const cv::Mat&) override { co_return; }
    asio::awaitable<void> AsyncMakeFrame(std::shared_ptr<Frame>, std::shared_ptr<Frame>, bool) override
    {
        co_return;
    }
};

class StageRigTest : public testing::StageFixture {
protected:
    StageRigTest()
    {
        sim->Motors().SetTimeMode(SimTimeMode::real_time);
        rig_config.file = kz::testing::DevRoot() / "rig_state";
        rig_config.pump_axis = 2;
        rig_config.pump_fill_start = -1000;      // the front reaches the view after 1 mm of priming
        rig_config.pump_pulses_per_view = 10000; // and crosses it in 10 mm
        rig_config.focus_axis = 1;
        rig_config.focus_best = 1500;            // 1.5 mm
        rig_config.blur_per_pulse = 0.004;
    }
    void StartRig()
    {
        rig = std::make_unique<SimRig>(sim->Motors(), rig_config);
        reader = std::make_unique<camsim::RigStateReader>(rig_config.file);
    }
    ~StageRigTest() override { rig.reset(); }

    // A frame of the simulated camera as the rig stands now.
    std::shared_ptr<Frame> Capture(uint64_t frame_index)
    {
        camsim::RenderSettings settings;
        if (const std::optional<camsim::RigState> state = reader->Read()) {
            settings.liquid = state->Liquid();
            settings.defocus_px = state->DefocusPx();
        }
        auto frame = std::make_shared<Frame>();
        scene.Render(frame_index, settings, frame->full_host);
        cv::Mat half;
        cv::pyrDown(frame->full_host, half);
        cv::pyrDown(half, frame->quarter_host);
        return frame;
    }
    FrameFlag Flag(const std::shared_ptr<Frame>& frame)
    {
        asio::io_context context;
        std::exception_ptr error;
        asio::co_spawn(context, fill_check.AsyncFlag(frame), [&](std::exception_ptr e) { error = e; });
        context.run();
        EXPECT_FALSE(error);
        return frame->flag;
    }

    SimRigConfig rig_config;
    std::unique_ptr<SimRig> rig;
    std::unique_ptr<camsim::RigStateReader> reader;
    const camsim::SceneGenerator scene{camsim::SceneConfig{}, 1440, 1080};
    FillCheck fill_check;
};

TEST_F(StageRigTest, PrimingThePumpFillsTheChannel)
{
    StartRig();
    InitDevices();
    auto pump = Configure("pump", {{"index", 2}, {"unit_per_pulse", 0.001}, {"init_speed", 10.0}, {"poll_interval_ms", 1}});
    ASSERT_TRUE(pump && pump->IsReady());
    const double prime_speed = -Res::GetOr(10.0, "/device/stages/pump/init_speed");

    std::vector<FrameFlag> flags{Flag(Capture(0))};
    EXPECT_EQ(flags.front(), FrameFlag::empty);
    ASSERT_FALSE(EventLoop::Run(pump->AsyncJog(prime_speed, false)));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    uint64_t index = 1;
    while (flags.back() != FrameFlag::filled && std::chrono::steady_clock::now() < deadline) {
        flags.push_back(Flag(Capture(index++)));
    }
    pump->Stop();
    ASSERT_FALSE(EventLoop::Run(pump->AsyncWaitStopped(Stage::kLongWait)));
    ASSERT_FALSE(EventLoop::Run(pump->AsyncEnable(false)));

    EXPECT_EQ(flags.back(), FrameFlag::filled);
    // The liquid only rises: never back to empty, never leaving.
    for (std::size_t i = 1; i < flags.size(); ++i) {
        EXPECT_GE(static_cast<int>(flags[i]), static_cast<int>(flags[i - 1])) << i;
        EXPECT_NE(flags[i], FrameFlag::exiting) << i;
    }
    EXPECT_LT(pump->GetState().position, -1.0);
}

TEST_F(StageRigTest, FocusIsSharpestAtTheBestPosition)
{
    // A channel full of liquid and particles whatever the pump does.
    rig_config.pump_fill_start = 1e9;
    rig_config.slug_views = 1e9;
    StartRig();
    InitDevices();
    auto focus = Configure("x", {{"index", 1}, {"unit_per_pulse", 0.001}, {"poll_interval_ms", 1}});
    ASSERT_TRUE(focus && focus->IsReady());
    struct Sample {
        double position;
        double sharpness;
    };
    std::vector<Sample> samples;
    for (double position : {0.5, 2.5, 1.5, 1.0, 2.0}) {
        ASSERT_FALSE(EventLoop::Run(focus->AsyncMoveAbs(20.0, position, true)));
        rig->Update();
        const auto frame = Capture(7);
        ASSERT_EQ(Flag(frame), FrameFlag::filled);
        samples.push_back({position, ComputePatchSharpness(frame->full_host)});
    }
    auto sharpness_at = [&](double position) {
        for (const Sample& s : samples) {
            if (s.position == position) {
                return s.sharpness;
            }
        }
        return -1.0;
    };
    EXPECT_GT(sharpness_at(1.5), sharpness_at(1.0));
    EXPECT_GT(sharpness_at(1.5), sharpness_at(2.0));
    EXPECT_GT(sharpness_at(1.0), sharpness_at(0.5));
    EXPECT_GT(sharpness_at(2.0), sharpness_at(2.5));
}

} // namespace
} // namespace kz
