#pragma once

// The pure parts of the focus sweep of the auto-focus window: the sharpness score of an image region, the
// four scoring regions near the corners of the quarter image, the number and size of the sweep's steps and
// its start offset, the running best of the scores, the score table and the region preview.

#include <array>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>

namespace kz::ui {

// Mean of gx^2 + gy^2 over the region, gx and gy the 3x3 Sobel derivatives (32-bit float). The region must
// have one channel; otherwise the image library's assertion "gray.channels() == 1" (-215) is raised.
double FocusScore(const cv::Mat& gray);

// Where the four regions sit, as fractions of the image: their size, and the distance of each from its
// corner (x across, y down).
struct FocusRoiConfig {
    double width = 0.0;
    double height = 0.0;
    cv::Point2d upper_left;
    cv::Point2d upper_right;
    cv::Point2d lower_left;
    cv::Point2d lower_right;
};

// The regions in the order UL, UR, LL, LR.
enum FocusRegion { kUpperLeft, kUpperRight, kLowerLeft, kLowerRight, kFocusRegions };
using FocusRegionRects = std::array<cv::Rect, kFocusRegions>;
// "UL", "UR", "LL", "LR".
const char* FocusRegionLabel(int region);

// The regions on an image of the size: width and height cols x width and rows x height truncated and
// clamped to [8, image size], offsets clamped to [0, 1], each corner placed inside the image (upper bound
// first) and cut to the image. With all fractions 0 they are the four 8 by 8 corners. A region may come out
// empty only on an empty image.
FocusRegionRects FocusRegions(cv::Size image, const FocusRoiConfig& roi);

// The steps of one sweep: a configured count below 1 counts as 1; a coarse sweep multiplies the count
// (rounded, at least 1) and the step by its factors.
struct FocusSweepSteps {
    int count = 1;
    double step = 0.0;
};
FocusSweepSteps FocusSteps(int numofstep, double focus_step, bool coarse, double step_factor, double count_factor);

// How far above the centre the sweep starts: 0 for fewer than 2 steps, else (count - 1) / 2 steps and one
// more, since every step moves by -step before its frame is scored.
double FocusStartOffset(int count, double step);

// The scores of one frame: each region's and their mean.
struct FocusScores {
    double combined = 0.0;
    std::array<double, kFocusRegions> region{};
};
FocusScores ScoreFocusRegions(const cv::Mat& gray, const FocusRegionRects& regions);

// The best scored step so far; ties keep the earlier step.
struct FocusBest {
    double score = 0.0;
    double pos = 0.0;
    int index = -1;
};
struct FocusTracker {
    // The combined best starts below any score, so the first scored step always becomes it; a region's best
    // starts at 0, so a region that scores 0 everywhere keeps index -1.
    FocusBest combined{-1.0, 0.0, -1};
    std::array<FocusBest, kFocusRegions> region{};

    void Add(int index, double pos, const FocusScores& scores);
};

// The score table: a header, one row per scored step (9-decimal fixed, "." whatever the global locale),
// then a footer of the bests. Closed when it goes.
class FocusScoreTable {
public:
    // Opens the file for writing, replacing it; false when it cannot be opened.
    bool Open(const std::filesystem::path& file);
    // Writes while the stream is good; nothing when it is not open.
    void Row(int index, double pos, const FocusScores& scores);
    // Writes the footer and closes the file.
    void Finish(const FocusTracker& best);
    bool good() const { return out_.is_open() && out_.good(); }

private:
    std::ofstream out_;
};

// The gray image in colour with each region's outline (thickness 2) and label in its colour: UL green,
// UR yellow, LL blue, LR magenta.
cv::Mat DrawFocusRegions(const cv::Mat& gray, const FocusRegionRects& regions);

} // namespace kz::ui
