#pragma once

// The live chart of the running measurement: the area-equivalent diameters of the particles of every
// filled frame of a camera sink, added a frame at a time while enabled. The owner calls Init with the
// cumulative kind. The chart is redrawn at most once per redraw interval (kRedrawInterval unless set):
// diameters that come sooner wait for the next redraw, which follows the interval without further frames.
// UI thread only.

#include "kz/task_group.h"
#include "kz/ui/camera_patch_list_panel.h"
#include "kz/ui/graph_panel.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace kz {
class CameraSink;
}

namespace kz::ui {

class PatchGraphPanel : public GraphPanel, public TaskGroup {
public:
    // Starts the feed on the sink, disabled.
    PatchGraphPanel(wxWindow* parent, std::shared_ptr<CameraSink> sink);
    // Stops the feed before anything else goes.
    ~PatchGraphPanel() override;

    // From the next frame on: whether the particles of filled frames are added (values held stay).
    void SetEnabled(bool on) { enabled.Set(on); }
    bool IsEnabled() const { return enabled.on; }
    // Clears the chart and the diameters still waiting for their redraw.
    void Clear();
    // The diameters taken and not yet charted (waiting for the next redraw).
    std::size_t GetWaitingCount() const { return pending.size(); }
    // From the next frame on.
    void SetRedrawInterval(std::chrono::milliseconds interval) { redrawInterval = interval; }

    asio::awaitable<void> AsyncRoutine();

    static constexpr std::chrono::milliseconds kRedrawInterval{100};

private:
    using Clock = std::chrono::steady_clock;

    void Take(const ParticleList& particles);
    // Adds the waiting diameters and redraws once.
    void Flush();
    asio::awaitable<void> AsyncFlushAt(Clock::time_point when);

    std::shared_ptr<CameraSink> sink;
    FeedSwitch enabled;
    std::vector<double> pending;
    std::chrono::milliseconds redrawInterval = kRedrawInterval;
    Clock::time_point lastDraw{};
    bool flushScheduled = false;
};

} // namespace kz::ui
