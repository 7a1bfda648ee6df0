#pragma once

// The live feeds of the particle views: a coroutine that awaits every processed frame of a camera sink and
// hands the particles of each frame of a filled channel to a view while the view is switched on; and the
// live patch list, which keeps the newest 1000 particles of the running measurement. UI thread only.

#include "kz/task_group.h"
#include "kz/ui/patch_list_panel.h"

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

namespace kz {
class CameraSink;
struct Particle;
} // namespace kz

namespace kz::ui {

using ParticleList = std::vector<std::shared_ptr<Particle>>;

// Never returns normally. Awaits the sink's next frame over and over; while no frame has been built yet it
// waits 50 ms before asking again, so the UI thread keeps running. Each frame flagged filled is handed to
// take (in the frame's order, with its whole particle list, empty or not) when on() holds at its arrival.
// An exception from take is logged under the component's name and the feed goes on with the next frame.
asio::awaitable<void> AsyncFeedFilledFrames(std::shared_ptr<CameraSink> sink, const char* component,
                                            std::function<bool()> on, std::function<void(const ParticleList&)> take);

class CameraPatchListPanel : public PatchListPanel, public TaskGroup {
public:
    static constexpr std::size_t kMaxParticles = 1000;

    // Starts the feed on the sink, not collecting.
    CameraPatchListPanel(wxWindow* parent, std::shared_ptr<CameraSink> sink);
    // Stops the feed before anything else goes.
    ~CameraPatchListPanel() override;

    // From the next frame on: whether the particles of filled frames are added (particles held stay).
    void SetCollecting(bool on) { collecting = on; }
    bool IsCollecting() const { return collecting; }

    asio::awaitable<void> AsyncRoutine();

private:
    std::shared_ptr<CameraSink> sink;
    bool collecting = false;
};

} // namespace kz::ui
