/*
 * Builds an image in which each pixel is a middle-ranked value of its n stored samples. Add
 * spreads an image over samples_, where the n bytes of one pixel lie side by side, going round the
 * n slots. AsyncBuild then posts one pool task per row, each confined to its own slice of samples_
 * and its own output row.
 */
#include "kz/blank_builder.h"

#include "kz/error.h"
#include "kz/event_loop.h"

#include <algorithm>
#include <asio/post.hpp>
#include <fmt/format.h>

namespace kz {

namespace {

std::int32_t CheckedCount(std::int32_t n)
{
    // With n = 1 the rank k in AsyncBuild would be 1, one past the only sample.
    if (n < 2) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("BlankBuilder: at least 2 samples per pixel are needed, got {}", n));
    }
    return n;
}

} // namespace

BlankBuilder::BlankBuilder(std::int32_t n) : n_(CheckedCount(n)) {}

BlankBuilder::~BlankBuilder()
{
    // The row tasks use the samples and count progress: they must be done before either goes.
    std::unique_lock lock(rows_mutex_);
    rows_done_.wait(lock, [this] { return rows_running_ == 0; });
    lock.unlock();
    Stop();
}

void BlankBuilder::Add(const cv::Mat& image)
{
    const bool first = samples_.empty();
    if (image.empty() || image.type() != CV_8UC1 || !image.isContinuous() ||
        (!first && (image.rows != rows_ || image.cols != cols_))) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("BlankBuilder: an image must be a continuous 8-bit single-channel image{}, got {}{} "
                               "of {} x {}",
                               first ? "" : fmt::format(" of {} x {}", cols_, rows_), cv::typeToString(image.type()),
                               image.isContinuous() ? "" : " (not continuous)", image.cols, image.rows));
    }
    if (first) {
        rows_ = image.rows;
        cols_ = image.cols;
        // Slots not yet filled by an image stay 0 and take part in the ranking as black samples.
        samples_.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_) * n_, 0);
    }
    const std::size_t pixels = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
    const std::uint8_t* src = image.ptr<std::uint8_t>(0);
    // With n_ = 5 and next_ = 2, pixel i goes to byte 5 * i + 2.
    std::uint8_t* dst = samples_.data() + next_;
    for (std::size_t i = 0; i < pixels; ++i, dst += n_) {
        *dst = src[i];
    }
    next_ = next_ + 1 == n_ ? 0 : next_ + 1;
}

asio::awaitable<void> BlankBuilder::AsyncBuild(cv::Mat& output)
{
    Start(rows_);
    output.create(rows_, cols_, CV_8UC1);
    // Zero-based rank: n_ = 4 gives 2 and n_ = 5 gives 3, the third and fourth smallest sample.
    const int k = n_ / 2 + n_ % 2;
    for (int r = 0; r < rows_; ++r) {
        {
            std::lock_guard lock(rows_mutex_);
            // Counted before posting, so the destructor also waits for rows still queued.
            ++rows_running_;
        }
        // The header keeps the output's pixels alive for the task, also when the caller has gone.
        asio::post(EventLoop::GetPoolExecutor(), [this, r, k, out = output] { BuildRow(r, k, out.data + r * out.step); });
    }
    co_await AsyncWait();
}

void BlankBuilder::BuildRow(int r, int k, std::uint8_t* out)
{
    std::uint8_t* pixel = samples_.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols_) * n_;
    for (int c = 0; c < cols_; ++c, pixel += n_) {
        // Reorders the samples in place, so afterwards a slot no longer stands for one image.
        std::nth_element(pixel, pixel + k, pixel + n_);
        out[c] = pixel[k];
    }
    // Must precede the decrement: at zero the destructor may go on and end the object.
    Progress::Add(1);
    std::lock_guard lock(rows_mutex_);
    if (--rows_running_ == 0) {
        rows_done_.notify_all();
    }
}

} // namespace kz
