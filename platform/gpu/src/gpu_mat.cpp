/*
 * Wraps cv::Mat as a device image and queues its copies to and from host memory.
 */
#include "kz/gpu/gpu_mat.h"

#include "kz/gpu/mode.h"
#include "stream_impl.h"

namespace kz::gpu {

GpuMat::GpuMat(int rows, int cols, int type) : mat_(rows, cols, type)
{
}

GpuMat::GpuMat(cv::Size size, int type) : mat_(size, type)
{
}

GpuMat::GpuMat(const GpuMat& m, cv::Rect roi) : mat_(m.mat_, roi)
{
}

void GpuMat::create(int rows, int cols, int type)
{
    mat_.create(rows, cols, type);
}

void GpuMat::create(cv::Size size, int type)
{
    mat_.create(size, type);
}

void GpuMat::release()
{
    mat_.release();
}

void GpuMat::upload(const cv::Mat& src, Stream& stream)
{
    CV_Assert(src.dims <= 2);
    // Captures the header, not the pixels: the caller must leave src unchanged until the stream
    // has reached the copy.
    detail::EnqueueInto(*this, src.size(), src.type(), stream, [src](cv::Mat& d) { src.copyTo(d); });
}

void GpuMat::download(cv::Mat& dst, Stream& stream) const
{
    // Sized now so that the captured header and the caller's share the buffer the copy writes
    // later.
    dst.create(mat_.size(), mat_.type());
    if (detail::StreamAccess::Get(stream).PoisonsDownloads()) {
        dst.setTo(cv::Scalar::all(kPoisonByte));
    }
    detail::Enqueue(stream, [src = mat_, dst]() mutable {
        detail::WriteInPlace(dst, [&](cv::Mat& d) { src.copyTo(d); });
    });
}

} // namespace kz::gpu
