#include "kz/particle_features.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace kz {
namespace {

constexpr double kPi = 3.141592653589793;

// Images used once per particle or patch, kept per thread so that feature computation on the worker pool
// needs no lock. cv::Mat::create keeps the memory while the size and type stay the same.
struct Scratch {
    cv::Mat grey;
    cv::Mat mask;
    cv::Mat gx;
    cv::Mat gy;
    cv::Mat sum;
};

Scratch& ThreadScratch()
{
    thread_local Scratch scratch;
    return scratch;
}

// The image itself when it is 8-bit single channel, else its grey conversion in the thread's scratch.
const cv::Mat& GreyOf(const cv::Mat& image, Scratch& scratch)
{
    if (image.type() == CV_8UC1) {
        return image;
    }
    scratch.grey.create(image.size(), CV_8UC1);
    cv::cvtColor(image, scratch.grey, cv::COLOR_BGR2GRAY);
    return scratch.grey;
}

double Ratio(double num, double den)
{
    return den > 0.0 ? num / den : 0.0;
}

double Sharpness(const cv::Mat& grey, Scratch& scratch)
{
    cv::Sobel(grey, scratch.gx, CV_32F, 1, 0, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
    cv::Sobel(grey, scratch.gy, CV_32F, 0, 1, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
    cv::multiply(scratch.gx, scratch.gx, scratch.gx);
    cv::multiply(scratch.gy, scratch.gy, scratch.gy);
    cv::add(scratch.gx, scratch.gy, scratch.sum);
    return cv::mean(scratch.sum)[0];
}

} // namespace

double ComputePatchSharpness(const cv::Mat& image)
{
    Scratch& scratch = ThreadScratch();
    return Sharpness(GreyOf(image, scratch), scratch);
}

void ComputeParticleFeatures(const std::shared_ptr<Particle>& particle, double x,
                             std::optional<double> sharpness)
{
    if (!particle || !particle->patch || particle->contour.size() < 3 || particle->patch->image.empty()) {
        return;
    }
    Particle& p = *particle;
    const std::vector<cv::Point>& contour = p.contour;
    Scratch& scratch = ThreadScratch();
    const cv::Mat& grey = GreyOf(p.patch->image, scratch);

    // Size: the polygon area stored by the patch task and the closed perimeter, in micrometre units.
    const double area = (x * p.area) * x;
    const double length = cv::arcLength(contour, true) * x;
    p.area = area;
    p.peri = length;
    p.AED = area > 0.0 ? std::sqrt((area * 4.0) / kPi) : 0.0;
    p.PED = length > 0.0 ? length / kPi : 0.0;
    p.circularity = Ratio(p.AED, p.PED);

    // The sides of the minimum-area bounding rectangle.
    const cv::RotatedRect box = cv::minAreaRect(contour);
    const double w = static_cast<double>(box.size.width) * x;
    const double h = static_cast<double>(box.size.height) * x;
    const double long_side = h > w ? h : w;
    const double short_side = h > w ? w : h;
    p.MBRL = long_side;
    p.MBRS = short_side;
    p.MBRR = Ratio(long_side, short_side);
    p.MFDL = long_side;
    p.MFDS = short_side;
    p.MFDR = Ratio(short_side, long_side);
    p.extent = p.MFDL > 0.0 && p.MFDS > 0.0 ? area / (p.MFDL * p.MFDS) : 0.0;
    p.box_ratio = p.MFDS > 0.0 && p.MFDL > 0.0 ? area / (p.MFDS * p.MFDL) : 0.0;
    p.compactness = Ratio(p.AED, p.MFDL);

    // The fitted ellipse; its angle is the library's, whichever of its axes is the longer.
    if (contour.size() >= 5 && area > 1.0 && length > 1.0) {
        const cv::RotatedRect e = cv::fitEllipse(contour);
        const double a = static_cast<double>(e.size.width) * x;
        const double c = static_cast<double>(e.size.height) * x;
        p.ELL = c > a ? c : a;
        p.ELS = c > a ? a : c;
        p.ELR = Ratio(p.ELS, p.ELL);
        p.ELA = e.angle;
    }

    // The convex hull.
    std::vector<cv::Point> hull;
    cv::convexHull(contour, hull, false, true);
    p.hull_area = (std::abs(cv::contourArea(hull, false)) * x) * x;
    p.hull_peri = cv::arcLength(hull, true) * x;
    p.solidity = Ratio(area, p.hull_area);
    p.convexity = Ratio(p.hull_peri, length);
    p.concavity = p.hull_area > 0.0 ? (p.hull_area - area) / p.hull_area : 0.0;

    // Grey levels inside the filled contour, border included.
    scratch.mask.create(grey.size(), CV_8UC1);
    scratch.mask.setTo(0);
    const cv::Point* points = contour.data();
    const int count = static_cast<int>(contour.size());
    cv::fillPoly(scratch.mask, &points, &count, 1, cv::Scalar(255), cv::LINE_8, 0, cv::Point(0, 0));
    if (cv::countNonZero(scratch.mask) == 0) {
        p.intensity_mean = 0.0;
        p.intensity_std = 0.0;
        p.intensity_min = 0.0;
        p.intensity_max = 0.0;
        p.intensity = 0.0;
    } else {
        cv::Scalar mean;
        cv::Scalar stddev;
        cv::meanStdDev(grey, mean, stddev, scratch.mask);
        double lo = 0.0;
        double hi = 0.0;
        cv::minMaxLoc(grey, &lo, &hi, nullptr, nullptr, scratch.mask);
        p.intensity_mean = mean[0];
        p.intensity_std = stddev[0];
        p.intensity_min = lo;
        p.intensity_max = hi;
        p.intensity = static_cast<double>(std::lround(mean[0]));
    }

    // Over the whole patch image, not only the particle.
    p.sharpness = sharpness ? *sharpness : Sharpness(grey, scratch);
}

} // namespace kz
