/*
 * Sizes quarter images, bounds how many camera frames may be processed at once, and judges from a
 * quarter image whether a slug fills the view. The judgement compares the contrast of a band at
 * the top with one at the bottom: low contrast counts as quiet, and which bands are quiet picks
 * the flag.
 */
#include "kz/frame.h"

#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/res.h"

#include <fmt/format.h>
#include <thread>

namespace kz {

cv::Size QuarterSize(cv::Size full)
{
    // Rounds up, so a partial block keeps its own pixel: 1441 wide gives 361, 1440 gives 360.
    return {(full.width + 3) / 4, (full.height + 3) / 4};
}

std::uint64_t MaxFramesInFlight()
{
    const std::uint64_t fallback = detail::DefaultPoolSize(std::thread::hardware_concurrency());
    std::uint64_t workers = Res::GetOr<std::uint64_t>(fallback, "/system/num_threads");
    // A configured 0 means the default pool size; without this the default bound below would be 0
    // and be refused.
    if (workers == 0) {
        workers = fallback;
    }
    const int bound = Res::GetOr<int>(static_cast<int>(2 * workers), "/camera/max_in_flight");
    if (bound < 1) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("CameraSink: /camera/max_in_flight is {}; at least one frame must be in flight", bound));
    }
    return static_cast<std::uint64_t>(bound);
}

double BandVariation(const cv::Mat& region)
{
    cv::Scalar mean;
    cv::Scalar stddev;
    cv::meanStdDev(region, mean, stddev);
    // The small term keeps an all-black band from dividing by zero; it scores 0. Only the first
    // channel counts.
    return stddev[0] / (mean[0] + 1e-9);
}

FrameFlag Frame::FillState(int band, double threshold, double* top_out, double* bottom_out) const
{
    // A flag already set wins, and the score outputs stay unwritten.
    if (flag != FrameFlag::unknown) {
        return flag;
    }
    if (band < 1) {
        ThrowError(make_error_code(Errc::invalid_argument), fmt::format("fill check band of {} rows", band));
    }
    // Fewer rows than two bands would make the bands overlap.
    if (quarter_host.empty() || quarter_host.rows < 2 * band) {
        return FrameFlag::empty;
    }
    const int rows = quarter_host.rows;
    const double top_score = BandVariation(quarter_host.rowRange(0, band));
    const double bottom_score = BandVariation(quarter_host.rowRange(rows - band, rows));
    if (top_out) {
        *top_out = top_score;
    }
    if (bottom_out) {
        *bottom_out = bottom_score;
    }
    const bool top_quiet = top_score < threshold;
    const bool bottom_quiet = bottom_score < threshold;
    if (top_quiet && bottom_quiet) {
        return FrameFlag::filled;
    }
    if (top_quiet) {
        return FrameFlag::exiting;
    }
    if (bottom_quiet) {
        return FrameFlag::entering;
    }
    return FrameFlag::empty;
}

} // namespace kz
