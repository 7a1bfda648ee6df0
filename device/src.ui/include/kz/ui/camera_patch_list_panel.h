#pragma once

// The live feeds of the particle views: a coroutine that awaits every processed frame of a camera sink and
// hands the particles of each frame of a filled channel to a view while the view is switched on; and the
// live patch list, which keeps the newest 1000 particles of the running measurement. UI thread only.

#include "kz/task_group.h"
#include "kz/ui/patch_list_panel.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kz {
class CameraSink;
struct Frame;
struct Particle;
} // namespace kz

namespace kz::ui {

using ParticleList = std::vector<std::shared_ptr<Particle>>;

// The frames a feed holds for its view at most; beyond that the oldest go (counted and logged).
inline constexpr std::uint64_t kFeedQueueFrames = 100;

// Never returns normally. Takes every frame the sink delivers, in order, through a queue of its own
// subscribed to the sink, so a frame that comes while the view is busy waits for it instead of being lost.
// The particles of each frame flagged filled for which takes holds (in the frame's order, with its whole
// particle list) go to take: one call for each frame, or one for all frames that queued up meanwhile (empty
// lists included, none when no frame qualified). An exception from take is logged under the component's
// name and the feed goes on with the next frame.
asio::awaitable<void> AsyncFeedFilledFrames(std::shared_ptr<CameraSink> sink, const char* component,
                                            std::function<bool(const Frame&)> takes,
                                            std::function<void(const ParticleList&)> take);

// A view's switch for its feed: switched on, it takes the frames grabbed from that moment on.
struct FeedSwitch {
    bool on = false;
    std::chrono::steady_clock::time_point since{};

    void Set(bool value);
    bool Takes(const Frame& frame) const;
};

class CameraPatchListPanel : public PatchListPanel, public TaskGroup {
public:
    static constexpr std::size_t kMaxParticles = 1000;

    // Starts the feed on the sink, not collecting.
    CameraPatchListPanel(wxWindow* parent, std::shared_ptr<CameraSink> sink);
    // Stops the feed before anything else goes.
    ~CameraPatchListPanel() override;

    // From the next frame on: whether the particles of filled frames are added (particles held stay).
    void SetCollecting(bool on) { collecting.Set(on); }
    bool IsCollecting() const { return collecting.on; }

    asio::awaitable<void> AsyncRoutine();

private:
    bool Takes(const Frame& frame) const { return collecting.Takes(frame); }

    std::shared_ptr<CameraSink> sink;
    FeedSwitch collecting;
};

} // namespace kz::ui
