#pragma once

// The rig around the simulated motor axes: the pump's travel moves a slug of liquid through the flow
// channel in front of the camera, and the focus axis's distance from its sharpest position blurs the
// image. SimRig publishes that state in the rig-state file that the simulated camera reads, so that fill
// checks, draining and auto focus see what the axes do.
//
// Priming runs the pump backwards (negative speed): as the pump's position falls below `pump_fill_start`
// the liquid's front rises into view from the bottom, `pump_pulses_per_view` pulses later it has passed
// the top (filled), and after the slug's length its tail passes through the view (exiting) until the
// channel is empty again. Positions are the axes' pulse counts as the host reads them.

#include "kz/rig_state.h"
#include "kz/sim_motors.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kz {

struct SimRigConfig {
    std::filesystem::path file;            // the rig-state file (under /dev/shm it is shared memory)
    int pump_axis = 2;
    double pump_fill_start = -10000.0;     // pump position at which the front reaches the bottom of the view
    double pump_pulses_per_view = 20000.0; // pump travel that moves the liquid by one view height
    double slug_views = 10.0;              // length of the liquid, in view heights
    int focus_axis = 1;
    double focus_best = 0.0;               // focus position of the sharpest image
    double blur_per_pulse = 0.002;         // blur sigma in pixels per pulse away from the sharpest position
    std::chrono::milliseconds period{10};  // how often the file is brought up to date
};

// The rig's state for the pump's and the focus axis's positions.
camsim::RigState SimRigState(const SimRigConfig& config, double pump_position, double focus_position);

class SimRig {
public:
    // Creates (or takes over) the file and starts the thread that advances the axes and writes the
    // state every period; the state is written after every access of the host to the axes too, so a stop
    // the host reads is in the file already. Throws when the file cannot be made or an axis index is out
    // of range.
    SimRig(SimMotors& motors, SimRigConfig config);
    // Stops and joins the thread.
    ~SimRig();
    SimRig(const SimRig&) = delete;
    SimRig& operator=(const SimRig&) = delete;

    // Writes the state of the axes as they stand now, and returns it.
    camsim::RigState Update();

private:
    void Run();

    SimMotors& motors_;
    SimRigConfig config_;
    std::mutex write_mutex_; // one writer of the file at a time
    camsim::RigStateWriter writer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace kz
