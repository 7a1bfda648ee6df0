#pragma once

#include "kz/progress.h"

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

namespace kz {

// Builds the background image of the flow channel from a run of images: every output pixel is a fixed
// order statistic of that pixel's last n samples, so a particle that crosses a pixel in a few images leaves
// no trace. The rows are built in parallel, one worker-pool task each, and every finished row counts one
// unit of progress.
//
// The statistic is the (k + 1)-th smallest sample with k = n / 2 + n % 2, one above the middle for odd n
// (16 of 0..30 for n = 31). Samples not yet written count as 0, so with fewer than k + 1 images added
// the output is black.
//
// Use: construct with n, Add the images, await AsyncBuild, destroy; all from one coroutine (Add and a
// running build must not overlap). A build reorders each pixel's samples, so images added after a build
// replace samples by ring position, not by age.
class BlankBuilder : public Progress {
public:
    // n below 2 is refused (invalid_argument). UI thread, event loop running.
    explicit BlankBuilder(std::int32_t n);
    // Waits until every row task already posted has finished, then stops the progress routine.
    ~BlankBuilder() override;

    // Stores the image as the newest sample of each pixel, overwriting the oldest once n are kept. The
    // first image fixes the size; an empty image, one of another size, or one that is not 8-bit single
    // channel and continuous is refused (invalid_argument) and changes nothing.
    void Add(const cv::Mat& image);

    // Makes output a rows x cols 8-bit image of the order statistic per pixel, one row task per image row
    // posted to the worker pool; completes when all rows are done, on the caller's executor. Without any
    // image added, output becomes empty at once. A cancelled build ends with "terminal"; its row tasks run
    // on into their own reference to the output's pixels.
    asio::awaitable<void> AsyncBuild(cv::Mat& output);

    std::int32_t n() const { return n_; }

private:
    // Selects the order statistic of each pixel of row r into out (cols pixels), then counts the row.
    void BuildRow(int r, int k, std::uint8_t* out);

    std::int32_t rows_ = 0;
    std::int32_t cols_ = 0;
    const std::int32_t n_;
    std::int32_t next_ = 0;
    std::vector<std::uint8_t> samples_;  // pixel-major: sample j of pixel i at i * n + j

    std::mutex rows_mutex_;
    std::condition_variable rows_done_;
    std::int64_t rows_running_ = 0;  // posted row tasks not yet finished, guarded by rows_mutex_
};

} // namespace kz
