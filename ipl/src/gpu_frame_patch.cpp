#include "kz/async.h"
#include "kz/async_seq.h"
#include "kz/frame.h"
#include "kz/gpu_frame_builder.h"
#include "kz/particle_features.h"
#include "kz/patch_cutting.h"

#include <utility>

namespace kz {

asio::awaitable<void> GpuFrameBuilder::AsyncMakePatch(std::uint64_t seq, std::shared_ptr<State> state,
                                                      std::shared_ptr<Frame> frame, cv::Rect rect, Contour contour)
{
    // Released on every way out. A task that fails or is cancelled before its turn releases early; the
    // sequence then skips its ticket, so the patches behind it are still appended.
    AsyncSeqGuard guard(&state->sequence, seq);
    // Started inline on the frame task's thread: the cutting goes to a fresh pool turn, so the frame task
    // starts the next patch at once and the patches of one frame are cut in parallel.
    co_await AsyncYield();

    rect = FullResolutionRect(rect);
    std::shared_ptr<Work> work = AcquireWork(rect.height, rect.width);
    PatchCut cut = CutPatch(state->closed_host, *frame, rect, contour, min_thresh_, work->mask, work->binary,
                            work->contours);
    work.reset();

    co_await state->sequence.AsyncWait(seq);
    if (cut.patch) {
        frame->patches.push_back(std::move(cut.patch));
        frame->particles.insert(frame->particles.end(), std::make_move_iterator(cut.particles.begin()),
                                std::make_move_iterator(cut.particles.end()));
    }
}

void GpuFrameBuilder::ComputeFeatures(std::shared_ptr<Particle> particle, double x)
{
    ComputeParticleFeatures(particle, x);
}

} // namespace kz
