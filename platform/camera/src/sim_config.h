#pragma once

#include "kz/camera_sim.h"

namespace kz::camsim {

// Throws a kz invalid_argument error naming the first value out of its range.
void Validate(const CameraConfig& config);

} // namespace kz::camsim
