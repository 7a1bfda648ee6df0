#pragma once

// The cleaning window: runs the pump "pump" at minus the clean speed for the clean seconds, counting the
// seconds in a status line, and then stops it. The operator starts a run with "Start" and ends it early
// with "Cancel"; the window stays open and offers "Clean again?". A remote client starts a run with
// OnStart and ends it with OnStop: such a run cannot be cancelled with "Cancel", a remote stop lets the
// current second end and then keeps the pump running until the camera sink "main" delivers an empty
// frame ("Draining..."), and the window closes itself when the run ends.
//
// One run at a time: a second start while a run goes (or while the ending run stops the pump) is ignored
// ("Start") or refused (OnStart raises). Closing the window ends the run, stops the pump and disables its
// axis. UI thread only; the run and the pump's jog are tasks of the window's own task group.

#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <memory>
#include <wx/frame.h>

class wxButton;
class wxStaticText;

namespace kz {
class Stage;
}

namespace kz::ui {

class CleanDialog : public wxFrame {
public:
    // Takes the pump from the registry and reads "/device/clean/clean_speed" (default 1.0) and
    // "/device/clean/clean_seconds" (default 60); builds no controls. A value of the wrong type raises the
    // configuration store's type error. Without a pump the window opens, and a run fails.
    explicit CleanDialog(wxWindow* parent);
    // Ends the run (cancelled), stops the pump and disables its axis, blocking until it stands or the
    // stage gives up on it.
    ~CleanDialog() override;

    // Builds the controls and binds the two buttons. Once, right after the constructor.
    void Initialize();

    // The remote start: runs on the remote road ("Cancel" disabled, the window closes when the run ends).
    // Raises not_ready (203) "cleaning already running" while a run goes or is ending, and while the
    // window is closing.
    void OnStart();
    // The remote stop: a remote run drains after its current second; a local run is cancelled; with no
    // run the window closes. Does nothing while a run is ending or the window is closing.
    void OnStop();

    // One run, its status shown in the text; the start button is disabled while it goes. However it ends,
    // its closing step stops the pump and then offers "Clean again?" or, on the remote road, closes the
    // window.
    asio::awaitable<void> AsyncRun(wxStaticText* status, wxButton* start);

    // A run goes or is ending (its pump being stopped).
    bool running() const { return !task_.expired() || finishing_; }
    bool remote_started() const { return remote_started_; }
    bool stop_requested() const { return stop_requested_; }
    double clean_speed() const { return clean_speed_; }
    int clean_seconds() const { return clean_seconds_; }

private:
    void OnStartClick(wxCommandEvent& event);
    void OnCancelClick(wxCommandEvent& event);
    // Waits for frames of the sink "main" delivered from now on until one shows the channel empty.
    asio::awaitable<void> AsyncDrain(wxStaticText* status);
    // The closing step of a run. Never raises.
    void Finish(wxStaticText* status, wxButton* start);
    // Stops the pump, waits until it stands and disables its axis. The stage's stop grace bounds the wait.
    asio::awaitable<void> AsyncStopPump();
    // Runs AsyncStopPump to its end, blocking the UI thread (UI handlers go on); a failure is logged.
    void StopPump();
    // Destroys the window, once.
    void DestroyOnce();

    std::shared_ptr<Stage> pump_;
    double clean_speed_;
    int clean_seconds_;
    TaskGroup::Handle task_;
    TaskGroup tasks_;
    bool stop_requested_ = false;
    wxButton* cancel_ = nullptr;
    wxStaticText* status_ = nullptr;
    wxButton* start_ = nullptr;
    bool remote_started_ = false;
    // The ending run stops the pump.
    bool finishing_ = false;
    // Destroy was called, or the destructor runs.
    bool closing_ = false;
    // The pump's jog of the current run.
    TaskGroup::Handle jog_;
};

} // namespace kz::ui
