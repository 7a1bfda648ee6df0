/*
 * Builds the simulated instrument from the bottom up: simulator, rig model, camera, settings, and
 * the device registry last, so that the registry comes up with everything in place. The model and
 * the simulated camera are joined by one state file. The destructor undoes this while the
 * simulator can still answer.
 */
#include "kz/testing/rig.h"

#include "kz/devices.h"
#include "kz/res.h"
#include "kz/testing/test_env.h"

#include <nlohmann/json.hpp>

namespace kz::testing {

// The camera configuration is saved here, before the body replaces it, for the destructor to
// restore.
Rig::Rig(RigOptions options) : previous_camera_(camsim::CurrentConfig())
{
    sim_ = std::make_unique<InstrumentSim>();
    options.model.file = DevRoot() / "rig_state";
    model_ = std::make_unique<SimRig>(sim_->Motors(), options.model);

    camsim::CameraConfig camera;
    camera.width = options.camera_width;
    camera.height = options.camera_height;
    camera.max_fps = options.camera_fps;
    camera.pacing = camsim::Pacing::realtime;
    camera.rig_state = options.model.file.string();
    camsim::Configure({{camera}});

    using json = nlohmann::json;
    Res::Set(sim_->PortName(), "/device/avalon/port");
    Res::Set(5000, "/device/avalon/timeout_us");
    Res::Set(16000000, "/device/strobe/clock_hz");
    const json stages = {
        {"x", {{"index", 0}, {"unit_per_pulse", 0.001}, {"poll_interval_ms", 5}}},
        {"y", {{"index", 1}, {"unit_per_pulse", 0.001}, {"poll_interval_ms", 5}}},
        {"pump", {{"index", 2}, {"unit_per_pulse", 0.001}, {"init_speed", 10.0}, {"poll_interval_ms", 5}}},
    };
    Res::Set(stages, "/device/stages");
    Res::Set(json{{"driver", "ids"}}, "/device/cameras/main");
    Devices::Init();
}

Rig::~Rig()
{
    // First, because stages being closed still talk to the simulator.
    Devices::Shutdown();
    Res::LoadConfig();
    camsim::Configure(previous_camera_);
    // The model was built on the simulator's motors, so it goes before the simulator.
    model_.reset();
    sim_.reset();
}

} // namespace kz::testing
