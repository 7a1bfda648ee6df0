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
#include <thread>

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

    // The rig's state as the simulated camera reads it from the file. A read that does not settle (the
    // rig's thread is writing) is tried again: a frame is never rendered without the rig's state.
    camsim::RigState ReadState()
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            if (const std::optional<camsim::RigState> state = reader->Read()) {
                return *state;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the rig-state file never gave a whole state";
                return {};
            }
            std::this_thread::yield();
        }
    }
    // A frame of the simulated camera as the rig stands now.
    std::shared_ptr<Frame> Capture(uint64_t frame_index)
    {
        return Capture(frame_index, ReadState());
    }
    std::shared_ptr<Frame> Capture(uint64_t frame_index, const camsim::RigState& state)
    {
        camsim::RenderSettings settings;
        settings.liquid = state.Liquid();
        settings.defocus_px = state.DefocusPx();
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

// The pump moves only when its status is read (deterministic time, 0.2 mm per read at the priming speed), so
// the test steps the rig itself: every frame is rendered from the state the rig published for the pump's
// position, read back from the rig-state file as the camera reads it, until that state shows the channel
// filled.
TEST_F(StageRigTest, PrimingThePumpFillsTheChannel)
{
    sim->Motors().SetTimeMode(SimTimeMode::deterministic);
    sim->Motors().SetStep(20ms);
    StartRig();
    InitDevices();
    auto pump = Configure("pump", {{"index", 2}, {"unit_per_pulse", 0.001}, {"init_speed", 10.0}, {"poll_interval_ms", 1}});
    ASSERT_TRUE(pump && pump->IsReady());
    const double prime_speed = -Res::GetOr(10.0, "/device/stages/pump/init_speed");

    struct Seen {
        camsim::RigState state;
        FrameFlag flag;
    };
    std::vector<Seen> seen;
    auto capture = [&] {
        const camsim::RigState published = rig->Update();
        const camsim::RigState state = ReadState();
        EXPECT_EQ(state.liquid_high, published.liquid_high) << "the camera sees what the rig published";
        seen.push_back({state, Flag(Capture(seen.size(), state))});
    };
    capture();
    EXPECT_EQ(seen.front().flag, FrameFlag::empty);
    ASSERT_FALSE(EventLoop::Run(pump->AsyncJog(prime_speed, false)));
    // 1 mm before the front shows and 10 mm to cross the view: about 60 reads; the bound only ends a
    // broken run.
    while (seen.back().state.liquid_high < 1.05 && seen.size() < 1000) {
        ASSERT_FALSE(EventLoop::Run(pump->AsyncUpdate()));
        capture();
    }
    pump->Stop();
    ASSERT_FALSE(EventLoop::Run(pump->AsyncWaitStopped(Stage::kLongWait)));
    ASSERT_FALSE(EventLoop::Run(pump->AsyncEnable(false)));

    ASSERT_GE(seen.back().state.liquid_high, 1.05) << "the channel never filled";
    EXPECT_EQ(seen.back().flag, FrameFlag::filled);
    bool entered = false;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const double front = seen[i].state.liquid_high;
        SCOPED_TRACE(::testing::Message() << "frame " << i << ", front at " << front << " of the view");
        // The liquid only rises: never back to empty, never leaving.
        if (i > 0) {
            EXPECT_GE(static_cast<int>(seen[i].flag), static_cast<int>(seen[i - 1].flag));
        }
        EXPECT_NE(seen[i].flag, FrameFlag::exiting);
        // Away from the bands the fill check looks at, the flag is the rig's phase.
        if (front <= 0.0) {
            EXPECT_EQ(seen[i].flag, FrameFlag::empty);
        } else if (front > 0.15 && front < 0.85) {
            EXPECT_EQ(seen[i].flag, FrameFlag::entering);
            entered = true;
        } else if (front >= 1.05) {
            EXPECT_EQ(seen[i].flag, FrameFlag::filled);
        }
    }
    EXPECT_TRUE(entered) << "no frame showed the front inside the view";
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
