#pragma once

#include "kz/gpu/gpu_mat.h"
#include "kz/gpu/stream.h"

#include <opencv2/imgproc.hpp>

namespace kz::gpu {

// Image operations in stream order. Each creates its destination at the result's size and type when it has
// not got them (a destination of the right size and type, a view included, is written in place), checks its
// arguments when it is called (cv::Exception) and runs as the stream runs its work. The results are those of
// the OpenCV function of the same name on the host, with its default border handling.

// flipCode 0 mirrors the rows (around the horizontal axis), 1 the columns, -1 both.
void flip(const GpuMat& src, GpuMat& dst, int flipCode, Stream& stream = Stream::Null());
void transpose(const GpuMat& src, GpuMat& dst, Stream& stream = Stream::Null());
// dst gets ((rows + 1) / 2) x ((cols + 1) / 2).
void pyrDown(const GpuMat& src, GpuMat& dst, Stream& stream = Stream::Null());
void absdiff(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, Stream& stream = Stream::Null());
// src1 - src2, saturated to the result depth (dtype, or src1's depth when negative), where mask (8-bit,
// empty for all pixels) is non-zero.
void subtract(const GpuMat& src1, const GpuMat& src2, GpuMat& dst, const GpuMat& mask = GpuMat(),
              int dtype = -1, Stream& stream = Stream::Null());
// Returns the level used. With THRESH_OTSU or THRESH_TRIANGLE (8-bit single channel) the level is computed
// from the image, so the call waits for the stream to finish (as waitForCompletion, rethrowing its failure);
// otherwise it returns thresh at once.
double threshold(const GpuMat& src, GpuMat& dst, double thresh, double maxval, int type,
                 Stream& stream = Stream::Null());
// dsize, or (cols * fx, rows * fy) when dsize is empty.
void resize(const GpuMat& src, GpuMat& dst, cv::Size dsize, double fx = 0, double fy = 0,
            int interpolation = cv::INTER_LINEAR, Stream& stream = Stream::Null());

} // namespace kz::gpu
