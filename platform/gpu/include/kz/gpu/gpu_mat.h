#pragma once

#include "kz/gpu/stream.h"

#include <opencv2/core.hpp>

namespace kz::gpu {

namespace detail {
struct MatAccess;
} // namespace detail

// An image in device memory. Copies and assignment share the memory (reference counted), a region view
// shares its parent's memory, and create does nothing when size and type already match, so an operation
// whose destination is a view of the right size writes into the parent in place. The host cannot read the
// pixels directly: download them.
class GpuMat {
public:
    GpuMat() = default;
    GpuMat(int rows, int cols, int type);
    GpuMat(cv::Size size, int type);
    // A view of the region of m; throws cv::Exception when the region does not lie inside m.
    GpuMat(const GpuMat& m, cv::Rect roi);

    GpuMat operator()(cv::Rect roi) const { return GpuMat(*this, roi); }

    // Allocates unless the image already has this size and type (a view stays a view then).
    void create(int rows, int cols, int type);
    void create(cv::Size size, int type);
    // Drops this header's reference to the memory.
    void release();

    // Copies the host image into this one (created at its size and type) in stream order. The host image's
    // memory must stay valid and unchanged until the copy has run.
    void upload(const cv::Mat& src, Stream& stream);
    // Copies this image into dst (created at this size and type; a header of the right size is written in
    // place) in stream order. dst holds the pixels only once the stream has reached this point.
    void download(cv::Mat& dst, Stream& stream) const;

    int rows() const { return mat_.rows; }
    int cols() const { return mat_.cols; }
    cv::Size size() const { return mat_.size(); }
    int type() const { return mat_.type(); }
    int depth() const { return mat_.depth(); }
    int channels() const { return mat_.channels(); }
    size_t elemSize() const { return mat_.elemSize(); }
    size_t step() const { return mat_.step; }
    bool empty() const { return mat_.empty(); }
    bool isContinuous() const { return mat_.isContinuous(); }
    // The device address of the first pixel, for identity checks only.
    const uchar* data() const { return mat_.data; }

private:
    explicit GpuMat(cv::Mat mat) : mat_(std::move(mat)) {}

    cv::Mat mat_;
    friend struct detail::MatAccess;
};

} // namespace kz::gpu
