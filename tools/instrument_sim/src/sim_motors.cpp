/*
 * Simulates motor axes behind two register blocks of four axes each. A register access locks the
 * shared Impl, lets CatchUp move the axes by the time passed, performs the read or write, unlocks
 * and then calls the access hook. In real time the axes follow the clock; in deterministic time
 * they move only when a status word is read. Start and StopAxis set an axis's motion, Move carries
 * it out, and Halt ends it. The enables come from the control register, which ControlObserver
 * watches while another block stores it.
 */
#include "kz/sim_motors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <unordered_map>

namespace kz {

namespace {

using Clock = std::chrono::steady_clock;

enum class Motion { none, jog, to_goal, homing };

enum Mode : uint32_t { kJog = 0, kRelative = 1, kAbsolute = 2, kHome = 4 };

// `motion` says how the axis moves, while `busy` is what the host sees in the status word. They
// differ for a stuck axis, which stops moving but stays busy.
struct AxisState {
    SimAxisSetup setup;
    // Registers as the host wrote them.
    uint32_t config = 0;
    uint32_t mode = 0;
    int32_t accel = 0;
    int32_t init_speed = 0;
    int32_t speed = 0;
    uint32_t target_low = 0;
    uint32_t target_high = 0;
    std::unordered_map<uint32_t, uint32_t> other; // the unused parameter words

    // Physical position in pulses; the position register counts from `datum`.
    double phys = 0.0;
    double datum = 0.0;
    bool busy = false;
    bool enabled = false;
    bool stopping = false;
    int stop_reads_left = 0;
    Motion motion = Motion::none;
    double goal = 0.0;      // physical goal of a move
    double direction = 0.0; // of a jog
    double rate = 0.0;      // pulses per second
    bool homed = false;
    uint64_t starts = 0;
    uint64_t stop_commands = 0;

    int64_t Target() const { return static_cast<int64_t>((uint64_t{target_high} << 32) | target_low); }
    int64_t Counted() const { return std::llround(phys - datum); }
    bool AtUpper() const { return phys >= setup.upper_limit; }
    bool AtLower() const { return phys <= setup.lower_limit; }
    // Both sides are rounded to whole pulses, so a position a fraction of a pulse off the switch
    // still counts as home.
    bool AtHome() const { return std::llround(phys) == std::llround(setup.home_switch); }
    uint8_t Status() const
    {
        // The four bits fit one nibble of the status word. An axis resting on a home switch that
        // is also its lower limit reports 2 | 4 = 6.
        return static_cast<uint8_t>((AtUpper() ? 1 : 0) | (AtHome() ? 2 : 0) | (AtLower() ? 4 : 0) |
                                    (setup.alarm ? 8 : 0));
    }
    void Halt()
    {
        motion = Motion::none;
        stopping = false;
        // A stuck axis keeps its busy flag here; only disabling it or writing zero to the block's
        // status word clears it.
        busy = setup.stuck && busy;
    }
};

} // namespace

struct SimMotors::Impl {
    mutable std::mutex mutex;
    // Held while the access hook runs; the hook is set and called under it, never under `mutex`.
    std::mutex hook_mutex;
    std::function<void()> hook;

    // Must be called without `mutex` held, because the hook may call back into Tick and Position,
    // which lock it. The hook must not call SetAccessHook, which would wait for hook_mutex on the
    // thread that already owns it.
    void Accessed()
    {
        std::lock_guard lock(hook_mutex);
        if (hook) {
            hook();
        }
    }

    std::array<AxisState, kAxes> axes;
    uint32_t control = 0;
    SimTimeMode time_mode = SimTimeMode::real_time;
    std::chrono::nanoseconds step = std::chrono::milliseconds(10);
    Clock::time_point last = Clock::now();
    std::array<uint64_t, 2> block_stops{};
    std::vector<std::string> violations;

    void Violation(std::string text)
    {
        spdlog::error("InstrumentSim: motor violation: {}", text);
        violations.push_back(std::move(text));
    }

    // Moves every busy axis by the time; in deterministic mode at least one pulse per step.
    void Advance(double seconds, bool at_least_one)
    {
        for (AxisState& a : axes) {
            if (a.motion == Motion::none || a.rate <= 0.0) {
                continue;
            }
            double distance = a.rate * seconds;
            if (at_least_one) {
                distance = std::max(distance, 1.0);
            }
            Move(a, distance);
        }
    }

    void Move(AxisState& a, double distance)
    {
        switch (a.motion) {
        case Motion::none:
            return;
        case Motion::jog:
            a.phys += a.direction * distance;
            break;
        case Motion::to_goal:
            a.phys = Approach(a.phys, a.goal, distance);
            // Exact comparison works because Approach returns the goal itself once it is within
            // reach.
            if (a.phys == a.goal) {
                a.Halt();
                return;
            }
            break;
        case Motion::homing:
            a.phys = Approach(a.phys, a.setup.home_switch, distance);
            if (a.phys == a.setup.home_switch) {
                // Homing puts the datum on the switch, so the position counter reads 0 there. A
                // nonzero target is then an offset to move on to, and the axis stays busy
                // throughout; with a target of 500 it ends 500 pulses from the switch. What is
                // left of this step's distance is not used.
                a.datum = a.setup.home_switch;
                a.homed = true;
                const int64_t offset = a.Target();
                if (offset == 0) {
                    a.Halt();
                    return;
                }
                a.motion = Motion::to_goal;
                a.goal = a.datum + static_cast<double>(offset);
            }
            break;
        }
        // A limit switch ends a motion that runs past it.
        if (a.phys > a.setup.upper_limit) {
            a.phys = a.setup.upper_limit;
            a.Halt();
        } else if (a.phys < a.setup.lower_limit) {
            a.phys = a.setup.lower_limit;
            a.Halt();
        }
    }

    // Never overshoots: from 0 to 25 in steps of 10 the results are 10, 20 and 25.
    static double Approach(double from, double to, double distance)
    {
        if (std::abs(to - from) <= distance) {
            return to;
        }
        return from + (to > from ? distance : -distance);
    }

    // Needs `mutex` held, and belongs before a change to an axis, so that the time already passed
    // is spent under the old state.
    void CatchUp()
    {
        const auto now = Clock::now();
        if (time_mode == SimTimeMode::real_time) {
            Advance(std::chrono::duration<double>(now - last).count(), false);
        }
        // Updated in deterministic mode too; otherwise a switch to real time would move the axes
        // by the whole time spent there.
        last = now;
    }

    // A status read: stop latencies count down, and deterministic time advances by one step.
    uint32_t ReadStatus(int block)
    {
        for (AxisState& a : axes) {
            // The motion goes on while a stop is pending. With a latency of 2, two status reads
            // still show the axis busy and the third halts it. Axes of both blocks count down,
            // whichever block is read. Halting comes before the advance below, so a halted axis
            // does not move in this read.
            if (a.stopping && a.stop_reads_left-- <= 0) {
                a.Halt();
            }
        }
        if (time_mode == SimTimeMode::deterministic) {
            Advance(std::chrono::duration<double>(step).count(), true);
        }
        uint32_t word = 0;
        for (int l = 0; l < 4; ++l) {
            const AxisState& a = axes[block * 4 + l];
            // Busy flags fill bits 0..3 and the status nibbles start at bit 16. If only axis 1 of
            // the block is busy and at home, and no other flag is set, the word is 0x00200002.
            word |= (a.busy ? 1u : 0u) << l;
            word |= uint32_t{a.Status()} << (16 + 4 * l);
        }
        return word;
    }

    void Start(int index)
    {
        AxisState& a = axes[index];
        if (!a.enabled) {
            Violation(fmt::format("start of axis {} while it is disabled", index));
            return;
        }
        // An alarm is a condition of the simulated motor, not a mistake of the host, so it is
        // logged without a violation.
        if (a.setup.alarm) {
            spdlog::info("InstrumentSim: axis {} in alarm ignores its start", index);
            return;
        }
        // The rate is fixed at the start; writing the speed register later does not alter a
        // running motion. The sign of the speed matters only for a jog, since the other modes take
        // their direction from the goal.
        a.rate = std::abs(static_cast<double>(a.speed));
        a.stopping = false;
        switch (a.mode) {
        case kJog:
            a.motion = Motion::jog;
            a.direction = a.speed < 0 ? -1.0 : 1.0;
            break;
        case kRelative:
            a.motion = Motion::to_goal;
            // A relative goal counts from where the axis is now, an absolute one from the datum.
            // At phys 300 with datum 100, a target of 50 leads to 350 or 150.
            a.goal = a.phys + static_cast<double>(a.Target());
            break;
        case kAbsolute:
            a.motion = Motion::to_goal;
            a.goal = a.datum + static_cast<double>(a.Target());
            break;
        case kHome:
            a.motion = Motion::homing;
            break;
        default:
            Violation(fmt::format("start of axis {} in unknown mode {}", index, a.mode));
            return;
        }
        ++a.starts;
        a.busy = true;
        // A move that is already at its goal ends at the next step.
        if (a.rate == 0.0 && a.motion == Motion::to_goal && a.phys == a.goal) {
            a.Halt();
        }
    }

    // The command is counted even when it has no effect. A second stop during the latency does not
    // restart the countdown, and a stuck axis ignores stops.
    void StopAxis(int index)
    {
        AxisState& a = axes[index];
        ++a.stop_commands;
        if (!a.busy || a.stopping || a.setup.stuck) {
            return;
        }
        a.stopping = true;
        a.stop_reads_left = a.setup.stop_latency;
        if (a.stop_reads_left <= 0) {
            a.Halt();
        }
    }

    void WriteControl(uint32_t value)
    {
        control = value;
        for (int i = 0; i < kAxes; ++i) {
            AxisState& a = axes[i];
            const bool enabled = (value >> i) & 1u;
            if (a.enabled && !enabled && a.busy) {
                Violation(fmt::format("axis {} disabled while busy", i));
                // Cleared directly and not through Halt, so that disabling also frees a stuck
                // axis.
                a.motion = Motion::none;
                a.stopping = false;
                a.busy = false;
            }
            a.enabled = enabled;
        }
    }

    uint32_t ReadBlock(int block, uint32_t offset)
    {
        if (offset == 0x00) {
            return ReadStatus(block);
        }
        if (offset >= 0x40 && offset < 0x60) {
            // Each axis has a pair of words, low half first: offset 0x4C is the high half for axis
            // 1. Negative counts read as 64-bit two's complement.
            const AxisState& a = axes[block * 4 + (offset - 0x40) / 8];
            const auto counted = static_cast<uint64_t>(a.Counted());
            return (offset & 4) ? static_cast<uint32_t>(counted >> 32) : static_cast<uint32_t>(counted);
        }
        if (offset >= 0x80) {
            // Parameters take 0x20 bytes per axis, so offset 0xB4 is word 0x14, the speed, of axis
            // 1.
            const AxisState& a = axes[block * 4 + (offset - 0x80) / 0x20];
            switch (offset & 0x1F) {
            case 0x00: return a.config;
            case 0x08: return a.mode;
            case 0x0C: return static_cast<uint32_t>(a.accel);
            case 0x10: return static_cast<uint32_t>(a.init_speed);
            case 0x14: return static_cast<uint32_t>(a.speed);
            case 0x18: return a.target_low;
            case 0x1C: return a.target_high;
            default: {
                auto it = a.other.find(offset);
                return it == a.other.end() ? 0 : it->second;
            }
            }
        }
        // The command word and the gaps between the areas read as zero.
        return 0;
    }

    void WriteBlock(int block, uint32_t offset, uint32_t value)
    {
        if (offset == 0x00) {
            if (value != 0) {
                Violation(fmt::format("status word of block {} written with 0x{:X}", block, value));
                return;
            }
            // Writing zero stops all four axes at once, ignoring stop latency and stuck axes. It
            // is counted per block and not in the axes' stop_commands.
            ++block_stops[block];
            for (int l = 0; l < 4; ++l) {
                AxisState& a = axes[block * 4 + l];
                a.motion = Motion::none;
                a.stopping = false;
                a.busy = false;
            }
            return;
        }
        if (offset == 0x04) {
            // Exactly one bit is allowed per command: bits 0..3 start an axis, bits 8..11 stop
            // one. 0x200 is bit 9 and stops axis 1 of the block.
            if (std::popcount(value) != 1 || (value & ~0xF0Fu) != 0) {
                Violation(fmt::format("command word 0x{:X} to block {}", value, block));
                return;
            }
            const int bit = std::countr_zero(value);
            if (bit < 4) {
                Start(block * 4 + bit);
            } else {
                StopAxis(block * 4 + bit - 8);
            }
            return;
        }
        if (offset < 0x80) {
            Violation(fmt::format("write of 0x{:X} to read-only word 0x{:X} of block {}", value, offset, block));
            return;
        }
        // Parameter writes are only stored and take effect at the next start. The target is the
        // exception during homing, as Move reads it when the switch is reached.
        AxisState& a = axes[block * 4 + (offset - 0x80) / 0x20];
        switch (offset & 0x1F) {
        case 0x00: a.config = value; break;
        case 0x08: a.mode = value; break;
        case 0x0C: a.accel = static_cast<int32_t>(value); break;
        case 0x10: a.init_speed = static_cast<int32_t>(value); break;
        case 0x14: a.speed = static_cast<int32_t>(value); break;
        case 0x18: a.target_low = value; break;
        case 0x1C: a.target_high = value; break;
        default: a.other[offset] = value; break;
        }
    }
};

namespace {

class ControlObserver : public SimRegisterBlock {
public:
    ControlObserver(std::shared_ptr<SimMotors::Impl> impl, std::shared_ptr<SimRegisterBlock> inner)
        : impl_(std::move(impl)), inner_(std::move(inner))
    {
    }
    uint32_t Read(uint32_t address) override { return inner_->Read(address); }
    void Write(uint32_t address, uint32_t value) override
    {
        // The wrapped block handles the write first, outside the motor lock, and the enables
        // change afterwards.
        inner_->Write(address, value);
        if (address == SimMotors::kControl) {
            {
                std::lock_guard lock(impl_->mutex);
                impl_->CatchUp();
                impl_->WriteControl(value);
            }
            impl_->Accessed();
        }
    }

private:
    std::shared_ptr<SimMotors::Impl> impl_;
    std::shared_ptr<SimRegisterBlock> inner_;
};

class MotorBlock : public SimRegisterBlock {
public:
    MotorBlock(std::shared_ptr<SimMotors::Impl> impl, uint32_t base, int block)
        : impl_(std::move(impl)), base_(base), block_(block)
    {
    }
    uint32_t Read(uint32_t address) override
    {
        uint32_t value = 0;
        {
            std::lock_guard lock(impl_->mutex);
            impl_->CatchUp();
            value = impl_->ReadBlock(block_, address - base_);
        }
        // Called after the inner scope has released the lock, but before the host gets its value,
        // so whatever the hook publishes is in place when the read returns.
        impl_->Accessed();
        return value;
    }
    void Write(uint32_t address, uint32_t value) override
    {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->CatchUp();
            impl_->WriteBlock(block_, address - base_, value);
        }
        impl_->Accessed();
    }

private:
    std::shared_ptr<SimMotors::Impl> impl_;
    uint32_t base_;
    int block_;
};

void CheckIndex(int index)
{
    if (index < 0 || index >= SimMotors::kAxes) {
        throw std::out_of_range(fmt::format("no motor axis {}", index));
    }
}

} // namespace

// The register blocks share ownership of the Impl, so they remain usable after this object is
// gone.
SimMotors::SimMotors() : impl_(std::make_shared<Impl>()) {}

SimMotors::~SimMotors() = default;

void SimMotors::Install(SimRegisterMemory& memory)
{
    memory.Map(kBlock0, kBlock0 + 0xFF, std::make_shared<MotorBlock>(impl_, kBlock0, 0));
    memory.Map(kBlock1, kBlock1 + 0xFF, std::make_shared<MotorBlock>(impl_, kBlock1, 1));
}

std::shared_ptr<SimRegisterBlock> SimMotors::ObserveControl(std::shared_ptr<SimRegisterBlock> inner)
{
    if (!inner) {
        throw std::invalid_argument("the control register needs its block");
    }
    return std::make_shared<ControlObserver>(impl_, std::move(inner));
}

void SimMotors::SetTimeMode(SimTimeMode mode)
{
    std::lock_guard lock(impl_->mutex);
    // Time up to now is settled under the old mode before the new one applies.
    impl_->CatchUp();
    impl_->time_mode = mode;
}

void SimMotors::SetStep(std::chrono::nanoseconds step)
{
    std::lock_guard lock(impl_->mutex);
    impl_->step = step;
}

// Does not call the access hook, so the hook itself can use it. In deterministic mode it moves no
// axis.
void SimMotors::Tick()
{
    std::lock_guard lock(impl_->mutex);
    impl_->CatchUp();
}

// Waits for a hook that is running, so once this returns the old hook is no longer in use.
void SimMotors::SetAccessHook(std::function<void()> hook)
{
    std::lock_guard lock(impl_->hook_mutex);
    impl_->hook = std::move(hook);
}

void SimMotors::Setup(int index, const SimAxisSetup& setup)
{
    CheckIndex(index);
    std::lock_guard lock(impl_->mutex);
    impl_->CatchUp();
    impl_->axes[index].setup = setup;
}

SimAxisSetup SimMotors::GetSetup(int index) const
{
    CheckIndex(index);
    std::lock_guard lock(impl_->mutex);
    return impl_->axes[index].setup;
}

SimAxisView SimMotors::Axis(int index) const
{
    CheckIndex(index);
    std::lock_guard lock(impl_->mutex);
    const AxisState& a = impl_->axes[index];
    return SimAxisView{a.Counted(), a.busy, a.enabled, a.Status(), a.config, a.mode, a.accel, a.init_speed,
                       a.speed, a.Target(), a.starts, a.stop_commands, a.homed};
}

// Gives the fraction of a pulse that Axis rounds away. Neither brings the axes up to the present;
// call Tick first for a current position in real time.
double SimMotors::Position(int index) const
{
    CheckIndex(index);
    std::lock_guard lock(impl_->mutex);
    return impl_->axes[index].phys - impl_->axes[index].datum;
}

uint32_t SimMotors::Control() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->control;
}

uint64_t SimMotors::BlockStops(int block) const
{
    std::lock_guard lock(impl_->mutex);
    // A negative block turns into a huge index, so at() throws for it as well.
    return impl_->block_stops.at(static_cast<std::size_t>(block));
}

uint64_t SimMotors::Violations() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->violations.size();
}

std::vector<std::string> SimMotors::ViolationLog() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->violations;
}

} // namespace kz
