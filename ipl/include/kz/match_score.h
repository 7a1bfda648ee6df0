#pragma once

// The score that tells a candidate of a frame from the same object seen in the previous frame.

#include <opencv2/core.hpp>

namespace kz {

// The normalised cross-correlation of two 8-bit single-channel images of one size: the one value that
// template matching with TM_CCORR_NORMED gives for a template of the image's own size,
// sum(a * b) / sqrt(sum(a * a) * sum(b * b)), with the library's handling of its edge cases (a value of 1
// for equal images, 0 when either image is all zero) and as a float like the library's result.
// Computed directly in exact integer sums; the library goes through a Fourier transform, agrees to a few
// units in the last place of a float and takes tens of times longer. Views are images of their own.
float SameSizeMatchScore(const cv::Mat& image, const cv::Mat& templ);

} // namespace kz
