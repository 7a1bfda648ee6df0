#pragma once

// The live chart of the running measurement: the area-equivalent diameters of the particles of every
// filled frame of a camera sink, added a frame at a time while enabled. The owner calls Init with the
// cumulative kind. UI thread only.

#include "kz/task_group.h"
#include "kz/ui/camera_patch_list_panel.h"
#include "kz/ui/graph_panel.h"

#include <asio/awaitable.hpp>
#include <memory>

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

    asio::awaitable<void> AsyncRoutine();

private:
    std::shared_ptr<CameraSink> sink;
    FeedSwitch enabled;
};

} // namespace kz::ui
