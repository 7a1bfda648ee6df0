// The rig model: pump travel fills and empties the flow channel, the focus axis blurs the image, and the
// state reaches the simulated camera through the rig-state file.
#include "kz/sim_rig.h"

#include "kz/camera_scene.h"
#include "kz/rig_state.h"
#include "kz/sim_control_registers.h"
#include "kz/testing/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using camsim::FillPhase;

constexpr uint32_t kJog = 0, kAbsolute = 2;

// The host's side of the axes, straight on the register memory.
struct Axes {
    Axes()
    {
        motors.Install(memory);
        memory.Map(kSimControlFirst, kSimControlLast, motors.ObserveControl(std::make_shared<SimControlRegisters>()));
        motors.SetTimeMode(SimTimeMode::deterministic);
    }
    void Start(int index, uint32_t mode, int32_t speed, int64_t target = 0)
    {
        const uint32_t block = index < 4 ? 0x200 : 0x300;
        const uint32_t param = block + 0x80 + 0x20 * static_cast<uint32_t>(index & 3);
        enabled |= 1u << index;
        memory.Write(SimMotors::kControl, enabled);
        memory.Write(param + 0x14, static_cast<uint32_t>(speed));
        memory.Write(param + 0x18, static_cast<uint32_t>(target));
        memory.Write(param + 0x1C, static_cast<uint32_t>(static_cast<uint64_t>(target) >> 32));
        memory.Write(param + 0x08, mode);
        memory.Write(block + 4, 1u << (index & 3));
    }
    // One status read: 10 ms of motion.
    void Step() { memory.Read(0x200); }

    SimRegisterMemory memory;
    SimMotors motors;
    uint32_t enabled = 0;
};

std::filesystem::path RigFile()
{
    return kz::testing::DevRoot() / "rig_state";
}

TEST(SimRig, PumpTravelMovesTheLiquidThroughTheView)
{
    const SimRigConfig config; // front at the bottom at -10000, one view per 20000 pulses, 10 views long
    struct Case {
        double pump;
        FillPhase phase;
    };
    const Case cases[] = {
        {0, FillPhase::empty},          {-9000, FillPhase::empty},      {-20000, FillPhase::entering},
        {-40000, FillPhase::filled},    {-200000, FillPhase::filled},   {-220000, FillPhase::exiting},
        {-240000, FillPhase::empty},    {50000, FillPhase::empty},
    };
    for (const Case& c : cases) {
        const camsim::RigState s = SimRigState(config, c.pump, 0.0);
        EXPECT_EQ(camsim::PhaseOf(s.Liquid()), c.phase) << c.pump;
        EXPECT_DOUBLE_EQ(s.liquid_high - s.liquid_low, config.slug_views);
    }
}

TEST(SimRig, FocusBlurGrowsAwayFromTheBestPosition)
{
    SimRigConfig config;
    config.focus_best = 1500;
    config.blur_per_pulse = 0.01;
    EXPECT_DOUBLE_EQ(SimRigState(config, 0, 1500).DefocusPx(), 0.0);
    EXPECT_DOUBLE_EQ(SimRigState(config, 0, 1000).DefocusPx(), 5.0);
    EXPECT_DOUBLE_EQ(SimRigState(config, 0, 2000).DefocusPx(), 5.0);
    EXPECT_DOUBLE_EQ(SimRigState(config, 0, 3500).DefocusPx(), 20.0);
}

TEST(SimRig, PrimingJogFillsThenEmptiesTheChannelInTheFile)
{
    Axes axes;
    SimRigConfig config;
    config.file = RigFile();
    config.pump_axis = 2;
    config.focus_axis = 1;
    config.period = 1h; // the rig's thread never updates the file
    SimRig rig(axes.motors, config);
    camsim::RigStateReader reader(config.file);

    axes.Start(2, kJog, -200000); // 2000 pulses a step
    std::vector<FillPhase> seen;
    for (int i = 0; i < 150; ++i) {
        axes.Step();
        const camsim::RigState written = rig.Update();
        const std::optional<camsim::RigState> read = reader.Read();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->liquid_high, written.liquid_high);
        const FillPhase phase = camsim::PhaseOf(read->Liquid());
        if (seen.empty() || seen.back() != phase) {
            seen.push_back(phase);
        }
    }
    EXPECT_EQ(seen, (std::vector<FillPhase>{FillPhase::empty, FillPhase::entering, FillPhase::filled,
                                            FillPhase::exiting, FillPhase::empty}));
    EXPECT_EQ(axes.motors.Violations(), 0u);
}

// What the host reads of the axes is in the file before the reply: a stop that the host reads is seen by
// the camera's next exposure, not only at the rig's next update.
TEST(SimRig, AStopTheHostReadsIsInTheFileAlready)
{
    Axes axes;
    SimRigConfig config; // focus on axis 1
    config.file = RigFile();
    config.period = 1h; // the rig's thread never updates the file
    SimRig rig(axes.motors, config);
    camsim::RigStateReader reader(config.file);

    axes.Start(1, kAbsolute, 1000, 35); // 10 pulses a status read
    while (axes.motors.Axis(1).busy) {
        axes.Step();
        const std::optional<camsim::RigState> read = reader.Read();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->focus_position, axes.motors.Position(1));
    }
    EXPECT_EQ(reader.Read()->focus_position, 35.0);
}

TEST(SimRig, FileFollowsTheAxesInRealTime)
{
    Axes axes;
    axes.motors.SetTimeMode(SimTimeMode::real_time);
    SimRigConfig config;
    config.file = RigFile();
    config.focus_best = 4000;
    config.blur_per_pulse = 0.01;
    config.slug_views = 1e6; // stays filled once filled
    SimRig rig(axes.motors, config);
    camsim::RigStateReader reader(config.file);
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(camsim::PhaseOf(reader.Read()->Liquid()), FillPhase::empty);
    EXPECT_DOUBLE_EQ(reader.Read()->DefocusPx(), 40.0);

    // The pump primes and the focus axis moves to its best position; nobody polls the axes.
    axes.Start(2, kJog, -1000000);
    axes.Start(1, kAbsolute, 1000000, 4000);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<camsim::RigState> state;
    while (std::chrono::steady_clock::now() < deadline) {
        state = reader.Read();
        if (state && camsim::PhaseOf(state->Liquid()) == FillPhase::filled && state->DefocusPx() == 0.0) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(state);
    EXPECT_EQ(camsim::PhaseOf(state->Liquid()), FillPhase::filled);
    EXPECT_EQ(state->DefocusPx(), 0.0);
}

} // namespace
} // namespace kz
