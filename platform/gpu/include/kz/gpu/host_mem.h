#pragma once

#include <opencv2/core.hpp>

namespace kz::gpu {

// Page-locked host memory for asynchronous downloads and uploads (on this platform ordinary aligned memory).
// create does nothing when size and type already match. Headers made by createMatHeader share the memory
// and keep it alive, also after the buffer has been created again at another size.
class HostMem {
public:
    enum AllocType { PAGE_LOCKED };

    explicit HostMem(AllocType = PAGE_LOCKED) {}
    HostMem(int rows, int cols, int type, AllocType = PAGE_LOCKED) { create(rows, cols, type); }

    void create(int rows, int cols, int type) { mat_.create(rows, cols, type); }
    void create(cv::Size size, int type) { mat_.create(size, type); }
    void release() { mat_.release(); }

    cv::Mat createMatHeader() const { return mat_; }

    int rows() const { return mat_.rows; }
    int cols() const { return mat_.cols; }
    cv::Size size() const { return mat_.size(); }
    int type() const { return mat_.type(); }
    bool empty() const { return mat_.empty(); }
    uchar* data() const { return mat_.data; }

private:
    cv::Mat mat_;
};

} // namespace kz::gpu
