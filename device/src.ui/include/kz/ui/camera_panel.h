#pragma once

// The live camera view: every processed frame of a camera sink, at most one per 50 ms, with the frame
// rate, temperature, fill state and band scores at the top left and two free texts at the top right.

#include "kz/task_group.h"
#include "kz/ui/image_panel.h"

#include <array>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <wx/gdicmn.h>
#include <wx/string.h>

namespace kz {
class CameraSink;
struct Frame;
} // namespace kz

namespace kz::ui {

class CameraPanel;

// The overlay handed to the image panel with each frame: the frame rate and temperature read when the frame
// was shown, the frame (its flag and band scores are read at each paint), and the panel (its corner texts).
struct CameraOverlay {
    struct Label {
        wxString text;
        wxRect rect;
        int alignment;
    };

    double fps;
    double celsius;
    std::shared_ptr<Frame> frame;
    const CameraPanel* panel;

    // The seven labels over a drawing area of that width.
    std::array<Label, 7> Labels(int width) const;
    void operator()(wxDC& dc) const;
};

class CameraPanel : public ImagePanel, public TaskGroup {
public:
    // Starts the live loop on the sink.
    CameraPanel(wxWindow* parent, std::shared_ptr<CameraSink> sink);
    // Stops the live loop before anything else goes.
    ~CameraPanel() override;

    // The live loop; never returns normally.
    asio::awaitable<void> AsyncRoutine();
    // Shown from the next paint on, right-aligned at the top-right corner, one under the other.
    void SetCornerText(std::string upper, std::string lower);

    const std::string& upper_text() const { return upper_; }
    const std::string& lower_text() const { return lower_; }

private:
    std::shared_ptr<CameraSink> sink_;
    std::string upper_;
    std::string lower_;
};

} // namespace kz::ui
