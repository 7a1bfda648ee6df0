#pragma once

// Cutting one particle candidate of a frame into a full-resolution patch with its particles.

#include "kz/frame.h"
#include "kz/image_patch.h"
#include "kz/particle.h"

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace kz {

// A patch and the particles found in it, in the order of their contours. The patch is empty when the
// candidate was dropped.
struct PatchCut {
    std::shared_ptr<ImagePatch> patch;
    std::vector<std::shared_ptr<Particle>> particles;
};

// The full-resolution rectangle of a candidate: its quarter-size rectangle with x, y, width and height
// each multiplied by 4.
cv::Rect FullResolutionRect(cv::Rect quarter);

// Cuts the candidate with the full-resolution rectangle rect and the outer contour `contour` (quarter-size
// pixels) out of the frame:
// - The Otsu level of closed (the frame's full-size closed background difference, 8-bit single channel)
//   inside rect decides: below min_thresh the candidate is dropped; the level itself is the patch's thresh.
// - The patch image is a deep copy of the frame's full host image inside rect; frame_id and format come
//   from the frame.
// - The particles are the outer contours of the thresholded pixels inside the candidate's filled outline
//   (each quarter-size point p at 4 p, relative to the patch): contours of fewer than 4 points or of a
//   polygon area below 2 square pixels are left out. Each gets its centroid in frame pixels, its bounding
//   rectangle in patch coordinates and its features at the frame's pixel size; the patch's sharpness is
//   computed once for all of them.
// A rectangle that does not lie inside both images (a candidate at the right edge of a frame whose width is
// 4k + 3 scales to one column past it) drops the candidate.
//
// mask and binary are scratch images of rect's size (8-bit single channel; views are fine), contours a
// scratch list; all three are overwritten. Reads the frame and closed only. A failure of the image library
// raises its cv::Exception.
PatchCut CutPatch(const cv::Mat& closed, const Frame& frame, cv::Rect rect, const std::vector<cv::Point>& contour,
                  double min_thresh, cv::Mat& mask, cv::Mat& binary,
                  std::vector<std::vector<cv::Point>>& contours);

} // namespace kz
