#pragma once

// The pump's flow-rate calibration: the operator loads 100 uL of water and presses "Start"; the pump primes
// at its init speed while the fill state of the processed frames of the camera sink "main" tells when the
// liquid is in view. The time from the first to the last filled frame before the channel shows empty again
// is the passage of the 100 uL, and the flow rate it gives (uL/min) becomes "/device/stages/pump/cal",
// saved when the window goes.

#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <wx/frame.h>

class wxButton;
class wxStaticText;

namespace kz {
class Camera;
class CameraSink;
class Stage;
} // namespace kz

namespace kz::ui {

class CalFlowRateFrame : public wxFrame {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFunction = std::function<Clock::time_point()>;

    // Takes the pump, the camera "main" and its sink from the registry and reads the prime speed and the
    // calibration; builds no controls.
    explicit CalFlowRateFrame(wxWindow* parent);
    // Saves the configuration, stops the run and the pump, then reloads the configuration.
    ~CalFlowRateFrame() override;

    // Builds the controls and binds the buttons. Once, right after the constructor.
    void Init();

    // One calibration run: primes the pump, times the filled frames and stores the result. However it ends,
    // the pump is stopped and Start enabled again before it returns.
    asio::awaitable<void> AsyncRun(wxStaticText* text, wxButton* start);

    // The time of each frame the run takes; the steady clock unless replaced.
    void SetClock(ClockFunction clock) { clock_ = std::move(clock); }

    double prime_speed() const { return prime_speed_; }
    double cal() const { return cal_; }
    bool measuring() const { return measuring_; }
    // A run is going (until its clean-up has finished).
    bool running() const { return !run_.expired(); }

private:
    void OnStart(wxStaticText* text);
    void OnCancel(wxCommandEvent& event);
    // Stores the result of a passage from the first to the last filled frame and shows it.
    void Finish(wxStaticText* text);

    std::shared_ptr<Stage> pump_;
    std::shared_ptr<Camera> camera_;
    std::shared_ptr<CameraSink> sink_;
    TaskGroup::Handle run_;
    TaskGroup tasks_;
    double prime_speed_ = -10.0;
    double cal_ = 10.0;
    bool measuring_ = false;
    Clock::time_point start_time_{};
    Clock::time_point last_filled_time_{};
    wxButton* start_ = nullptr;
    ClockFunction clock_ = [] { return Clock::now(); };
    // The calibration this window wrote into the configuration, if any.
    bool stored_ = false;
};

} // namespace kz::ui
