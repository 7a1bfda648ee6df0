#pragma once

// The auto-focus window: its procedures home the axes "x" and "y", fill the flow channel with the pump,
// sweep the focusing axis "y" for the sharpest camera image, build and install the background image and
// drain the channel again. "Full" homes and sweeps coarse then fine; "Quick" sweeps fine around position 0.
// A remote client runs the full focus through StartRemoteFocus and then StartDraining.
//
// UI thread only: the handlers and the window's coroutines run on the UI executor, in the window's own task
// group. Motions that a procedure must not cancel with itself (pump jogs, homings, focus steps) are tasks
// of their own; closing the window stops all three axes.

#include "kz/task_group.h"
#include "kz/ui/focus_score.h"

#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <wx/frame.h>

class wxButton;
class wxStaticText;

namespace kz {
class AsyncCondition;
class CameraSink;
class Frame;
class Stage;
} // namespace kz

namespace kz::ui {

// The end of a remote focus, owned by the caller and not tied to the window: completes once the focus task
// has ended, normally, by a failure or cancelled because the window closed.
class FocusCompletion {
public:
    // Takes the worker pool's executor: the event loop must be running.
    FocusCompletion();
    ~FocusCompletion();
    FocusCompletion(const FocusCompletion&) = delete;
    FocusCompletion& operator=(const FocusCompletion&) = delete;

    // Completes when the task has ended and rethrows what ended it.
    asio::awaitable<void> AsyncWait();
    bool done() const;
    std::exception_ptr error() const;
    // Once, by the task's completion handler.
    void Finish(std::exception_ptr error);

private:
    std::unique_ptr<AsyncCondition> condition_;
    bool done_ = false;            // under the condition's lock
    std::exception_ptr error_;     // under the condition's lock
};

class AutoFocusDialog : public wxFrame, public TaskGroup {
public:
    // Takes the stages "x", "y", "pump" and the camera sink "main" from the device registry and reads the
    // configuration; a value of the wrong type raises the store's type error and no window is made. Builds
    // no controls.
    explicit AutoFocusDialog(wxWindow* parent);
    // Cancels the procedure and a remote focus, stops, awaits and disables the three axes (each bounded by
    // the stage's stop grace), stops the task group and saves the user layer of the configuration.
    ~AutoFocusDialog() override;

    // Builds the controls and binds the buttons. Once, right after the constructor.
    void Init();

    // The procedures behind "Full" and "Quick".
    asio::awaitable<void> AsyncOnFull(wxStaticText* text);
    asio::awaitable<void> AsyncOnQuick(wxStaticText* text);
    // Homing, fill checks, the coarse and the fine sweep and the background, without draining. The error
    // flag is cleared first and set when a homing timed out or left "x" or "y" not ready.
    asio::awaitable<void> AsyncFullFocus(wxStaticText* text);
    // Homes "x" and "y" side by side, each within 10 s.
    asio::awaitable<void> AsyncGoToInitPos(wxStaticText* text);
    // Drains the channel as a task of the window, then closes the window; a drain that fails or is
    // cancelled leaves it open. Returns at once.
    void StartDraining();
    // Stops each axis, waits for it and disables it; one axis's failure is logged and the others go on.
    asio::awaitable<void> AsyncReleaseStages();

    // The focus sweep of "y": see the sweep's parameters in the source.
    asio::awaitable<void> AsyncFindFocus(wxStaticText* text, bool coarse, double step_factor, double count_factor,
                                         bool roi_preview, bool update_home_offset, bool save_images,
                                         bool write_table, double* best_position, bool centred, double centre);
    // Enables "y" and sets its speed and relative distance without starting it.
    asio::awaitable<void> AsyncPrepareFocusStep(double speed, double distance);
    // One relative move of "y" by the distance set before, awaited within 100 s.
    asio::awaitable<void> AsyncFocusStep();
    // Disables "y".
    asio::awaitable<void> AsyncReleaseFocus();

    // The channel procedures with the pump: pump until the channel reads filled; pump until it no longer
    // does (at most 30 s) and 3 s more; build the background from 31 frames, install it, store it as
    // "blank.bmp" and mark it made.
    asio::awaitable<void> AsyncCheckFilled(wxStaticText* text);
    asio::awaitable<void> AsyncDrain(wxStaticText* text);
    asio::awaitable<void> AsyncMakeBlank(wxStaticText* text);

    // For the remote bridge: starts AsyncFullFocus on the status text as a task of the window, whose end
    // reaches the completion; closing the window cancels it. After a normal end the task starts the drain
    // (StartDraining) and then fails with a timeout when a homing had failed. Returns at once.
    void StartRemoteFocus(std::shared_ptr<FocusCompletion> completion);
    // A procedure of "Full" or "Quick", or a remote focus or its drain, is running.
    bool IsRunning() const;
    bool error() const { return error_; }
    wxStaticText* status_text() const { return status_; }

    // Where the procedures take their frames from: the camera sink's next frame unless replaced (tests).
    using FrameSource = std::function<asio::awaitable<std::shared_ptr<Frame>>()>;
    void SetFrameSource(FrameSource source) { frame_source_ = std::move(source); }

    // The configuration as read.
    double move_speed() const { return move_speed_; }
    double flow_rate() const { return flow_rate_; }
    int focus_numofstep() const { return focus_numofstep_; }
    double focus_step() const { return focus_step_; }
    double focus_offset() const { return focus_offset_; }
    const FocusRoiConfig& roi() const { return roi_; }

private:
    void OnFull(wxCommandEvent& event);
    void OnQuick(wxCommandEvent& event);
    // Starts the button's procedure unless one runs already.
    void StartProcedure(const char* button, asio::awaitable<void> procedure);
    void OnCancel(wxCommandEvent& event);
    void EnableButtons();

    // The next frame of the frame source (null: none).
    asio::awaitable<std::shared_ptr<Frame>> AsyncWaitForFrame();
    // A frame exposed after the axis came to rest (null: none); see the definition.
    asio::awaitable<std::shared_ptr<Frame>> AsyncFrameAtRest();
    // The next frame of the frame source; none shows "No frame available." and raises camera_error.
    asio::awaitable<std::shared_ptr<Frame>> AsyncNextFrame(wxStaticText* text);
    // Starts the pump's jog at the speed as a task of its own.
    void StartPumpJog(double speed);
    asio::awaitable<void> AsyncDrainAndClose();
    // The remote focus: AsyncFullFocus, then the drain.
    asio::awaitable<void> AsyncRemoteFocus();
    // Starts a relative move of "y" as a task of the window and waits for it to end.
    asio::awaitable<void> AsyncMoveFocusTask(double distance);

    std::shared_ptr<Stage> x_;
    std::shared_ptr<Stage> y_;
    std::shared_ptr<Stage> pump_;
    std::shared_ptr<CameraSink> sink_;
    TaskGroup::Handle task_;
    double move_speed_ = 10.0;
    double flow_rate_ = 1.0;
    int focus_numofstep_ = 60;
    double focus_step_ = 0.005;
    double focus_offset_ = 0.0;
    FocusRoiConfig roi_;
    int pump_direction_ = -1;
    bool error_ = false;
    wxStaticText* status_ = nullptr;
    wxButton* full_ = nullptr;
    wxButton* quick_ = nullptr;
    wxButton* cancel_ = nullptr;
    // The remote focus, when one runs.
    TaskGroup::Handle remote_;
    // The drain that closes the window, when one runs.
    TaskGroup::Handle drain_;
    FrameSource frame_source_;
};

} // namespace kz::ui
