/*
 * Works out the size and type of each result and hands EnqueueInto a lambda around the matching
 * OpenCV call. Argument checks, where an operation has them, come before dst is created, so a
 * rejected call leaves dst and the stream untouched. Source headers are captured by value, which
 * keeps their memory alive, but the pixels are read only when the stream gets there. The computed
 * size and type must agree with what OpenCV chooses, because a reallocation inside the call fails
 * the operation.
 */
#include "kz/gpu/image_ops.h"

#include "stream_impl.h"

#include <opencv2/imgproc.hpp>

namespace kz::gpu {
namespace {

using detail::Mat;
using detail::EnqueueInto;

void CheckSameSizeAndType(const GpuMat& src1, const GpuMat& src2)
{
    CV_Assert(src1.size() == src2.size() && src1.type() == src2.type());
}

} // namespace

void flip(const GpuMat& src, GpuMat& dst, int flipCode, Stream& stream)
{
    EnqueueInto(dst, src.size(), src.type(), stream, [s = Mat(src), flipCode](cv::Mat& d) { cv::flip(s, d, flipCode); });
}

void transpose(const GpuMat& src, GpuMat& dst, Stream& stream)
{
    CV_Assert(src.elemSize() <= 32);
    EnqueueInto(dst, cv::Size(src.rows(), src.cols()), src.type(), stream,
         [s = Mat(src)](cv::Mat& d) { cv::transpose(s, d); });
}

void pyrDown(const GpuMat& src, GpuMat& dst, Stream& stream)
{
    CV_Assert(!src.empty());
    // Rounds odd sides up as cv::pyrDown does by default: 53x37 gives 27x19.
    EnqueueInto(dst, cv::Size((src.cols() + 1) / 2, (src.rows() + 1) / 2), src.type(), stream,
         [s = Mat(src)](cv::Mat& d) { cv::pyrDown(s, d); });
}

void absdiff(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, Stream& stream)
{
    CheckSameSizeAndType(src1, src2);
    EnqueueInto(dst, src1.size(), src1.type(), stream,
         [a = Mat(src1), b = Mat(src2)](cv::Mat& d) { cv::absdiff(a, b, d); });
}

void subtract(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, const GpuMat& mask, int dtype, Stream& stream)
{
    CheckSameSizeAndType(src1, src2);
    CV_Assert(mask.empty() || (mask.type() == CV_8UC1 && mask.size() == src1.size()));
    const int depth = dtype < 0 ? src1.depth() : CV_MAT_DEPTH(dtype);
    EnqueueInto(dst, src1.size(), CV_MAKETYPE(depth, src1.channels()), stream,
         [a = Mat(src1), b = Mat(src2), m = Mat(mask), dtype](cv::Mat& d) {
             // With a mask, pixels where it is zero keep what dst already held.
             if (m.empty()) {
                 cv::subtract(a, b, d, cv::noArray(), dtype);
             } else {
                 cv::subtract(a, b, d, m, dtype);
             }
         });
}

double threshold(const GpuMat& src, GpuMat& dst, double thresh, double maxval, int type, Stream& stream)
{
    const int automatic = type & (cv::THRESH_OTSU | cv::THRESH_TRIANGLE);
    CV_Assert(automatic == 0 || src.type() == CV_8UC1);
    if (automatic == 0) {
        EnqueueInto(dst, src.size(), src.type(), stream,
             [s = Mat(src), thresh, maxval, type](cv::Mat& d) { cv::threshold(s, d, thresh, maxval, type); });
        return thresh;
    }
    // The level is written before the wait below returns, also when the operation is skipped or fails.
    double level = 0;
    EnqueueInto(dst, src.size(), src.type(), stream, [s = Mat(src), thresh, maxval, type, &level](cv::Mat& d) {
        level = cv::threshold(s, d, thresh, maxval, type);
    });
    // The lambda writes to a local of this call, so the stream is drained before returning; a
    // failure of an earlier operation is thrown here too.
    stream.waitForCompletion();
    return level;
}

void resize(const GpuMat& src, GpuMat& dst, cv::Size dsize, double fx, double fy, int interpolation, Stream& stream)
{
    CV_Assert(!src.empty());
    // Same rounding as cv::resize, which gets the original dsize and factors: 9 columns at 0.3
    // give 2.7, so 3. A side that rounds to 0 is rejected below.
    const cv::Size size = dsize.empty()
                              ? cv::Size(cv::saturate_cast<int>(src.cols() * fx), cv::saturate_cast<int>(src.rows() * fy))
                              : dsize;
    CV_Assert(!size.empty());
    EnqueueInto(dst, size, src.type(), stream, [s = Mat(src), dsize, fx, fy, interpolation](cv::Mat& d) {
        cv::resize(s, d, dsize, fx, fy, interpolation);
    });
}

} // namespace kz::gpu
