#pragma once

// The simulated instrument's motor axes: eight stepper axes in two motor blocks of registers, with their
// enable bits in the control register. A model of what the host can observe (busy, position, limit and
// home switches, alarm, stop latency), not of the motor firmware: axes run at constant speed.
//
// Register layout of block B (0x200 for axes 0..3, 0x300 for axes 4..7), axis L = index & 3:
//   B+0x00       R  status: bit L busy; bits 16+4L..19+4L upper limit, home, lower limit, alarm.
//                W  the word 0 stops every axis of the block at once.
//   B+0x04       W  command: 1 << L starts axis L in its mode, 1 << (8+L) stops it.
//   B+0x40+8L    R  position in pulses, int64, low word first.
//   P = B+0x80+0x20L: P+0x00 config, P+0x08 mode (0 jog, 1 relative, 2 absolute, 4 home),
//                P+0x0C accel, P+0x10 initial speed, P+0x14 speed (pulses/s, signed),
//                P+0x18/0x1C target (int64, low word first).
// Control register 0x108: bit i enables axis i. The register belongs to another block; the axes see its
// words through ObserveControl.
//
// Time: in deterministic mode every read of a status word advances all moving axes by one step (the
// distance covered in `step` at their speed, at least one pulse), so tests do not depend on the clock; in
// real-time mode the axes advance by the steady clock at every register access and every Tick.
//
// Violations (things a correct host never does) are counted and logged: a start of a disabled axis, an
// unknown mode, a command word with more than one bit, disabling a busy axis, writes to read-only words.

#include "kz/sim_registers.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kz {

enum class SimTimeMode { deterministic, real_time };

// What a test may set on an axis. Positions are in pulses as the axis counted them before any homing.
struct SimAxisSetup {
    double lower_limit = -1e9;
    double upper_limit = 1e9;
    double home_switch = 0.0;
    int stop_latency = 0; // status reads that stay busy after the first stop command
    bool stuck = false;   // the busy bit never clears (stop commands, goals and limits do not end it)
    bool alarm = false;   // status bit 3; starts are ignored while it is set
};

// What the host made of an axis.
struct SimAxisView {
    int64_t position = 0;
    bool busy = false;
    bool enabled = false;
    uint8_t status = 0; // upper limit, home, lower limit, alarm
    uint32_t config = 0;
    uint32_t mode = 0;
    int32_t accel = 0;
    int32_t init_speed = 0;
    int32_t speed = 0;
    int64_t target = 0;
    uint64_t starts = 0;        // start commands obeyed
    uint64_t stop_commands = 0; // stop commands received
    bool homed = false;         // a homing run reached the switch
};

class SimMotors {
public:
    struct Impl;

    static constexpr uint32_t kControl = 0x108;
    static constexpr uint32_t kBlock0 = 0x200;
    static constexpr uint32_t kBlock1 = 0x300;
    static constexpr int kAxes = 8;

    SimMotors();
    ~SimMotors();
    SimMotors(const SimMotors&) = delete;
    SimMotors& operator=(const SimMotors&) = delete;

    // Maps both motor blocks into the memory.
    void Install(SimRegisterMemory& memory);
    // A block that forwards every access to `inner` (which owns the control register) and hands each word
    // written to the control register on to the axes.
    std::shared_ptr<SimRegisterBlock> ObserveControl(std::shared_ptr<SimRegisterBlock> inner);

    void SetTimeMode(SimTimeMode mode);
    // The time one status read stands for in deterministic mode (10 ms unless set).
    void SetStep(std::chrono::nanoseconds step);
    // Advances the axes to now in real-time mode; nothing in deterministic mode.
    void Tick();
    // Called after every access of the host to the axes' registers (the motor blocks, the control register),
    // outside the axes' lock, so that whatever follows the axes is up to date before the host sees the next
    // reply (for example a stop it reads). An empty function removes it; the call returns once a running
    // call has ended.
    void SetAccessHook(std::function<void()> hook);

    void Setup(int index, const SimAxisSetup& setup);
    SimAxisSetup GetSetup(int index) const;
    SimAxisView Axis(int index) const;
    // The position in pulses as a fraction (the rig follows it smoothly).
    double Position(int index) const;
    // The last word written to the control register.
    uint32_t Control() const;
    // Writes of 0 to a block's status word (each stops the block's axes).
    uint64_t BlockStops(int block) const;

    uint64_t Violations() const;
    std::vector<std::string> ViolationLog() const;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace kz
