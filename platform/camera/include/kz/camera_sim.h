#pragma once

// The simulated camera library behind the camera API: its configuration and the controls a test or a
// simulator uses from outside (trigger pulses, injected messages, counters).
//
// Each configured camera is a sensor with its own thread while acquiring (pacing realtime or free); in
// step pacing there is no thread and each BufferWait makes one exposure. The image comes from the
// synthetic scene (camera_scene.h) or, in replay, from a folder of 8-bit image files.

#include "kz/camera_scene.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kz::camsim {

enum class Pacing : std::uint8_t {
    realtime,  // one exposure per frame period of the set frame rate; lost when no buffer is free
    free,      // as fast as buffers come back; none is lost
    step,      // each BufferWait that finds no filled buffer makes one exposure (lost when none is free)
};

struct CameraConfig {
    std::string model = "KZ-SIM-2300";
    std::string serial = "SIM00001";
    int width = 1936;                       // sensor size (replay: taken from the files)
    int height = 1216;
    SensorLayout layout = SensorLayout::mono;
    // The format the camera reports when opened; 0 reports none. Unset: Mono8 or the layout's Bayer8.
    std::optional<std::uint32_t> pixel_format;
    int offset_increment = 1;               // region x and y are multiples of this
    int size_increment = 1;                 // region width and height are multiples of this
    int min_size = 16;                      // smallest region width and height
    Pacing pacing = Pacing::realtime;
    double max_fps = 100.0;                 // top of the frame-rate range; the rate starts there
    std::uint64_t buffer_count_min = 4;
    double exposure_reference_us = 5000.0;  // the exposure at which the scene has its configured brightness
    double temperature_start = 35.0;        // degrees Celsius, first temperature message
    double temperature_drift = 0.01;        // added per message...
    double temperature_step = 0.05;         // ...plus a random step of this standard deviation
    double message_period_ms = 1000.0;      // 0: no periodic messages
    int heartbeat_every = 5;                // every n-th periodic message is a heartbeat; 0: none
    std::string replay_folder;              // frames from these files, in name order, looping
    std::string rig_state;                  // rig-state file (rig_state.h); empty: filling by frame index
    SceneConfig scene;
};

struct SimConfig {
    std::vector<CameraConfig> cameras{CameraConfig{}};
};

// Replaces the configuration; cameras opened afterwards use it (open ones keep theirs). Throws a kz
// invalid_argument error for a bad configuration, leaving the previous one in place.
void Configure(const SimConfig& config);
SimConfig CurrentConfig();

// Reads a configuration from JSON: {"cameras": [{...}, ...]}, each camera with the keys of CameraConfig
// ("layout": "mono", "bayer_rg", "bayer_gb", "bayer_bg" or "bayer_gr"; "pacing": "realtime", "free" or
// "step"; "scene": the keys of SceneConfig, "phase_frames" and "tint" as arrays). Missing keys keep their
// defaults. Throws a kz parse_error or invalid_argument error naming the key.
SimConfig SimConfigFromJson(const nlohmann::json& json);

// Controls of an open camera, by its index in the configuration. They return false when that camera
// is not open.
bool TriggerPulse(std::size_t camera);                                  // one exposure when triggered
bool PostMessage(std::size_t camera, std::int32_t kind, double value);  // to its attached message queues

struct SensorCounters {
    std::uint64_t exposures = 0;  // frame ids handed out (delivered, pending or lost)
    std::uint64_t lost = 0;       // exposures that found no free buffer
    std::uint64_t delivered = 0;  // buffers returned by BufferWait
};
std::optional<SensorCounters> Counters(std::size_t camera);

} // namespace kz::camsim
