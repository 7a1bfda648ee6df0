#pragma once

// Synthetic frames for the recording tests.

#include "kz/frame.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kz::testing {

struct FrameShape {
    int rows = 64;
    int cols = 96;
    int patches = 2;             // patches per frame, each 16 x 12 pixels, side by side
    int particles_per_patch = 1; // each a small square contour inside its patch
};

// A frame with the given camera id, an image of seeded noise over a gradient, its fill data, and
// patches cut from the image with their particles, as frame building leaves them.
std::shared_ptr<Frame> MakeFrame(uint64_t id, const FrameShape& shape = {});

} // namespace kz::testing
