#pragma once

// The frame builder on the GPU layer: its settings, the background it compares frames against, its
// morphology filters and the pooled work sets of frames and patches.

#include "kz/async_seq.h"
#include "kz/frame_builder.h"
#include "kz/gpu/gpu.h"
#include "kz/gpu_token.h"
#include "kz/object_pool.h"
#include "kz/particle.h"
#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

namespace kz {

// Builds every camera frame on two GPU streams: a quarter-size one (pyramid, background difference,
// Otsu threshold) and a full-size one (background subtraction, closing, host copies). The task group
// owns the patch tasks of the frames.
//
// Frame sizes: a frame can be built only when its height and width are each of the form 4k or 4k + 3,
// since the three quarter-size working images live side by side in the half-size pyramid level.
class GpuFrameBuilder : public FrameBuilder, public TaskGroup {
public:
    using Contour = std::vector<cv::Point>;

    // The work set of one frame in flight. It keeps its images, views, buffers, streams and tokens from
    // frame to frame; they are allocated again only when the frame size changes.
    struct State {
        State() = default;
        // Waits for the work still queued on the streams, so nothing writes into freed images.
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        // Waits until the work queued on both streams has run and clears a failure it left on a stream
        // (logged at error level), so the next frame starts on streams that run their work.
        void Drain() noexcept;

        AsyncSeq sequence;           // tickets of the frame's patch tasks
        std::vector<Contour> contours;  // outer contours of binary_host, quarter-size coordinates
        GpuToken token_dn;           // the quarter-size image has been downloaded (stream_a)
        GpuToken token_lo;           // the end of stream_a's work
        gpu::Stream stream_a;        // quarter-size work
        gpu::GpuMat half;            // first pyramid level
        gpu::GpuMat quarter;         // second pyramid level
        gpu::GpuMat quarter_diff;    // view into half at (0, 0): |quarter - blank quarter|
        gpu::GpuMat gradient;        // view into half at (qc, 0): morphological gradient of quarter_diff
        gpu::GpuMat binary;          // view into half at (0, qr): Otsu binary of gradient
        GpuToken token_hi;           // the upload when there is one, then the end of stream_b's work
        gpu::Stream stream_b;        // full-size work
        gpu::GpuMat full_diff;       // blank full minus the frame's image
        gpu::GpuMat closed;          // closing of full_diff
        gpu::GpuMat processed;       // closed at quarter size
        gpu::HostMem binary_buffer{gpu::HostMem::PAGE_LOCKED};
        cv::Mat binary_host;         // host copy of binary, over binary_buffer
        gpu::HostMem closed_buffer{gpu::HostMem::PAGE_LOCKED};
        cv::Mat closed_host;         // host copy of closed, over closed_buffer; patches are cut from it
    };

    // The work set of one patch task. The buffers grow in steps of patch_align; mask and binary are
    // views of their top-left corners at the patch's size.
    struct Work {
        std::vector<Contour> contours;
        cv::Mat mask_buffer;
        cv::Mat binary_buffer;
        cv::Mat mask;
        cv::Mat binary;
    };

    // The background at full size and reduced twice by the pyramid, published as one unit.
    struct Blank {
        gpu::GpuMat full;
        gpu::GpuMat quarter;
    };

    // Reads the fill-check settings (FrameBuilder), then "/gpu_frame_builder/num_workers" (16),
    // "/gpu_frame_builder/state_pool_size" (4), "/gpu_frame_builder/min_thresh" (5, an integer),
    // "/gpu_frame_builder/template_match_score" (0.99) and "/gpu_frame_builder/patch_align" (256, rounded up
    // to a multiple of 256). Refuses (invalid_argument) num_workers, state_pool_size or patch_align below 1.
    // Fills the pools (2 * num_workers Works, at least 4; state_pool_size States, at least 4 and at least
    // the bound on frames in flight, MaxFramesInFlight) and allocates the buffers of every Work at
    // patch_align x patch_align. The event loop must be running; UI thread.
    GpuFrameBuilder();
    // Stops the patch tasks and waits for them, then releases the filters, the background and the pools.
    // UI thread.
    ~GpuFrameBuilder() override;

    // Uploads the background (8-bit single channel, the size of the frames), reduces it twice and then
    // publishes it for the frames that start afterwards; frames in progress keep the background they took.
    // Refuses another type or an empty image (invalid_argument). A failure of the upload or the pyramid,
    // or a cancellation, ends the call before anything is published, once the queued work has stopped
    // using the image. The caller keeps the image alive until the awaitable completes.
    asio::awaitable<void> AsyncSetBlank(const cv::Mat& blank) override;
    // Builds the frame (see FrameBuilder): host copies, fill flag, threshold, candidates and one patch task
    // per kept candidate; returns once every patch task of the frame has released its ticket. A candidate
    // is matched against the same region of prev's quarter image, read once prev's build has that image in
    // place; a prev whose build failed or was cancelled before then, or of another size, counts as none.
    // prev must be a frame handed to this builder (built or being built). Refuses an empty image or one
    // that is not 8-bit single channel (invalid_argument). A failure reported by a stream fails the frame.
    // On every way out no work of the frame is still pending on its streams. Worker pool.
    asio::awaitable<void> AsyncMakeFrame(std::shared_ptr<Frame> frame, std::shared_ptr<Frame> prev,
                                         bool on_gpu) override;

    // A State prepared for frames of rows x cols, with no work pending on its streams and room for 1024
    // contours. A size that cannot be built is refused with invalid_argument, logged at error level the
    // first time that size comes and at debug level for its further frames.
    std::shared_ptr<State> AcquireState(int rows, int cols);
    // A Work whose views are rows x cols, over buffers of those sizes rounded up to multiples of
    // patch_align, with room for 16 contours.
    std::shared_ptr<Work> AcquireWork(int rows, int cols);

    // One patch task: cuts the candidate with the quarter-size rectangle rect and outer contour `contour`
    // out of the state's closed_host and the frame's full host image (CutPatch), then, at the turn of its
    // ticket seq on the state's sequence, appends the patch to the frame's patches and its particles to
    // the frame's particles. A dropped candidate (level below min_thresh, or a rectangle leaving the frame)
    // appends nothing. The Work goes back to its pool before the task waits for its turn. The ticket is
    // released on every way out; a failing or cancelled task releases it before its turn, and the
    // sequence skips it then, so the later tasks of the frame go on. Worker pool, started in this task
    // group.
    asio::awaitable<void> AsyncMakePatch(std::uint64_t seq, std::shared_ptr<State> state, std::shared_ptr<Frame> frame,
                                         cv::Rect rect, Contour contour);
    // Features 3 to 31 of a particle at x micrometres per pixel (ComputeParticleFeatures).
    static void ComputeFeatures(std::shared_ptr<Particle> particle, double x);

    // The background in force now, empty before the first one has been set. A frame takes it once at its
    // start and uses only that snapshot.
    std::shared_ptr<const Blank> GetBlank() const;

    // Whether a frame of this size can be built: both sides positive and each of the form 4k or 4k + 3.
    static bool IsBuildableSize(int rows, int cols);

    std::int64_t num_workers() const { return num_workers_; }
    double min_thresh() const { return min_thresh_; }
    double template_match_score() const { return template_match_score_; }
    int patch_align() const { return patch_align_; }
    const cv::Ptr<gpu::Filter>& close_filter() const { return close_filter_; }
    const cv::Ptr<gpu::Filter>& gradient_filter() const { return gradient_filter_; }
    // The States and Works the pools hold, idle or in use.
    std::uint64_t StatesCreated() const { return state_pool_.GetCreated(); }
    std::uint64_t WorksCreated() const { return work_pool_.GetCreated(); }
    // The States held by frames being built, and the Works held by patch tasks, now.
    std::uint64_t StatesInUse() const { return state_pool_.GetInUse(); }
    std::uint64_t WorksInUse() const { return work_pool_.GetInUse(); }

private:
    const std::int64_t num_workers_;
    ObjectPool<Work> work_pool_;
    ObjectPool<State> state_pool_;
    const double min_thresh_;
    const double template_match_score_;
    const int patch_align_;

    mutable std::mutex blank_mutex_;
    std::shared_ptr<const Blank> blank_;  // guarded by blank_mutex_

    const cv::Ptr<gpu::Filter> close_filter_;
    const cv::Ptr<gpu::Filter> gradient_filter_;

    std::mutex refused_mutex_;
    cv::Size refused_size_{-1, -1};  // the last frame size refused, guarded by refused_mutex_

    // Whether the frames being built have their quarter image in place yet, for the frames after them.
    class QuarterMarks;
    static std::shared_ptr<QuarterMarks> MakeQuarterMarks();
    const std::shared_ptr<QuarterMarks> quarter_marks_ = MakeQuarterMarks();
};

} // namespace kz
