#pragma once

// The hand control of the pump in the device-control window: a flow rate in uL/min typed into a text
// field, two arrow buttons that run the pump at the matching speed one way or the other, and "Stop". The
// flow rate becomes a speed through the pump calibration ("/device/stages/pump/cal"). The panel also has
// press-and-hold operations (a short press moves by a fixed distance, a longer hold jogs until release),
// which no control of its own is bound to. Closing the panel stops the pump and disables its axis.
// UI thread only; the pump work runs in the panel's own task group.

#include "kz/task_group.h"

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <wx/panel.h>

class wxButton;
class wxTextCtrl;

namespace kz {
class Stage;
}

namespace kz::ui {

class StagePanel : public wxPanel {
public:
    // Looks the stage up by name and reads the pump settings; builds no controls.
    StagePanel(wxWindow* parent, const std::string& stage_name);
    // Stops the tasks, then the pump (blocking, bounded), and disables its axis.
    ~StagePanel() override;

    // Builds the controls and binds their clicks. Once, right after the constructor.
    void Init();
    // An arrow click: the text's flow rate as a speed in the direction (+1 or -1). A ready pump jogs at it
    // until stopped; one that is not ready only gets the speed written. A text that is no finite number,
    // a calibration that is not positive, or a speed the pump cannot take starts nothing and is logged.
    void OnButtonClick(wxButton* button, wxTextCtrl* text, double direction);
    // A press on the window: after the hold time a jog, or at an earlier release a relative move.
    // Ignored while any window holds the mouse capture.
    void OnButtonDown(wxWindow* window, double direction);
    // The release of the pressed window, or the loss of its mouse capture.
    void OnButtonUp();

private:
    void OnHoldTimer(const std::error_code& error, double direction);

    std::string stage_name_;
    std::shared_ptr<Stage> stage_;
    double jog_speed_;
    double move_speed_;
    double move_dist_;
    double cal_;
    wxWindow* pressed_ = nullptr;
    bool jogging_ = false;
    std::chrono::nanoseconds hold_time_ = std::chrono::milliseconds(400);
    asio::steady_timer hold_timer_;
    // Held weakly by the hold timer's handlers; dropped when destruction begins, so that a press cancelled
    // by the destructor moves nothing.
    std::shared_ptr<StagePanel*> alive_;
    TaskGroup tasks_;
};

} // namespace kz::ui
