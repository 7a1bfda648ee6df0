#pragma once

// Looking at images of the GPU layer from the camera tests.

#include "kz/gpu/gpu_mat.h"
#include "kz/gpu/stream.h"

#include <opencv2/core.hpp>

namespace kz::testing {

// The pixels of a GPU image, once the copy has finished.
inline cv::Mat Download(const gpu::GpuMat& image)
{
    gpu::Stream stream;
    cv::Mat host;
    image.download(host, stream);
    stream.waitForCompletion();
    return host;
}

// The same size, type and pixels.
inline bool Equal(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

} // namespace kz::testing
