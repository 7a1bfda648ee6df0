#pragma once

#include "kz/gpu/gpu_mat.h"
#include "kz/gpu/stream.h"

#include <opencv2/core.hpp>

namespace kz::gpu {

// A filter object. It holds only its settings, so one object may be applied on several streams at once.
class Filter {
public:
    virtual ~Filter() = default;
    virtual void apply(const GpuMat& src, GpuMat& dst, Stream& stream = Stream::Null()) = 0;
};

// A morphology filter (cv::MORPH_ERODE ... cv::MORPH_BLACKHAT) for images of srcType: the structuring
// element, its anchor ((-1, -1) is the centre) and the iterations, as cv::morphologyEx with its default
// border. apply refuses an image of another type.
cv::Ptr<Filter> createMorphologyFilter(int op, int srcType, cv::InputArray kernel,
                                       cv::Point anchor = cv::Point(-1, -1), int iterations = 1);

} // namespace kz::gpu
