#pragma once

// One stepper-motor axis of the instrument, known by its configured name ("x", "y", "pump", ...). The
// stage converts between its physical unit and motor pulses, holds the axis's register addresses, runs
// moves, homing and jogs over the bus link, waits for the axis to stand still while it polls and publishes
// the axis's status and position, and stops, awaits and disables the axis when it goes away.
//
// Everything runs on the UI thread; the bus transactions run on the link's strand and resume there. The
// stage has no lock: two coroutines may drive one axis and interleave at their suspension points, and
// Stop is a flag that every running wait of the stage sees at its next poll.

#include "kz/pub.h"
#include "kz/stage_registers.h"

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <source_location>
#include <string>

namespace kz {

class Avalon;

// The published state of a stage.
struct StageState {
    std::string name;
    std::string unit;            // name of the physical unit ("unit"); not used by the stage
    bool offline = true;         // the bus link was found closed, or the initialisation did not finish
    bool ready = false;          // the initialisation over the bus has finished
    bool stop_requested = false; // a stop of the axis is pending
    uint8_t status = 0;          // kStageUpperLimit, kStageHomeSwitch, kStageLowerLimit, kStageAlarm
    double position = 0.0;       // last position read, in the stage's unit
};

class Stage : public Pub<Stage> {
public:
    using nanoseconds = std::chrono::nanoseconds;

    // The time limit of the initialisation, the destructor, the waiting moves and jogs.
    static constexpr nanoseconds kLongWait = std::chrono::seconds(100);
    // How long an axis may stay busy after a stop was requested before a wait gives up on it.
    static constexpr nanoseconds kDefaultStopGrace = std::chrono::seconds(10);

    // No bus access.
    Stage(std::string name, std::shared_ptr<Avalon> avalon);
    // Close, then the members are released.
    ~Stage() override;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Reads the stage's configuration object (members "index" (required), "config", "poll_interval_ms",
    // "unit", "unit_per_pulse", "init_speed", "accel", "dac") and initialises the axis over the bus before
    // it returns, blocking the calling (UI) thread while UI handlers keep running. A bad configuration
    // raises (the JSON library's errors, invalid_argument for an index above 7, the config text's errors);
    // a bus failure does not: it leaves the stage not ready and offline. May run again on the same stage.
    void Config(const nlohmann::json& cfg);

    // Motions. Each raises not_ready (203) when the stage is not ready and invalid_argument (100) for a
    // speed, position or distance that does not fit its register, before anything is written or any flag
    // changes. Then it clears a pending stop, enables the axis, writes speed (and target) and starts it;
    // with `wait` it waits for the axis to stop and disables it. Without `wait` the axis stays enabled.
    //
    // Homing with the target "/device/stages/{name}/home_offset" (0 when absent; a value that is not a
    // number raises the JSON library's type error 302); waits with the given limit.
    asio::awaitable<void> AsyncHome(double speed, bool wait, nanoseconds timeout);
    // Runs the axis at the speed until it is stopped; the sign gives the direction.
    asio::awaitable<void> AsyncJog(double speed, bool wait);
    asio::awaitable<void> AsyncMoveAbs(double speed, double position, bool wait);
    asio::awaitable<void> AsyncMoveRel(double speed, double distance, bool wait);

    // Polls status and position and publishes until the axis reports not busy. When the limit passes, or
    // a stop is requested, writes the stop command on every poll; a limit that passes is no error: it
    // stops the axis and sets TimedOut. An axis still busy the stop grace after the stop was first seen
    // raises timeout (5) and marks the stage offline. Leaving by any path sets `offline` from the link and
    // publishes once more.
    asio::awaitable<void> AsyncWaitStopped(nanoseconds timeout);

    // Requests a stop: a flag that running waits act on. No bus access.
    void Stop();
    // The bus link is open and the initialisation has finished.
    bool IsReady() const;
    const StageState& GetState() const { return state_; }
    StageState& GetState() { return state_; }
    // A wait reached its limit and stopped the axis. Nothing in the stage clears it; clients may.
    bool TimedOut() const { return timed_out_; }
    void ClearTimedOut() { timed_out_ = false; }
    // Shortens or lengthens the stop grace (kDefaultStopGrace unless set).
    void SetStopGrace(nanoseconds grace) { stop_grace_ = grace; }

    // Register-level operations (no readiness check; bus errors reach the caller). Values are in the
    // stage's unit.
    asio::awaitable<void> AsyncEnable(bool enable);
    asio::awaitable<void> AsyncWriteDac(uint32_t chip_mask, uint32_t channel, float volts);
    asio::awaitable<void> AsyncSetInitSpeed(double units); // 0 pulses are written as 1
    asio::awaitable<void> AsyncSetAccel(double units);     // 0 pulses are written as 1000
    asio::awaitable<void> AsyncSetSpeed(double units);
    asio::awaitable<void> AsyncSetTarget(double units);
    // Writes the mode and the start command; does nothing while a stop is pending.
    asio::awaitable<void> AsyncStart(uint32_t mode);
    // Reads status and position into the state without publishing.
    asio::awaitable<void> AsyncUpdate();

    // Once: stops the axis, waits for it and disables it, blocking the calling (UI) thread; never raises.
    // Does nothing for a stage whose axis was never configured or whose link is closed. Runs as one of the
    // registry's bounded bus steps: an instrument that stops answering is let go (its link closed) instead
    // of being waited for; a failure is logged.
    void Close();

    // The configuration as read (for panels and procedures that convert units themselves).
    uint32_t Index() const { return axis_.index; }
    double UnitPerPulse() const { return unit_per_pulse_; }
    double PulsePerUnit() const { return pulse_per_unit_; }
    nanoseconds PollInterval() const { return nanoseconds(poll_interval_); }

private:
    asio::awaitable<void> AsyncMotion(uint32_t mode, double speed, double target, bool wait, nanoseconds timeout,
                                      std::source_location where);
    asio::awaitable<void> AsyncInitialise();
    asio::awaitable<void> AsyncCloseAxis();
    asio::awaitable<void> AsyncWriteWord(uint32_t address, uint32_t value);

    bool closed_ = false;
    std::shared_ptr<Avalon> avalon_;
    StageState state_;
    int64_t poll_interval_ = 0; // nanoseconds
    double unit_per_pulse_ = 1.0;
    double pulse_per_unit_ = 1.0;
    double init_speed_ = 51200.0;
    double accel_ = 512000.0;
    StageAxis axis_;
    bool axis_known_ = false;
    uint32_t config_ = 0;
    // M0, M1, DECAY0, DECAY1, TOFF, VREF in volts.
    std::array<float, 6> dac_{3.0f, 2.0f, 0.0f, 0.0f, 0.0f, 2.0f};
    bool timed_out_ = false;
    nanoseconds stop_grace_ = kDefaultStopGrace;
};

} // namespace kz
