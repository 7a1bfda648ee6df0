/*
 * Passes the particles of filled frames from the camera sink to a view in batches. A queue
 * subscribed to the sink collects frames; the feeding loop waits for one, adds those already
 * queued behind it, and calls the view once for the whole batch. The panel runs this loop as its
 * task, with its switch deciding which frames count.
 */
#include "kz/ui/camera_patch_list_panel.h"

#include "kz/async_queue.h"
#include "kz/camera_sink.h"
#include "kz/frame.h"

#include <exception>
#include <spdlog/spdlog.h>

namespace kz::ui {

asio::awaitable<void> AsyncFeedFilledFrames(std::shared_ptr<CameraSink> sink, const char* component,
                                            std::function<bool(const Frame&)> takes,
                                            std::function<void(const ParticleList&)> take)
{
    auto queue = std::make_shared<AsyncQueue<std::shared_ptr<Frame>>>(kFeedQueueFrames);
    sink->Subscribe(queue);
    struct Unsubscribe {
        CameraSink& sink;
        const AsyncQueue<std::shared_ptr<Frame>>* queue;
        // Runs however the coroutine ends, cancellation included, so the sink does not keep
        // feeding a queue that nobody reads. The queue and the sink pointer are declared earlier
        // and therefore outlive this guard.
        ~Unsubscribe() { sink.Unsubscribe(queue); }
    } unsubscribe{*sink, queue.get()};

    ParticleList particles;
    for (;;) {
        std::shared_ptr<Frame> frame = co_await queue->AsyncPop();
        // The frames that came while the view was busy go in with this one: one layout, one redraw.
        particles.clear();
        bool taken = false;
        // The backlog is counted once, so frames arriving meanwhile cannot prolong the batch. With
        // 3 frames waiting, `more` runs 3, 2, 1, 0 and four frames are handled, the first
        // included.
        for (std::size_t more = queue->Size();; --more) {
            if (frame && frame->flag == FrameFlag::filled && takes(*frame)) {
                particles.insert(particles.end(), frame->particles.begin(), frame->particles.end());
                // Set even when the accepted frame holds no particles, so the view is then called
                // with an empty list.
                taken = true;
            }
            frame.reset();
            if (more == 0) {
                break;
            }
            frame = co_await queue->AsyncPop();
        }
        if (const std::uint64_t dropped = queue->TakeDropped(); dropped > 0) {
            spdlog::warn("{}: {} frames were not shown: the view fell behind the camera", component, dropped);
        }
        if (!taken) {
            continue;
        }
        try {
            take(particles);
        } catch (const std::exception& e) {
            // The failed batch is given up and the loop goes on with the next frame.
            spdlog::error("{}: the particles of a frame were not shown - {}", component, e.what());
        }
    }
}

CameraPatchListPanel::CameraPatchListPanel(wxWindow* parent, std::shared_ptr<CameraSink> sink_)
    : PatchListPanel(parent, kMaxParticles), sink(std::move(sink_))
{
    Start(AsyncRoutine(), TaskGroup::DefaultHandler);
}

bool FeedSwitch::Takes(const Frame& frame) const
{
    return on && frame.host_time >= since;
}

void FeedSwitch::Set(bool value)
{
    if (value && !on) {
        // Moves only on a change from off to on; switching on twice keeps the first time. Frames
        // stamped before it, such as those still queued from the time the switch was off, are
        // refused by Takes.
        since = Frame::Clock::now();
    }
    on = value;
}

CameraPatchListPanel::~CameraPatchListPanel()
{
    Stop();
    sink.reset();
}

asio::awaitable<void> CameraPatchListPanel::AsyncRoutine()
{
    co_await AsyncFeedFilledFrames(sink, "CameraPatchListPanel", [this](const Frame& f) { return Takes(f); },
                                   [this](const ParticleList& particles) { AddParticles(particles, true); });
}

} // namespace kz::ui
