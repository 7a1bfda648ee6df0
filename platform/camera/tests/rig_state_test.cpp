// The rig-state file: round trip, late appearance, refusal of foreign files, whole reads under a busy
// writer, and the simulated camera rendering from it (also while a writer is held up in an update).

#include "sim_fixture.h"

#include "kz/rig_state.h"
#include "kz/testing/test_env.h"

#include <atomic>
#include <chrono>
#include <opencv2/core.hpp>
#include <fstream>
#include <thread>

namespace kz::testing {
namespace {

using namespace camsim;
using namespace std::chrono_literals;

std::optional<RigState> ReadWithin(RigStateReader& reader, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto state = reader.Read()) {
            return state;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

TEST(RigState, WrittenStateIsReadBackAndAFileAppearingLaterIsPickedUp)
{
    const auto path = DevRoot() / "rig_state";
    std::filesystem::remove(path);  // left by an earlier repetition
    RigStateReader reader(path);
    EXPECT_FALSE(reader.Read());  // no file yet

    RigStateWriter writer(path, {0.25, 0.75, 3.0, 2.0, 1.5});
    std::optional<RigState> state = ReadWithin(reader, 10s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->liquid_low, 0.25);
    EXPECT_EQ(state->liquid_high, 0.75);
    EXPECT_EQ(state->DefocusPx(), 1.5);
    EXPECT_EQ(std::filesystem::file_size(path), kRigStateSize);

    writer.Write({-1.0, 2.0, 5.0, 5.0, 1.5});
    state = reader.Read();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->liquid_low, -1.0);
    EXPECT_EQ(state->DefocusPx(), 0.0);

    // A second writer opens the same file in place; the reader keeps reading it.
    RigStateWriter again(path, {0.5, 0.6, 0, 0, 0});
    EXPECT_EQ(reader.Read()->liquid_low, 0.5);
}

TEST(RigState, ForeignFileIsRefusedWithOneErrorLine)
{
    const auto path = DevRoot() / "not_rig";
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(kRigStateSize, 'x');
    }
    LogCapture log;
    RigStateReader reader(path);
    EXPECT_FALSE(reader.Read());
    EXPECT_EQ(log.CountContaining("is not a rig-state file"), 1);
}

// The writer runs until the reader has seen the state change under it often enough (each read whole, and
// different from the one before), so the reads overlap the writes however the threads are scheduled.
TEST(RigState, ReadsAreWholeWhileTheWriterIsBusy)
{
    constexpr int kChangedReads = 200;
    const auto path = DevRoot() / "rig_busy";
    RigStateWriter writer(path, {1, 1, 1, 1, 1});
    RigStateReader reader(path);
    std::atomic<bool> enough{false};
    std::thread writing([&] {
        for (double v = 2; !enough.load(std::memory_order_relaxed); ++v) {
            writer.Write({v, v, v, v, v});
        }
    });
    const auto end = std::chrono::steady_clock::now() + 60s;
    int changed = 0;
    double last = 1;
    while (changed < kChangedReads && std::chrono::steady_clock::now() < end) {
        if (const auto s = reader.Read()) {
            const double v = s->liquid_low;
            const bool whole =
                s->liquid_high == v && s->focus_position == v && s->focus_best == v && s->blur_per_unit == v;
            EXPECT_TRUE(whole) << "torn read of state " << v;
            EXPECT_GE(v, last) << "an older state after " << last;
            if (!whole || v < last) {
                break;
            }
            changed += v != last ? 1 : 0;
            last = v;
        }
    }
    enough = true;
    writing.join();
    EXPECT_EQ(changed, kChangedReads);
}

// Takes the camera's next frame and checks that it is the scene rendered from the rig's state.
void ExpectFrameOfRig(SimCamera& sim, const CameraConfig& config, const RigState& rig, SceneTruth& truth)
{
    const SceneGenerator scene(config.scene, config.width, config.height);
    camapi::Status s = camapi::kOk;
    camapi::BufferHandle x = nullptr;
    const std::uint64_t id = sim.WaitId(x, s);
    ASSERT_EQ(s, camapi::kOk);
    RenderSettings settings;
    settings.liquid = rig.Liquid();
    settings.defocus_px = rig.DefocusPx();
    cv::Mat expected;
    scene.Render(id, settings, expected, &truth);
    camapi::BufferMemory memory{};
    ASSERT_EQ(camapi::BufferMemoryRead(x, &memory), camapi::kOk);
    EXPECT_EQ(cv::norm(cv::Mat(config.height, config.width, CV_8UC1, memory.data), expected, cv::NORM_INF), 0.0)
        << "frame " << id;
    ASSERT_EQ(camapi::BufferRequeue(sim.camera, x), camapi::kOk);
}

TEST(RigState, CameraRendersFillingAndBlurFromTheRig)
{
    const auto path = DevRoot() / "rig_camera";
    RigStateWriter writer(path, {0.0, 0.0, 0.0, 0.0, 0.0});  // empty channel
    CameraConfig config = SmallCamera();
    config.rig_state = path.string();
    config.scene.particles = 8;
    SimCamera sim(config);
    ASSERT_EQ(camapi::AcquisitionStart(sim.camera, camapi::kInfinite), camapi::kOk);

    SceneTruth truth;
    ExpectFrameOfRig(sim, config, {0.0, 0.0, 0.0, 0.0, 0.0}, truth);
    EXPECT_EQ(truth.phase, FillPhase::empty);
    const RigState filled{-1.0, 2.0, 4.0, 2.0, 1.5};
    writer.Write(filled);
    ExpectFrameOfRig(sim, config, filled, truth);
    EXPECT_EQ(truth.phase, FillPhase::filled);
    EXPECT_DOUBLE_EQ(truth.blur_sigma_px, 3.0);
}

// A writer held up in the middle of an update (its sequence odd, as when it is preempted there) leaves the
// reads unsettled; the camera goes on showing the rig's state read last, not its filling by frame index.
TEST(RigState, AWriterHeldUpInAnUpdateLeavesTheCameraOnTheLastState)
{
    const auto path = DevRoot() / "rig_held";
    const RigState empty{0.0, 0.0, 0.0, 0.0, 0.0};
    RigStateWriter writer(path, empty);
    CameraConfig config = SmallCamera();
    config.rig_state = path.string();
    config.scene.phase_frames = {0, 0, 1, 0};  // by frame index, every frame would be filled
    SimCamera sim(config);
    ASSERT_EQ(camapi::AcquisitionStart(sim.camera, camapi::kInfinite), camapi::kOk);
    SceneTruth truth;
    ExpectFrameOfRig(sim, config, empty, truth);

    const auto shift_sequence = [&] {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        std::uint64_t sequence = 0;
        file.seekg(16);
        file.read(reinterpret_cast<char*>(&sequence), sizeof sequence);
        ++sequence;
        file.seekp(16);
        file.write(reinterpret_cast<const char*>(&sequence), sizeof sequence);
        ASSERT_TRUE(file.good());
    };
    shift_sequence();  // odd: an update under way
    RigStateReader reader(path);
    EXPECT_FALSE(reader.Read()) << "the update is still under way";
    for (int k = 0; k < 3; ++k) {
        ExpectFrameOfRig(sim, config, empty, truth);
    }
    shift_sequence();  // the update ends
    const RigState filled{-1.0, 2.0, 0.0, 0.0, 0.0};
    writer.Write(filled);
    ExpectFrameOfRig(sim, config, filled, truth);
}

} // namespace
} // namespace kz::testing
