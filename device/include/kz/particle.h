#pragma once

#include "kz/image_patch.h"

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace kz {

// One particle found inside a patch. Made with std::make_shared and shared by the frame's particle list
// and by whoever keeps it after the frame has gone (views).
//
// Units: cx and cy in full-resolution frame pixels; peri, AED, PED, ELL, ELS, MBRL, MBRS, MFDL, MFDS and
// hull_peri in micrometres; area and hull_area in square micrometres; ELA in degrees; the intensities in
// grey levels; sharpness in squared grey levels; the other features are ratios.
struct Particle {
    // 0 when made; the recorder gives it the particle's running number in the recording.
    std::uint64_t id = 0;
    // The patch the particle was found in; the particle keeps it alive.
    std::shared_ptr<ImagePatch> patch;
    // The outer contour in patch coordinates (full resolution, origin at the patch's top-left pixel).
    std::vector<cv::Point> contour;
    // The bounding rectangle of contour, in patch coordinates.
    cv::Rect rect;

    // The 31 features, in their stored order.
    double cx = 0.0; // centroid in the frame
    double cy = 0.0;
    double area = 0.0; // polygon area of the contour
    double peri = 0.0; // closed perimeter of the contour
    double AED = 0.0;  // diameter of the circle of the same area
    double PED = 0.0;  // diameter of the circle of the same perimeter
    double circularity = 0.0;
    double ELL = 0.0; // fitted ellipse: major axis, minor axis, ratio, angle
    double ELS = 0.0;
    double ELR = 0.0;
    double ELA = 0.0;
    double MBRL = 0.0; // minimum-area bounding rectangle: long side, short side, long / short
    double MBRS = 0.0;
    double MBRR = 0.0;
    double MFDL = 0.0; // the same sides; short / long
    double MFDS = 0.0;
    double MFDR = 0.0;
    double compactness = 0.0;
    double box_ratio = 0.0;
    double extent = 0.0;
    double hull_area = 0.0;
    double hull_peri = 0.0;
    double convexity = 0.0;
    double concavity = 0.0;
    double solidity = 0.0;
    double intensity = 0.0; // grey levels inside the contour: rounded mean, mean, deviation, min, max
    double intensity_mean = 0.0;
    double intensity_std = 0.0;
    double intensity_min = 0.0;
    double intensity_max = 0.0;
    double sharpness = 0.0; // mean squared gradient over the whole patch image
};

} // namespace kz
