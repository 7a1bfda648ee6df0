// Building one frame: the quarter-size work on stream_a, the full-size work on stream_b, the fill check,
// the candidates and the patch tasks.

#include "kz/async_condition.h"
#include "kz/error.h"
#include "kz/frame.h"
#include "kz/gpu_frame_builder.h"
#include "kz/match_score.h"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <unordered_map>
#include <utility>

namespace kz {

namespace {

using Clock = Frame::Clock;

// Whether a build has its frame's quarter image in place. Pending until the build has downloaded it; then
// ready, or none when the build ended before (failure, cancellation) or the download failed.
struct QuarterMark {
    enum class Status { pending, ready, none };
    AsyncCondition condition;
    Status status = Status::pending;  // guarded by condition

    void Set(Status value)
    {
        condition.Notify([&] {
            if (status == Status::pending) {
                status = value;
            }
        });
    }
};

// The acquisition stamp of one use of a pooled frame: the camera sets it anew for every image.
struct Stamp {
    Clock::time_point host_time;
    std::uint64_t id = 0;
    std::uint64_t timestamp_ns = 0;

    Stamp() = default;
    explicit Stamp(const Frame& f) : host_time(f.host_time), id(f.id), timestamp_ns(f.timestamp_ns) {}
    bool operator==(const Stamp&) const = default;
};

// Sets the mark to none unless the build set it before.
class MarkGuard {
public:
    explicit MarkGuard(std::shared_ptr<QuarterMark> mark) : mark_(std::move(mark)) {}
    ~MarkGuard() { mark_->Set(QuarterMark::Status::none); }
    MarkGuard(const MarkGuard&) = delete;
    MarkGuard& operator=(const MarkGuard&) = delete;

    void Set(QuarterMark::Status value) { mark_->Set(value); }

private:
    std::shared_ptr<QuarterMark> mark_;
};

// Waits for the work queued on a State's streams when the build leaves early, so nothing still writes the
// frame's buffers or reads its GPU image once the frame goes back to the camera.
class DrainGuard {
public:
    explicit DrainGuard(GpuFrameBuilder::State& state) : state_(state) {}
    ~DrainGuard()
    {
        if (armed_) {
            state_.Drain();
        }
    }
    DrainGuard(const DrainGuard&) = delete;
    DrainGuard& operator=(const DrainGuard&) = delete;

    void Dismiss() { armed_ = false; }

private:
    GpuFrameBuilder::State& state_;
    bool armed_ = true;
};

void CheckImage(const cv::Size size, int type, std::uint64_t id, const char* which)
{
    if (size.empty() || type != CV_8UC1) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("GpuFrameBuilder: frame {} has no 8-bit single-channel {} image ({} of {} x {})", id,
                               which, cv::typeToString(type), size.width, size.height));
    }
}

// Awaits the token; a failure that its stream reported fails the frame with the stream's own error.
asio::awaitable<void> AwaitToken(const GpuToken& token, gpu::Stream& stream)
{
    const int status = co_await token.AsyncWait();
    if (status != 0) {
        stream.waitForCompletion();  // raises the failure and clears it
        ThrowError(make_error_code(Errc::exception),
                   fmt::format("GpuFrameBuilder: a stream of the frame failed with status {}", status));
    }
}

} // namespace

class GpuFrameBuilder::QuarterMarks {
public:
    // The mark of a build of the frame that starts now. A mark that a later frame made for this use of the
    // frame while waiting for the build to begin is taken over.
    std::shared_ptr<QuarterMark> Begin(const std::shared_ptr<Frame>& frame)
    {
        const Stamp stamp(*frame);
        std::lock_guard lock(mutex_);
        Prune();
        Entry& entry = entries_[frame.get()];
        if (!Same(entry, frame, stamp) || entry.begun) {
            entry = Entry{frame, stamp, std::make_shared<QuarterMark>(), false};
        }
        entry.begun = true;
        return entry.mark;
    }

    // The mark of the build of prev, made pending when that build has not begun yet.
    std::shared_ptr<QuarterMark> Find(const std::shared_ptr<Frame>& prev)
    {
        const Stamp stamp(*prev);
        std::lock_guard lock(mutex_);
        Entry& entry = entries_[prev.get()];
        if (!Same(entry, prev, stamp)) {
            entry = Entry{prev, stamp, std::make_shared<QuarterMark>(), false};
        }
        return entry.mark;
    }

private:
    struct Entry {
        std::weak_ptr<Frame> frame;
        Stamp stamp;
        std::shared_ptr<QuarterMark> mark;
        bool begun = false;
    };

    static bool Same(const Entry& entry, const std::shared_ptr<Frame>& frame, const Stamp& stamp)
    {
        const bool same_owner = !entry.frame.owner_before(frame) && !frame.owner_before(entry.frame);
        return entry.mark && same_owner && !entry.frame.expired() && entry.stamp == stamp;
    }

    // Drops the entries of frames that are gone; pooled frames keep a handful of entries.
    void Prune()
    {
        if (entries_.size() < prune_at_) {
            return;
        }
        std::erase_if(entries_, [](const auto& item) { return item.second.frame.expired(); });
        prune_at_ = std::max<std::size_t>(64, 2 * entries_.size());
    }

    std::mutex mutex_;
    std::unordered_map<const Frame*, Entry> entries_;
    std::size_t prune_at_ = 64;
};

std::shared_ptr<GpuFrameBuilder::QuarterMarks> GpuFrameBuilder::MakeQuarterMarks()
{
    return std::make_shared<QuarterMarks>();
}

asio::awaitable<void> GpuFrameBuilder::AsyncMakeFrame(std::shared_ptr<Frame> frame, std::shared_ptr<Frame> prev,
                                                      bool on_gpu)
{
    if (!frame) {
        ThrowError(make_error_code(Errc::invalid_argument), "GpuFrameBuilder: frame is null");
    }
    auto& times = frame->step_times;
    times["enter"] = Clock::now();
    // First of all, so that a later frame waiting for this quarter image hears of every way out.
    MarkGuard mark(quarter_marks_->Begin(frame));
    const std::shared_ptr<const Blank> blank = GetBlank();
    const bool with_blank = blank != nullptr;

    std::shared_ptr<State> state;
    if (on_gpu) {
        CheckImage(frame->gpu_image.size(), frame->gpu_image.type(), frame->id, "GPU");
        state = AcquireState(frame->gpu_image.rows(), frame->gpu_image.cols());
        state->token_hi.Set(0);
    } else {
        CheckImage(frame->full_host.size(), frame->full_host.type(), frame->id, "host");
        state = AcquireState(frame->full_host.rows, frame->full_host.cols);
    }
    DrainGuard drain(*state);
    const int rows = on_gpu ? frame->gpu_image.rows() : frame->full_host.rows;
    const int cols = on_gpu ? frame->gpu_image.cols() : frame->full_host.cols;
    const int qr = (rows + 3) / 4;
    const int qc = (cols + 3) / 4;
    gpu::Stream& stream_a = state->stream_a;
    gpu::Stream& stream_b = state->stream_b;
    if (!on_gpu) {
        frame->gpu_image.create(rows, cols, CV_8UC1);
        frame->gpu_image.upload(frame->full_host, stream_b);
        state->token_hi.Enqueue(stream_b);
        co_await AwaitToken(state->token_hi, stream_b);
    }
    times["up"] = state->token_hi.GetTime();
    double level = 0.0;

    // Quarter-size work.
    gpu::pyrDown(frame->gpu_image, state->half, stream_a);
    gpu::pyrDown(state->half, state->quarter, stream_a);
    frame->quarter_buffer.create(qr, qc, CV_8UC1);
    frame->quarter_host = frame->quarter_buffer.createMatHeader();
    state->quarter.download(frame->quarter_host, stream_a);
    state->token_dn.Enqueue(stream_a);
    if (with_blank) {
        gpu::absdiff(blank->quarter, state->quarter, state->quarter_diff, stream_a);
        gradient_filter_->apply(state->quarter_diff, state->gradient, stream_a);
        level = gpu::threshold(state->gradient, state->binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU, stream_a);
        state->binary.download(state->binary_host, stream_a);
    }
    state->token_lo.Enqueue(stream_a);

    // Full-size work.
    frame->full_buffer.create(rows, cols, CV_8UC1);
    frame->processed_buffer.create(qr, qc, CV_8UC1);
    frame->full_host = frame->full_buffer.createMatHeader();
    frame->processed_host = frame->processed_buffer.createMatHeader();
    frame->gpu_image.download(frame->full_host, stream_b);
    if (with_blank) {
        gpu::subtract(blank->full, frame->gpu_image, state->full_diff, gpu::GpuMat(), CV_8U, stream_b);
        close_filter_->apply(state->full_diff, state->closed, stream_b);
        gpu::resize(state->closed, state->processed, state->processed.size(), 0, 0, cv::INTER_AREA, stream_b);
        state->closed.download(state->closed_host, stream_b);
        state->processed.download(frame->processed_host, stream_b);
    } else {
        frame->processed_host.setTo(0);
    }
    state->token_hi.Enqueue(stream_b);
    times["sent"] = Clock::now();

    co_await AwaitToken(state->token_dn, stream_a);
    mark.Set(QuarterMark::Status::ready);
    times["flag0"] = Clock::now();
    co_await AsyncFlag(frame);
    times["flag1"] = Clock::now();

    frame->thresh = level;
    frame->patches.clear();
    frame->particles.clear();

    const bool candidates = with_blank && level > min_thresh_ && frame->flag != FrameFlag::empty;
    if (!candidates) {
        co_await AwaitToken(state->token_lo, stream_a);
        co_await AwaitToken(state->token_hi, stream_b);
    } else {
        co_await AwaitToken(state->token_lo, stream_a);
        times["patch0"] = Clock::now();
        state->contours.clear();
        cv::findContours(state->binary_host, state->contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        times["patch1"] = Clock::now();

        co_await AwaitToken(state->token_hi, stream_b);
        times["p0"] = Clock::now();
        frame->patches.reserve(state->contours.size());
        frame->particles.reserve(16 * state->contours.size());

        // The previous frame's quarter image, once its build has put it in place; empty when there is none
        // to compare with.
        bool prev_looked_up = false;
        cv::Mat prev_quarter;
        for (Contour& contour : state->contours) {
            if (contour.size() < 4) {
                continue;
            }
            const cv::Rect r = cv::boundingRect(contour);
            if (r.y <= 0 || r.y + r.height >= qr) {
                continue;
            }
            if (prev && !prev_looked_up) {
                prev_looked_up = true;
                std::shared_ptr<QuarterMark> prev_mark = quarter_marks_->Find(prev);
                QuarterMark::Status status = QuarterMark::Status::pending;
                auto settled = [&] {
                    status = prev_mark->status;
                    return status != QuarterMark::Status::pending;
                };
                co_await prev_mark->condition.AsyncWait(settled);
                if (status == QuarterMark::Status::ready && prev->quarter_host.size() == cv::Size(qc, qr) &&
                    prev->quarter_host.type() == CV_8UC1) {
                    prev_quarter = prev->quarter_host;
                }
            }
            if (!prev_quarter.empty() &&
                static_cast<double>(SameSizeMatchScore(frame->quarter_host(r), prev_quarter(r))) >
                    template_match_score_) {
                continue;
            }
            const std::uint64_t ticket = co_await state->sequence.AsyncAcquire(static_cast<std::uint64_t>(num_workers_));
            StartInPool(AsyncMakePatch(ticket, state, frame, r, std::move(contour)), TaskGroup::DefaultHandler);
        }
        co_await state->sequence.AsyncWaitAll();
        times["p1"] = Clock::now();
    }

    drain.Dismiss();
    times["dn"] = state->token_dn.GetTime();
    times["lo"] = state->token_lo.GetTime();
    times["hi"] = state->token_hi.GetTime();
    times["exit"] = Clock::now();
}

} // namespace kz
