#pragma once

// The shape and grey-level features of a particle, computed from its contour, its patch image and the
// frame's pixel size.

#include "kz/particle.h"

#include <memory>
#include <opencv2/core.hpp>
#include <optional>

namespace kz {

// Fills features 3 to 31 of the particle (area to sharpness; units as documented on kz::Particle), with
// x the frame's micrometres per pixel. Expects what the patch task sets before: patch, contour (patch
// coordinates), area (the contour's polygon area in square pixels) and peri; cx, cy, rect, contour and
// patch are left as they are.
//
// Does nothing when the particle is empty, has no patch, its contour has fewer than 3 points or the patch
// image is empty. Each ratio is 0 when its divisor is not greater than 0. The ellipse features are fitted
// only for contours of 5 points or more whose area and perimeter exceed 1.0 in micrometre units; else
// they stay as they are (0 for a new particle).
//
// Sharpness is a property of the whole patch image: pass the value of ComputePatchSharpness for the
// patch to compute it once for all particles of a patch; without it, it is computed here.
//
// Uses scratch images of the calling thread, so calls on different threads need no lock; a failure of
// the image library (cv::Exception) leaves the features computed so far in the particle.
void ComputeParticleFeatures(const std::shared_ptr<Particle>& particle, double x,
                             std::optional<double> sharpness = std::nullopt);

// The mean of the squared gradient magnitude (3x3 Sobel in x and y, 32-bit float, reflect-101 border)
// over the whole image, in squared grey levels; an image of another type than 8-bit single channel is
// measured on its grey conversion (from BGR). Uses the calling thread's scratch images.
double ComputePatchSharpness(const cv::Mat& image);

} // namespace kz
