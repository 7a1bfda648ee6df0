#include "kz/particle_features.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace kz {
namespace {

constexpr double kPi = 3.141592653589793;

// Grow-only memory for images used once per particle or patch. Patches come in every size, and a
// cv::Mat::create at a new size frees and allocates again (large ones as fresh, faulting pages); a view
// into memory that only grows keeps the worker threads out of the allocator.
class ScratchImage {
public:
    // An image of this size and type over the kept memory; valid until the next call.
    cv::Mat View(cv::Size size, int type)
    {
        const std::size_t bytes = static_cast<std::size_t>(size.area()) * CV_ELEM_SIZE(type);
        if (bytes > memory_.size()) {
            memory_.resize(bytes);
        }
        return cv::Mat(size, type, memory_.data());
    }

private:
    std::vector<uchar> memory_;
};

// Scratch kept per thread, so that feature computation on the worker pool needs no lock.
struct Scratch {
    ScratchImage grey;
    ScratchImage mask;
};

Scratch& ThreadScratch()
{
    thread_local Scratch scratch;
    return scratch;
}

// The image itself when it is 8-bit single channel, else its grey conversion in the thread's scratch.
cv::Mat GreyOf(const cv::Mat& image, Scratch& scratch)
{
    if (image.type() == CV_8UC1) {
        return image;
    }
    cv::Mat grey = scratch.grey.View(image.size(), CV_8UC1);
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

double Ratio(double num, double den)
{
    return den > 0.0 ? num / den : 0.0;
}

// gx^2 + gy^2 of the 3x3 Sobel gradients at column x of a row, with l and r the columns left and right of it.
inline int GradientSquare(const uchar* up, const uchar* mid, const uchar* down, int l, int x, int r)
{
    const int gx = (up[r] - up[l]) + 2 * (mid[r] - mid[l]) + (down[r] - down[l]);
    const int gy = (down[l] - up[l]) + 2 * (down[x] - up[x]) + (down[r] - up[r]);
    return gx * gx + gy * gy;
}

// The mean of gx^2 + gy^2 over the image, with 3x3 Sobel gradients and the default border. Of 8-bit input
// the gradients are integers of at most 4 * 255 in magnitude, so an integer sum gives the same value as
// squaring floating-point gradients, in one pass and without temporary images.
double Sharpness(const cv::Mat& grey)
{
    const int rows = grey.rows;
    const int cols = grey.cols;
    const auto border = [](int i, int n) { return cv::borderInterpolate(i, n, cv::BORDER_DEFAULT); };
    std::int64_t sum = 0;
    for (int y = 0; y < rows; ++y) {
        const uchar* up = grey.ptr<uchar>(border(y - 1, rows));
        const uchar* mid = grey.ptr<uchar>(y);
        const uchar* down = grey.ptr<uchar>(border(y + 1, rows));
        const auto at_edge = [&](int x) {
            return GradientSquare(up, mid, down, border(x - 1, cols), x, border(x + 1, cols));
        };
        sum += at_edge(0);
        if (cols > 1) {
            sum += at_edge(cols - 1);
        }
        // Inner columns: no border, a loop the compiler can vectorise.
        std::int64_t inner = 0;
        for (int x = 1; x < cols - 1; ++x) {
            inner += GradientSquare(up, mid, down, x - 1, x, x + 1);
        }
        sum += inner;
    }
    return static_cast<double>(sum) * (1.0 / static_cast<double>(grey.total()));  // as cv::mean scales its sum
}

} // namespace

double ComputePatchSharpness(const cv::Mat& image)
{
    Scratch& scratch = ThreadScratch();
    return Sharpness(GreyOf(image, scratch));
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
    const cv::Mat grey = GreyOf(p.patch->image, scratch);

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
    cv::Mat mask = scratch.mask.View(grey.size(), CV_8UC1);
    mask.setTo(0);
    const cv::Point* points = contour.data();
    const int count = static_cast<int>(contour.size());
    cv::fillPoly(mask, &points, &count, 1, cv::Scalar(255), cv::LINE_8, 0, cv::Point(0, 0));
    if (cv::countNonZero(mask) == 0) {
        p.intensity_mean = 0.0;
        p.intensity_std = 0.0;
        p.intensity_min = 0.0;
        p.intensity_max = 0.0;
        p.intensity = 0.0;
    } else {
        cv::Scalar mean;
        cv::Scalar stddev;
        cv::meanStdDev(grey, mean, stddev, mask);
        double lo = 0.0;
        double hi = 0.0;
        cv::minMaxLoc(grey, &lo, &hi, nullptr, nullptr, mask);
        p.intensity_mean = mean[0];
        p.intensity_std = stddev[0];
        p.intensity_min = lo;
        p.intensity_max = hi;
        p.intensity = static_cast<double>(std::lround(mean[0]));
    }

    // Over the whole patch image, not only the particle.
    p.sharpness = sharpness ? *sharpness : Sharpness(grey);
}

} // namespace kz
