/*
 * Publishes the camera's view of the rig, computed from the pump and focus positions, through a
 * state writer. Updates come from a periodic thread and from the motors' access hook, and
 * write_mutex_ puts them in order.
 */
#include "kz/sim_rig.h"

#include <fmt/format.h>
#include <stdexcept>

namespace kz {

camsim::RigState SimRigState(const SimRigConfig& config, double pump_position, double focus_position)
{
    camsim::RigState state;
    // The front rises as the pump position falls: fill start 1000, position 400 and 200 pulses per
    // view give 3.0, and a slug of 2 views puts the low end at 1.0.
    const double front = (config.pump_fill_start - pump_position) / config.pump_pulses_per_view;
    state.liquid_high = front;
    state.liquid_low = front - config.slug_views;
    state.focus_position = focus_position;
    state.focus_best = config.focus_best;
    state.blur_per_unit = config.blur_per_pulse;
    return state;
}

namespace {

SimRigConfig Checked(SimRigConfig config)
{
    for (int axis : {config.pump_axis, config.focus_axis}) {
        if (axis < 0 || axis >= SimMotors::kAxes) {
            throw std::invalid_argument(fmt::format("rig: no motor axis {}", axis));
        }
    }
    // The negated comparisons also reject NaN.
    if (!(config.pump_pulses_per_view > 0.0) || !(config.slug_views > 0.0) || config.period.count() <= 0) {
        throw std::invalid_argument("rig: pump travel per view, slug length and period must be positive");
    }
    return config;
}

} // namespace

SimRig::SimRig(SimMotors& motors, SimRigConfig config)
    : motors_(motors), config_(Checked(std::move(config))), writer_(config_.file, SimRigState(config_, 0.0, 0.0))
{
    Update();
    // The host reads a stop only once the camera's next exposure sees where the axis stopped.
    motors_.SetAccessHook([this] { Update(); });
    thread_ = std::thread([this] { Run(); });
}

SimRig::~SimRig()
{
    // Removing the hook first waits for a running one, so no motor access can reach this object
    // afterwards.
    motors_.SetAccessHook({});
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

camsim::RigState SimRig::Update()
{
    // The state is taken under the writers' lock too, so that of two updates the later state is written last.
    std::lock_guard lock(write_mutex_);
    motors_.Tick();
    const camsim::RigState state =
        SimRigState(config_, motors_.Position(config_.pump_axis), motors_.Position(config_.focus_axis));
    writer_.Write(state);
    return state;
}

void SimRig::Run()
{
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, config_.period, [this] { return stop_; })) {
        // Released so that the destructor can set stop_ during an update; the wait checks it
        // before sleeping again.
        lock.unlock();
        Update();
        lock.lock();
    }
}

} // namespace kz
