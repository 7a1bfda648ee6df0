#pragma once

// The whole simulated instrument for a test: the instrument simulator in-process with its rig model, the
// simulated camera reading the rig's state, the test configuration (bus port and reply limit, stages x, y
// and pump, strobe clock, camera "main") and the device registry. Made after the event loop; torn down in
// reverse, the configuration reloaded so that the test's settings go with it. Library kz_device_testing.

#include "kz/camera_sim.h"
#include "kz/instrument_sim.h"
#include "kz/res.h"
#include "kz/sim_rig.h"

#include <memory>
#include <nlohmann/json.hpp>

namespace kz::testing {

struct RigOptions {
    int camera_width = 1440;
    int camera_height = 1080;
    double camera_fps = 10.0;
    // The rig model; its file is set by the rig. By default 1 mm of priming brings the liquid into view
    // and 10 mm more fill the view.
    SimRigConfig model = [] {
        SimRigConfig c;
        c.pump_axis = 2;
        c.pump_fill_start = -1000;
        c.pump_pulses_per_view = 10000;
        c.focus_axis = 1;
        c.focus_best = 1500;
        c.blur_per_pulse = 0.004;
        return c;
    }();
};

// The rig's real-time camera, a short slug (filled for about 7 s of pumping at the flow rate of 10, a view a
// second) and a focus that is sharp at 40 pulses of y: window procedures run whole in seconds.
inline RigOptions QuickFocusRig()
{
    RigOptions options;
    options.model.slug_views = 8.0;
    options.model.focus_best = 40;
    options.model.blur_per_pulse = 1.0;
    return options;
}

// Auto-focus settings for the quick focus rig: a fast fill and drain, four fine steps, regions over most of
// the image. Set in the configuration store, which the rig reloads when it goes.
inline void UseQuickFocusSettings()
{
    Res::Set(10.0, "/device/auto_focus/flow_rate");
    Res::Set(4, "/device/auto_focus/focus_numofstep");
    Res::Set(nlohmann::json::parse(R"({"width": 0.4, "height": 0.4,
        "upper_left_offset": {"x": 0.05, "y": 0.05}, "upper_right_offset": {"x": 0.05, "y": 0.05},
        "lower_left_offset": {"x": 0.05, "y": 0.05}, "lower_right_offset": {"x": 0.05, "y": 0.05}})"),
             "/device/auto_focus/ROI");
}

// A slug that fills the view from the start (pump at 600 pulses) and leaves it after 5 views of 500 pulses:
// cleaning at 1000 pulses/s empties the view after 2.4 s.
inline RigOptions CleanSlugRig()
{
    RigOptions options;
    options.model.pump_fill_start = 600;
    options.model.pump_pulses_per_view = 500;
    options.model.slug_views = 5;
    return options;
}

class Rig {
public:
    explicit Rig(RigOptions options = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    InstrumentSim& Sim() { return *sim_; }
    SimRig& Model() { return *model_; }

private:
    camsim::SimConfig previous_camera_;
    std::unique_ptr<InstrumentSim> sim_;
    std::unique_ptr<SimRig> model_;
};

} // namespace kz::testing
