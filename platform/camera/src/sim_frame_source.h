#pragma once

// Where a simulated sensor's pixels come from: the synthetic scene (optionally driven by the rig-state
// file) or a folder of recorded frames.

#include "kz/camera_scene.h"
#include "kz/camera_sim.h"

#include <memory>

namespace kz::camsim {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual cv::Size SensorSize() const = 0;
    // Writes frame frame_index (from 1) of the settings' region into image (of the region's size). Thread-safe.
    virtual void Render(std::uint64_t frame_index, RenderSettings settings, cv::Mat& image) = 0;
};

// Throws a kz error when the source cannot be made (a replay folder without usable images).
std::unique_ptr<FrameSource> MakeFrameSource(const CameraConfig& config);

} // namespace kz::camsim
