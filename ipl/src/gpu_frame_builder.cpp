#include "kz/gpu_frame_builder.h"

#include "kz/error.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "refusal.h"

#include <algorithm>
#include <climits>
#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <utility>

namespace kz {

namespace {

[[noreturn]] void RefuseSetting(const char* key, std::int64_t value)
{
    ThrowError(make_error_code(Errc::invalid_argument),
               fmt::format("GpuFrameBuilder: \"{}\" must be at least 1, got {}", key, value));
}

std::int64_t ReadNumWorkers()
{
    const int value = Res::GetOr<int>(16, "/gpu_frame_builder/num_workers");
    if (value < 1) {
        // 0 would make the first candidate of every frame wait for ever.
        RefuseSetting("/gpu_frame_builder/num_workers", value);
    }
    return value;
}

// At least the bound on frames in flight: each frame being built holds a State, and a pool smaller than
// the frames at the bound would destroy States and make them again (with new full-size images) as the
// number in flight moves.
std::uint64_t ReadStatePoolSize()
{
    const int value = Res::GetOr<int>(4, "/gpu_frame_builder/state_pool_size");
    if (value < 1) {
        RefuseSetting("/gpu_frame_builder/state_pool_size", value);
    }
    return std::max(static_cast<std::uint64_t>(value), MaxFramesInFlight());
}

// Rounded up to a multiple of 256.
int ReadPatchAlign()
{
    const int value = Res::GetOr<int>(256, "/gpu_frame_builder/patch_align");
    if (value < 1) {
        RefuseSetting("/gpu_frame_builder/patch_align", value);
    }
    const std::int64_t rounded = (static_cast<std::int64_t>(value) + 255) / 256 * 256;
    if (rounded > INT_MAX) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("GpuFrameBuilder: \"/gpu_frame_builder/patch_align\" is too large, got {}", value));
    }
    return static_cast<int>(rounded);
}

cv::Ptr<gpu::Filter> MakeMorphologyFilter(int op, int shape, int size, int iterations)
{
    return gpu::createMorphologyFilter(op, CV_8UC1, cv::getStructuringElement(shape, cv::Size(size, size)),
                                       cv::Point(-1, -1), iterations);
}

// n rounded up to a multiple of step (0 stays 0).
int RoundUp(int n, int step)
{
    const std::int64_t up = static_cast<std::int64_t>(n) + step - 1;
    return static_cast<int>(up - up % step);
}

void DrainStream(gpu::Stream& stream, const char* what) noexcept
{
    try {
        stream.waitForCompletion();
    } catch (const std::exception& e) {
        spdlog::error("GpuFrameBuilder: earlier work on {} failed: {}", what, e.what());
    }
}

} // namespace

GpuFrameBuilder::State::~State()
{
    Drain();
}

void GpuFrameBuilder::State::Drain() noexcept
{
    DrainStream(stream_a, "a frame's quarter-size stream");
    DrainStream(stream_b, "a frame's full-size stream");
}

GpuFrameBuilder::GpuFrameBuilder()
    : num_workers_(ReadNumWorkers()),
      work_pool_(2 * static_cast<std::uint64_t>(num_workers_)),
      state_pool_(ReadStatePoolSize()),
      min_thresh_(static_cast<double>(Res::GetOr<int>(5, "/gpu_frame_builder/min_thresh"))),
      template_match_score_(Res::GetOr<double>(0.99, "/gpu_frame_builder/template_match_score")),
      patch_align_(ReadPatchAlign()),
      close_filter_(MakeMorphologyFilter(cv::MORPH_CLOSE, cv::MORPH_CROSS, 3, 3)),
      gradient_filter_(MakeMorphologyFilter(cv::MORPH_GRADIENT, cv::MORPH_RECT, 5, 1))
{
    // Allocate the buffers of every Work before the first frame needs them.
    std::vector<std::shared_ptr<Work>> warm;
    const std::uint64_t count = work_pool_.GetCreated();
    warm.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        warm.push_back(AcquireWork(patch_align_, patch_align_));
    }
}

GpuFrameBuilder::~GpuFrameBuilder()
{
    Stop();
}

bool GpuFrameBuilder::IsBuildableSize(int rows, int cols)
{
    // The three quarter-size views (qr x qc each, at (0, 0), (qc, 0) and (0, qr)) must fit into half:
    // 2 * ((n + 3) / 4) <= (n + 1) / 2 holds for n = 4k and n = 4k + 3 only.
    const auto fits = [](int n) { return n > 0 && (n % 4 == 0 || n % 4 == 3); };
    return fits(rows) && fits(cols);
}

std::shared_ptr<GpuFrameBuilder::State> GpuFrameBuilder::AcquireState(int rows, int cols)
{
    if (!IsBuildableSize(rows, cols)) {
        bool first = false;
        {
            std::lock_guard lock(refused_mutex_);
            first = refused_size_ != cv::Size(cols, rows);
            refused_size_ = cv::Size(cols, rows);
        }
        Refuse(first, fmt::format("GpuFrameBuilder: frames of {} x {} pixels cannot be built: the width and the "
                                  "height must each be a multiple of 4 or 3 more than one",
                                  cols, rows));
    }
    const int qr = (rows + 3) / 4;
    const int qc = (cols + 3) / 4;

    std::shared_ptr<State> state = state_pool_.Acquire();
    state->Drain();
    state->contours.reserve(1024);
    state->full_diff.create(rows, cols, CV_8UC1);
    state->closed.create(rows, cols, CV_8UC1);
    state->processed.create(qr, qc, CV_8UC1);
    state->closed_buffer.create(rows, cols, CV_8UC1);
    state->closed_host = state->closed_buffer.createMatHeader();
    state->half.create((rows + 1) / 2, (cols + 1) / 2, CV_8UC1);
    state->quarter.create(qr, qc, CV_8UC1);
    // Free for these once the pyramid has made quarter from half (stream order).
    state->quarter_diff = state->half(cv::Rect(0, 0, qc, qr));
    state->gradient = state->half(cv::Rect(qc, 0, qc, qr));
    state->binary = state->half(cv::Rect(0, qr, qc, qr));
    state->binary_buffer.create(qr, qc, CV_8UC1);
    state->binary_host = state->binary_buffer.createMatHeader();
    return state;
}

std::shared_ptr<GpuFrameBuilder::Work> GpuFrameBuilder::AcquireWork(int rows, int cols)
{
    std::shared_ptr<Work> work = work_pool_.Acquire();
    work->contours.reserve(16);
    const int buffer_rows = RoundUp(rows, patch_align_);
    const int buffer_cols = RoundUp(cols, patch_align_);
    work->mask_buffer.create(buffer_rows, buffer_cols, CV_8UC1);
    work->binary_buffer.create(buffer_rows, buffer_cols, CV_8UC1);
    work->mask = work->mask_buffer(cv::Rect(0, 0, cols, rows));
    work->binary = work->binary_buffer(cv::Rect(0, 0, cols, rows));
    return work;
}

std::shared_ptr<const GpuFrameBuilder::Blank> GpuFrameBuilder::GetBlank() const
{
    std::lock_guard lock(blank_mutex_);
    return blank_;
}

asio::awaitable<void> GpuFrameBuilder::AsyncSetBlank(const cv::Mat& blank)
{
    if (blank.empty() || blank.type() != CV_8UC1) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("GpuFrameBuilder: a background must be a non-empty 8-bit single-channel image, got {} "
                               "of {} x {}",
                               cv::typeToString(blank.type()), blank.cols, blank.rows));
    }
    const int r = blank.rows;
    const int c = blank.cols;
    GpuToken token;
    gpu::Stream stream;
    gpu::GpuMat full(r, c, CV_8UC1);
    gpu::GpuMat half((r + 1) / 2, (c + 1) / 2, CV_8UC1);
    gpu::GpuMat quarter((r + 3) / 4, (c + 3) / 4, CV_8UC1);
    full.upload(blank, stream);
    gpu::pyrDown(full, half, stream);
    gpu::pyrDown(half, quarter, stream);
    token.Enqueue(stream);

    int status = 0;
    std::exception_ptr failure;
    try {
        status = co_await token.AsyncWait();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The queued upload may still read the caller's image, which it may free once this call has ended.
        DrainStream(stream, "the background's stream");
        std::rethrow_exception(failure);
    }
    if (status != 0) {
        stream.waitForCompletion();  // raises the failure of the upload or the pyramid
        ThrowError(make_error_code(Errc::exception),
                   fmt::format("GpuFrameBuilder: the background's upload failed with status {}", status));
    }

    auto published = std::make_shared<const Blank>(Blank{std::move(full), std::move(quarter)});
    std::lock_guard lock(blank_mutex_);
    blank_ = std::move(published);
}

std::unique_ptr<FrameBuilder> MakeGpuFrameBuilder()
{
    return std::make_unique<GpuFrameBuilder>();
}

} // namespace kz
