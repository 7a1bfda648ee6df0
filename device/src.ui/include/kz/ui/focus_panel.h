#pragma once

// The hand control of the two focus stages "x" and "y" in the device-control window: a live readout of
// both positions, a cross of arrow buttons (a short press moves the stage by a fixed distance, holding it
// jogs the stage until the release), a stop button, "Home" for both stages, an opener of the pump's
// flow-rate calibration window and "Make Blank", which runs the pump while it builds a new background
// image from the camera sink "main".
//
// UI thread only. The panel's own task group (its base) holds only the pump jogs of the make-blank runs;
// every task the handlers start lives in the member task group. A stage, the pump or the sink that the
// registry does not have leaves the controls that need it disabled (logged).

#include "kz/pub.h"
#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <system_error>
#include <wx/panel.h>

class wxStaticText;

namespace kz {
class CameraSink;
class Stage;
} // namespace kz

namespace kz::ui {

class FocusPanel : public wxPanel, public TaskGroup {
public:
    // Takes x, y, the sink "main" and the pump from the registry and reads the settings of stage "x", which
    // serve y too; builds no controls.
    explicit FocusPanel(wxWindow* parent);
    // Stops the handler tasks (make-blank runs stop the pump they started), then stops both stages and
    // disables their axes (blocking, bounded, failures logged); a press pending now moves nothing.
    ~FocusPanel() override;

    // Builds the controls, subscribes the readout to both stages and starts a first wait on x, which
    // fills the readout. Once, right after the constructor.
    void Init();

    // A press on an arrow of x or y in the direction (+1 or -1): after the hold time a jog, or at an
    // earlier release one relative move. Ignored while any window holds the mouse capture.
    void OnXButtonDown(wxWindow* window, double direction);
    void OnYButtonDown(wxWindow* window, double direction);
    // The release of an arrow, or the loss of its mouse capture: ends the press; after a jog (until the
    // next press) stops both stages.
    void OnButtonUp();

    // The make-blank run: pumps until the channel is seen filled, builds the blank from 31 frames at a slow
    // pump speed, hands it to the sink and writes "blank.bmp" into the temporary folder, then pumps until
    // the channel is no longer filled (at most the drain limit) and stops the pump. A run that is cancelled
    // or fails after it started the pump stops the pump before it ends.
    asio::awaitable<void> AsyncRun();

    // How long the last phase of a run pumps a channel that stays filled (30 s unless set).
    void SetDrainLimit(std::chrono::nanoseconds limit) { drain_limit_ = limit; }

private:
    using StageToken = Pub<Stage>::Token;

    void OnButtonDown(wxWindow* window, double direction, const std::shared_ptr<Stage>& stage);
    void OnHoldTimer(const std::error_code& error, double direction, const std::shared_ptr<Stage>& stage);
    void UpdatePosition(wxStaticText* readout);
    void Home();
    void StopBoth();
    void OpenCalFlowRate();
    // One pump jog of a run, started in the base task group and never awaited.
    void StartPumpJog(double speed);
    asio::awaitable<void> AsyncRunSteps(bool& pump_started);

    std::shared_ptr<Stage> x_;
    std::shared_ptr<Stage> y_;
    StageToken token_x_;
    StageToken token_y_;
    std::shared_ptr<CameraSink> sink_;
    std::shared_ptr<Stage> pump_;
    double home_speed_;
    double jog_speed_;
    double move_speed_;
    double move_dist_;
    wxWindow* pressed_ = nullptr;
    double direction_ = 0.0;
    std::chrono::nanoseconds hold_time_ = std::chrono::milliseconds(200);
    asio::steady_timer hold_timer_;
    bool jogging_ = false;
    std::chrono::nanoseconds drain_limit_ = std::chrono::seconds(30);
    // Held weakly by the hold timer's handlers; dropped when destruction begins, so that a press cancelled
    // by the destructor moves nothing.
    std::shared_ptr<FocusPanel*> alive_;
    TaskGroup handler_tasks_;
};

} // namespace kz::ui
