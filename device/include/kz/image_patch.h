#pragma once

#include "kz/camera_types.h"

#include <cstdint>
#include <opencv2/core.hpp>

namespace kz {

// A patch cut from a frame around one particle candidate. Made with std::make_shared and shared by the
// frame's patch list and by every particle found in it.
struct ImagePatch {
    // 0 when cut; the recorder gives it the patch's running number in the recording.
    std::uint64_t id = 0;
    // The id of the frame it was cut from.
    std::uint64_t frame_id = 0;
    // The region in full-resolution frame pixels; x, y, width and height are multiples of 4.
    cv::Rect rect;
    // The frame's pixel layout: how to read image.
    ImageFormat format = ImageFormat::gray;
    // A deep, continuous copy of the frame's full host image inside rect: 8-bit, one channel, raw pixels
    // (not demosaiced). It does not depend on the frame's pooled buffers.
    cv::Mat image;
    // The Otsu level found for the patch (an integral value from 0 to 255).
    double thresh = 0.0;
};

} // namespace kz
