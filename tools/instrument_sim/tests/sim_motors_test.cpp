// The motor axes of the simulated instrument, driven through their registers as the host does.
#include "kz/sim_control_registers.h"
#include "kz/sim_motors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kz {
namespace {

using namespace std::chrono_literals;

// Mode words as the axis registers take them. Value 3 is not a mode and serves below as the
// unknown one.
constexpr uint32_t kJog = 0, kRelative = 1, kAbsolute = 2, kHome = 4;

// The host's side of one axis, word by word.
struct Host {
    // The control range is mapped through the motors' observer, so a write to the control word
    // reaches both the control block and the axis enables. With deterministic time and a 10 ms
    // step, motion depends on the number of status reads and not on the clock.
    explicit Host(int index_) : index(index_)
    {
        motors.Install(memory);
        memory.Map(kSimControlFirst, kSimControlLast, motors.ObserveControl(control));
        motors.SetTimeMode(SimTimeMode::deterministic);
        motors.SetStep(10ms);
    }

    uint32_t Block() const { return index < 4 ? 0x200 : 0x300; }
    uint32_t Local() const { return static_cast<uint32_t>(index & 3); }
    // Each axis has 0x20 bytes of parameters in its block of four: axis 5 is local axis 1 of block
    // 0x300, so its parameters begin at 0x3A0.
    uint32_t Param() const { return Block() + 0x80 + 0x20 * Local(); }

    // Writes the whole control word, so enabling this axis clears the enable bits of the others.
    void Enable(bool on) { memory.Write(SimMotors::kControl, on ? 1u << index : 0u); }
    // Speed in pulses per second, then target, mode and the start command.
    void Start(uint32_t mode, int32_t speed, int64_t target = 0)
    {
        memory.Write(Param() + 0x14, static_cast<uint32_t>(speed));
        memory.Write(Param() + 0x18, static_cast<uint32_t>(static_cast<uint64_t>(target)));
        memory.Write(Param() + 0x1C, static_cast<uint32_t>(static_cast<uint64_t>(target) >> 32));
        memory.Write(Param() + 0x08, mode);
        // The start bit goes last, because the axis must already have its speed, target and mode
        // when it starts. Start bits are 0 to 3, stop bits 8 to 11.
        memory.Write(Block() + 4, 1u << Local());
    }
    void Stop() { memory.Write(Block() + 4, 1u << (8 + Local())); }
    // In deterministic mode this read also moves time on by one step. Busy and Nibble go through
    // it, so calling either of them advances a running axis.
    uint32_t Status() { return memory.Read(Block()); }
    bool Busy() { return (Status() >> Local()) & 1u; }
    // Four bits for each axis from bit 16 up: 1 is the upper limit, 2 the home switch, 4 the lower
    // limit and 8 the alarm.
    uint8_t Nibble() { return static_cast<uint8_t>((Status() >> (16 + 4 * Local())) & 0xF); }
    int64_t Position()
    {
        // Positions are 64-bit, low word at the lower address: axis 6 has 0x350 and 0x354.
        const uint32_t at = Block() + 0x40 + 8 * Local();
        return static_cast<int64_t>(memory.Read(at) | uint64_t{memory.Read(at + 4)} << 32);
    }
    // Status reads until the axis reports not busy (bounded).
    int ReadsUntilStopped(int bound = 100000)
    {
        // Starts at 1 to include the read that finds the axis stopped. An axis still busy past the
        // bound gives -1, which is why callers assert a result above 0.
        int reads = 1;
        while (Busy()) {
            if (++reads > bound) {
                return -1;
            }
        }
        return reads;
    }

    int index;
    std::shared_ptr<SimControlRegisters> control = std::make_shared<SimControlRegisters>();
    SimRegisterMemory memory;
    SimMotors motors;
};

TEST(SimMotors, MovesReachTheirGoalAtTheirSpeed)
{
    struct Case {
        const char* name;
        int index;
        int64_t start;
        uint32_t mode;
        int32_t speed;
        int64_t target;
        int64_t end;
        int reads; // status reads until not busy, the last one included
    };
    // 1000 pulses/s at 10 ms per status read: 10 pulses a read.
    const Case cases[] = {
        {"absolute", 0, 0, kAbsolute, 1000, 100, 100, 10},
        {"absolute backwards", 2, 0, kAbsolute, 1000, -55, -55, 6},
        {"relative", 5, 0, kRelative, -1000, 30, 30, 3},
        {"relative after a move", 7, 100, kRelative, 1000, -40, 60, 4},
        {"slow speed still moves a pulse a read", 1, 0, kAbsolute, 1, 3, 3, 3},
        {"negative target of a relative move", 3, 0, kRelative, 500, -1, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(c.index);
        host.Enable(true);
        if (c.start != 0) {
            host.Start(kAbsolute, 100000, c.start);
            ASSERT_GT(host.ReadsUntilStopped(), 0);
        }
        host.Start(c.mode, c.speed, c.target);
        // Looks at the axis without a status read; a read here would use up a step and make the
        // count below one short.
        EXPECT_TRUE(host.motors.Axis(c.index).busy);
        EXPECT_EQ(host.ReadsUntilStopped(), c.reads);
        EXPECT_EQ(host.Position(), c.end);
        const SimAxisView axis = host.motors.Axis(c.index);
        EXPECT_EQ(axis.mode, c.mode);
        EXPECT_EQ(axis.speed, c.speed);
        // The view keeps the target as written: for a relative move that is the distance, -40, and
        // not the end position 60.
        EXPECT_EQ(axis.target, c.target);
        EXPECT_EQ(host.motors.Violations(), 0u);
    }
}

TEST(SimMotors, JogRunsUntilStoppedWithTheStopLatency)
{
    for (int latency : {0, 1, 3}) {
        SCOPED_TRACE(latency);
        Host host(6);
        host.motors.Setup(6, SimAxisSetup{.stop_latency = latency});
        host.Enable(true);
        host.Start(kJog, -2000);
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(host.Busy());
        }
        // Five busy polls at 2000 pulses per second, 20 pulses each, in the negative direction.
        EXPECT_EQ(host.Position(), -100);
        // The host repeats the stop on every busy poll: latency + 1 stop commands in all.
        int stops = 0;
        do {
            host.Stop();
            ++stops;
        } while (host.Busy());
        EXPECT_EQ(stops, latency + 1);
        const int64_t stopped_at = host.Position();
        // One more status read, to show that time passing no longer moves the axis.
        EXPECT_FALSE(host.Busy());
        EXPECT_EQ(host.Position(), stopped_at);
        EXPECT_EQ(host.motors.Axis(6).stop_commands, static_cast<uint64_t>(stops));
        EXPECT_EQ(host.motors.Violations(), 0u);
    }
}

TEST(SimMotors, HomingSetsTheDatumAtTheSwitchAndGoesToTheOffset)
{
    struct Case {
        const char* name;
        double home_switch;
        int64_t offset;
        int64_t end;
        bool home_bit;
    };
    const Case cases[] = {
        {"switch at 0", 0, 0, 0, true},
        {"switch off the origin", 300, 0, 0, true},
        {"offset after the datum", 0, 200, 200, false},
        {"negative offset", 300, -50, -50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(1);
        host.motors.Setup(1, SimAxisSetup{.home_switch = c.home_switch});
        host.Enable(true);
        host.Start(kAbsolute, 100000, 777);
        ASSERT_GT(host.ReadsUntilStopped(), 0);
        // Position 777 is away from both switch positions used here, so a home bit seen later
        // comes from the homing move.
        EXPECT_EQ(host.Nibble() & 2, 0);
        host.Start(kHome, -5000, c.offset);
        ASSERT_GT(host.ReadsUntilStopped(), 0);
        // Homing makes the switch position zero and then travels to the offset. With the switch at
        // 300 and no offset the axis physically stands at 300 but reads 0; with offset -50 it ends
        // off the switch, so the home bit is clear.
        EXPECT_EQ(host.Position(), c.end);
        EXPECT_EQ((host.Nibble() & 2) != 0, c.home_bit);
        EXPECT_TRUE(host.motors.Axis(1).homed);
        // An absolute move counts from the new datum.
        host.Start(kAbsolute, 100000, 10);
        ASSERT_GT(host.ReadsUntilStopped(), 0);
        EXPECT_EQ(host.Position(), 10);
        EXPECT_DOUBLE_EQ(host.motors.Position(1), 10.0);
        EXPECT_EQ(host.motors.Violations(), 0u);
    }
}

TEST(SimMotors, LimitSwitchesAndAlarmShowInTheStatus)
{
    Host host(4);
    host.motors.Setup(4, SimAxisSetup{.lower_limit = -30, .upper_limit = 50});
    host.Enable(true);
    EXPECT_EQ(host.Nibble(), 0x2); // at the home switch

    host.Start(kJog, 1000);
    ASSERT_GT(host.ReadsUntilStopped(), 0);
    EXPECT_EQ(host.Position(), 50);
    EXPECT_EQ(host.Nibble(), 0x1);

    // Standing on the upper limit does not block a move away from it. The target -1000 lies beyond
    // the lower limit, so the axis ends at -30.
    host.Start(kAbsolute, 1000, -1000);
    ASSERT_GT(host.ReadsUntilStopped(), 0);
    EXPECT_EQ(host.Position(), -30);
    EXPECT_EQ(host.Nibble(), 0x4);

    // In alarm a start is ignored (no violation): the axis stays where it is.
    SimAxisSetup alarm = host.motors.GetSetup(4);
    // Changes a copy of the present setup so that the limits stay in force; the status below shows
    // alarm and lower limit together, 8 + 4.
    alarm.alarm = true;
    host.motors.Setup(4, alarm);
    host.Start(kAbsolute, 1000, 0);
    EXPECT_FALSE(host.Busy());
    EXPECT_EQ(host.Nibble(), 0xC);
    EXPECT_EQ(host.Position(), -30);
    EXPECT_EQ(host.motors.Violations(), 0u);
}

TEST(SimMotors, StuckAxisStaysBusyUntilItsBlockIsStopped)
{
    Host host(2);
    host.motors.Setup(2, SimAxisSetup{.stuck = true});
    host.Enable(true);
    host.Start(kRelative, 1000, 20);
    // The move needs two reads for its 20 pulses. The axis gets there despite the stops, then goes
    // on reporting busy.
    for (int i = 0; i < 10; ++i) {
        host.Stop();
        EXPECT_TRUE(host.Busy());
    }
    EXPECT_EQ(host.Position(), 20);
    // Writing zero to the status word stops the whole block, even a stuck axis. Another value
    // there is a violation, as the next test shows.
    host.memory.Write(0x200, 0);
    EXPECT_FALSE(host.Busy());
    EXPECT_EQ(host.motors.BlockStops(0), 1u);
    EXPECT_EQ(host.motors.BlockStops(1), 0u);
    EXPECT_EQ(host.motors.Violations(), 0u);
}

TEST(SimMotors, ViolationsAreCounted)
{
    struct Case {
        const char* name;
        void (*act)(Host&);
    };
    const Case cases[] = {
        {"start of a disabled axis", [](Host& h) { h.Start(kAbsolute, 1000, 10); }},
        {"disabling a busy axis",
         [](Host& h) {
             h.Enable(true);
             h.Start(kJog, 1000);
             h.Enable(false);
         }},
        {"unknown mode",
         [](Host& h) {
             h.Enable(true);
             h.Start(3, 1000, 10);
         }},
        {"two command bits", [](Host& h) { h.memory.Write(h.Block() + 4, 0x3); }},
        {"write to a position word", [](Host& h) { h.memory.Write(h.Block() + 0x40, 1); }},
        {"status word written with a value", [](Host& h) { h.memory.Write(h.Block(), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(0);
        c.act(host);
        EXPECT_EQ(host.motors.Violations(), 1u);
        EXPECT_FALSE(host.Busy());
        // Just the jog that is later disabled was accepted as a start; the other cases must be
        // refused before the axis counts one.
        EXPECT_EQ(host.motors.Axis(0).starts, 0u + (std::string(c.name) == "disabling a busy axis"));
    }
}

TEST(SimMotors, RegistersKeepWhatTheHostWrote)
{
    Host host(5);
    const uint32_t p = 0x3A0;
    host.memory.Write(p + 0x00, 0x800F8421);
    host.memory.Write(p + 0x0C, 1000);
    host.memory.Write(p + 0x10, static_cast<uint32_t>(-7));
    // Bit 5 enables axis 5; bit 8 is the valve and must not disturb the axes.
    host.memory.Write(SimMotors::kControl, 0x120);
    EXPECT_EQ(host.memory.Read(p), 0x800F8421u);
    EXPECT_EQ(host.memory.Read(SimMotors::kControl), 0x120u);
    const SimAxisView axis = host.motors.Axis(5);
    EXPECT_EQ(axis.config, 0x800F8421u);
    EXPECT_EQ(axis.accel, 1000);
    EXPECT_EQ(axis.init_speed, -7);
    EXPECT_TRUE(axis.enabled);
    EXPECT_FALSE(host.motors.Axis(4).enabled);
    EXPECT_EQ(host.motors.Control(), 0x120u);
}

TEST(SimMotors, RealTimeModeFollowsTheClock)
{
    Host host(0);
    host.motors.SetTimeMode(SimTimeMode::real_time);
    host.Enable(true);
    // Taken before the start, while the elapsed time is taken after the position, so the measured
    // interval encloses the motion and gives a true upper bound.
    const auto begin = std::chrono::steady_clock::now();
    host.Start(kJog, 100000);
    std::this_thread::sleep_for(20ms);
    // Brings the motion up to the present time without a status read.
    host.motors.Tick();
    const double moved = host.motors.Position(0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // At least the 20 ms slept, at most the time that really passed since before the start.
    EXPECT_GE(moved, 100000 * 0.020 - 1);
    EXPECT_LE(moved, 100000 * elapsed + 1);
    EXPECT_TRUE(host.Busy());
}

} // namespace
} // namespace kz
