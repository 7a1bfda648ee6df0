/*
 * Rates the sharpness of a grey image in four corner regions and keeps the best results of a focus
 * sweep. FocusRegions turns fractions of the image size into rectangles, ScoreFocusRegions rates
 * each one, and FocusTracker remembers where each score peaked. FocusScoreTable writes the same
 * scores as comma-separated text: Open comes first, then the rows, and Finish last, because it
 * closes the file. Regions keep one order throughout: upper left, upper right, lower left, lower
 * right.
 */
#include "kz/ui/focus_score.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <locale>
#include <opencv2/imgproc.hpp>

namespace kz::ui {
namespace {

// hi when v > hi, else lo when v < lo, else v: the upper bound wins when the bounds cross.
double Clamp(double v, double lo, double hi)
{
    if (v > hi) {
        return hi;
    }
    if (v < lo) {
        return lo;
    }
    return v;
}

// A fraction of a length, truncated; the fraction clamped to [0, 1] first.
int Part(int length, double fraction)
{
    return static_cast<int>(std::trunc(length * Clamp(fraction, 0.0, 1.0)));
}

// A region size: the truncated fraction of the image's length, kept within [8, length].
int RegionSize(int length, double fraction)
{
    // For a length of 100, a fraction of 0.25 gives 25, while 0.05 gives 5 and is raised to 8.
    const double v = std::trunc(length * fraction);
    // A fraction that is not a number gives no size below the bound: the smallest region.
    return static_cast<int>(std::isnan(v) ? Clamp(8.0, 8.0, length) : Clamp(v, 8.0, length));
}

const cv::Scalar kColours[kFocusRegions] = {
    {0, 255, 0},   // UL
    {0, 255, 255}, // UR
    {255, 0, 0},   // LL
    {255, 0, 255}, // LR
};

} // namespace

double FocusScore(const cv::Mat& gray)
{
    CV_Assert(gray.channels() == 1);
    cv::Mat gx;
    cv::Mat gy;
    // Float output keeps negative slopes, which an 8-bit result would cut to zero.
    cv::Sobel(gray, gx, CV_32F, 1, 0, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
    cv::Sobel(gray, gy, CV_32F, 0, 1, 3, 1.0, 0.0, cv::BORDER_DEFAULT);
    // The score is the mean squared gradient, not the sum, so it does not grow with the region's
    // area; a flat image scores 0.
    const cv::Mat energy = gx.mul(gx) + gy.mul(gy);
    return cv::mean(energy)[0];
}

const char* FocusRegionLabel(int region)
{
    static const char* const labels[kFocusRegions] = {"UL", "UR", "LL", "LR"};
    return region >= 0 && region < kFocusRegions ? labels[region] : "";
}

FocusRegionRects FocusRegions(cv::Size image, const FocusRoiConfig& roi)
{
    const int cols = image.width;
    const int rows = image.height;
    const int w = RegionSize(cols, roi.width);
    const int h = RegionSize(rows, roi.height);
    // Right and lower insets count from the far edge. With 100 columns, w = 25 and an inset of
    // 0.125, the left side is 100 - 12 - 25 = 63.
    const cv::Point corners[kFocusRegions] = {
        {Part(cols, roi.upper_left.x), Part(rows, roi.upper_left.y)},
        {cols - Part(cols, roi.upper_right.x) - w, Part(rows, roi.upper_right.y)},
        {Part(cols, roi.lower_left.x), rows - Part(rows, roi.lower_left.y) - h},
        {cols - Part(cols, roi.lower_right.x) - w, rows - Part(rows, roi.lower_right.y) - h},
    };
    const cv::Rect whole(0, 0, cols, rows);
    FocusRegionRects regions;
    for (int i = 0; i < kFocusRegions; ++i) {
        const int x = static_cast<int>(Clamp(corners[i].x, 0, cols - w));
        const int y = static_cast<int>(Clamp(corners[i].y, 0, rows - h));
        // An image 6 wide with a width fraction of 0.5 gets w = 8, since 3 is raised to the lower
        // bound. x then comes out as -2 or 0, and the intersection cuts the rectangle to the 6
        // real columns.
        regions[i] = cv::Rect(x, y, w, h) & whole;
    }
    return regions;
}

FocusSweepSteps FocusSteps(int numofstep, double focus_step, bool coarse, double step_factor, double count_factor)
{
    const int n = std::max(numofstep, 1);
    const double scaled = std::round(n * (coarse ? count_factor : 1.0));
    FocusSweepSteps steps;
    // A count that is no number or does not fit an int is kept within [1, INT_MAX].
    steps.count = std::isnan(scaled) ? 1 : static_cast<int>(Clamp(scaled, 1.0, INT_MAX));
    steps.step = (coarse ? step_factor : 1.0) * focus_step;
    return steps;
}

double FocusStartOffset(int count, double step)
{
    // Half the sweep's span plus one extra step: 5 positions 2 apart give 4 * 0.5 * 2 + 2 = 6.
    return count < 2 ? 0.0 : (count - 1) * 0.5 * step + step;
}

FocusScores ScoreFocusRegions(const cv::Mat& gray, const FocusRegionRects& regions)
{
    FocusScores scores;
    double sum = 0.0;
    for (int i = 0; i < kFocusRegions; ++i) {
        // The region is a view into the image, not a copy, and must lie inside it or OpenCV
        // throws.
        scores.region[i] = FocusScore(gray(regions[i]));
        sum += scores.region[i];
    }
    // The weight assumes four regions and does not follow kFocusRegions.
    scores.combined = sum * 0.25;
    return scores;
}

void FocusTracker::Add(int index, double pos, const FocusScores& scores)
{
    const auto take = [&](FocusBest& best, double score) {
        // Strictly greater: on a tie the earlier position stays, and a NaN score is not taken.
        if (score > best.score) {
            best = {score, pos, index};
        }
    };
    take(combined, scores.combined);
    for (int i = 0; i < kFocusRegions; ++i) {
        take(region[i], scores.region[i]);
    }
}

bool FocusScoreTable::Open(const std::filesystem::path& file)
{
    out_.open(file, std::ios::out | std::ios::trunc);
    if (!out_.is_open()) {
        return false;
    }
    // The classic locale writes a decimal point and no digit grouping; a decimal comma would split
    // the columns.
    out_.imbue(std::locale::classic());
    out_ << "index,pos,s_combined,s_ul,s_ur,s_ll,s_lr\n";
    out_.setf(std::ios::fixed, std::ios::floatfield);
    out_.precision(9);
    return true;
}

void FocusScoreTable::Row(int index, double pos, const FocusScores& scores)
{
    if (!good()) {
        return;
    }
    out_ << index << ',' << pos << ',' << scores.combined;
    for (double s : scores.region) {
        out_ << ',' << s;
    }
    out_ << '\n';
}

void FocusScoreTable::Finish(const FocusTracker& best)
{
    if (!good()) {
        return;
    }
    static const char* const names[kFocusRegions] = {"ul", "ur", "ll", "lr"};
    out_ << "\n# best_is_mean," << 1 << '\n';
    const auto write = [&](const char* name, const FocusBest& b) {
        out_ << "# best_" << name << "_index," << b.index << '\n';
        out_ << "# best_" << name << "_pos," << b.pos << '\n';
        out_ << "# best_" << name << "_score," << b.score << '\n';
    };
    write("combined", best.combined);
    for (int i = 0; i < kFocusRegions; ++i) {
        write(names[i], best.region[i]);
    }
    out_.close();
}

cv::Mat DrawFocusRegions(const cv::Mat& gray, const FocusRegionRects& regions)
{
    cv::Mat overlay;
    cv::cvtColor(gray, overlay, cv::COLOR_GRAY2BGR);
    for (int i = 0; i < kFocusRegions; ++i) {
        cv::rectangle(overlay, regions[i], kColours[i], 2, cv::LINE_AA);
    }
    // A second pass, so that no rectangle covers a label where regions overlap.
    for (int i = 0; i < kFocusRegions; ++i) {
        // putText takes the text's lower left corner, so 16 pixels down puts the label inside the
        // rectangle.
        cv::putText(overlay, FocusRegionLabel(i), cv::Point(regions[i].x + 4, regions[i].y + 16),
                    cv::FONT_HERSHEY_SIMPLEX, 0.55, kColours[i], 1, cv::LINE_AA, false);
    }
    return overlay;
}

} // namespace kz::ui
