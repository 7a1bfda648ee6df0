#include "kz/ui/cal_flow_rate_frame.h"

#include "kz/async.h"
#include "kz/camera.h"
#include "kz/camera_sink.h"
#include "kz/devices.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/styled_layout.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <string>
#include <wx/animate.h>
#include <wx/button.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCalKey = "/device/stages/pump/cal";

wxString Utf8(const std::string& text)
{
    return wxString::FromUTF8(text.data(), text.size());
}


// A number of the configuration, or the default when the value there is not a number (logged).
double ReadNumber(double def, const char* key)
{
    try {
        return Res::GetOr<double>(def, key);
    } catch (const std::exception& e) {
        spdlog::error("CalFlowRateFrame: {} is not a number, using {} - {}", key, def, e.what());
        return def;
    }
}

// Stops the pump and waits until it stands, then disables its axis. The stage bounds the wait: an axis still
// busy its stop grace after the stop raises a timeout.
asio::awaitable<void> AsyncStopPump(std::shared_ptr<Stage> pump)
{
    if (!pump) {
        co_return;
    }
    pump->Stop();
    co_await pump->AsyncWaitStopped(Stage::kLongWait);
    co_await pump->AsyncEnable(false);
}

void LogStopFailure(const std::exception_ptr& error)
{
    if (error) {
        spdlog::error("CalFlowRateFrame: stopping the pump failed: {}", ErrorText(error));
    }
}

// Runs a button handler's work; what it raises is logged, never left to the toolkit.
template <typename F>
void Guarded(const char* what, F&& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        spdlog::error("CalFlowRateFrame: {} failed: {}", what, e.what());
    } catch (...) {
        spdlog::error("CalFlowRateFrame: {} failed: unknown exception", what);
    }
}

} // namespace

CalFlowRateFrame::CalFlowRateFrame(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Cal Flow Rate", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame")
{
    // Without a device the window still opens; a run then waits for frames or drives nothing.
    Guarded("taking the pump", [&] { pump_ = Devices::GetStage("pump"); });
    Guarded("taking the camera", [&] { camera_ = Devices::GetCamera("main"); });
    Guarded("taking the camera sink", [&] { sink_ = Devices::GetCameraSink("main"); });
    prime_speed_ = -ReadNumber(10.0, "/device/stages/pump/init_speed");
    cal_ = ReadNumber(10.0, kCalKey);
}

CalFlowRateFrame::~CalFlowRateFrame()
{
    Res::SaveConfig();
    tasks_.Stop();
    LogStopFailure(EventLoop::Run(AsyncStopPump(pump_)));
    if (std::exception_ptr error = tasks_.Join()) {
        spdlog::error("CalFlowRateFrame: waiting for the tasks failed: {}", ErrorText(error));
    }
    try {
        Res::LoadConfig();
    } catch (const std::exception& e) {
        spdlog::error("CalFlowRateFrame: reloading the configuration failed: {}", e.what());
    }
    // A calibration that did not reach the user file is gone with the reload.
    if (stored_) {
        double kept = 0.0;
        try {
            kept = Res::GetOr<double>(0.0, kCalKey);
        } catch (const std::exception&) {
        }
        if (kept != cal_) {
            spdlog::warn("CalFlowRateFrame: the configuration was not saved; the reload drops {} = {}", kCalKey,
                         cal_);
        }
    }
}

void CalFlowRateFrame::Init()
{
    SetBackgroundColour(*wxWHITE);
    auto* box = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());

    auto* animation = AddStyled(box,
                                new wxAnimationCtrl(this, wxID_ANY, wxNullAnimation, wxDefaultPosition,
                                                    wxSize(94, 94), 0x200000, "animationctrl"),
                                StyleSpec{"#image_large", {".non_prop"}});
    {
        // A file that does not load leaves the control empty; the toolkit reports nothing of its own.
        wxLogNull quiet;
        const std::string file = Res::GetIcon("loading1").string();
        wxAnimation loading;
        if (loading.LoadFile(Utf8(file), wxANIMATION_TYPE_GIF) && loading.IsOk()) {
            animation->SetAnimation(loading);
            animation->Play();
        } else {
            spdlog::info("CalFlowRateFrame: no animation from {}", file);
        }
    }

    auto* text = AddStyled(box, new wxStaticText(this, wxID_ANY, "test", wxDefaultPosition, wxDefaultSize, 0, "staticText"),
                           BaseStyleSelectors());
    text->SetLabelText(Utf8(fmt::format("now: {:.2f} \u03BCL/min\nAre you ready?\nLoad Water 100\u03BCL", cal_)));

    auto* buttons = AddStyledSizer(box, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    start_ = AddStyled(buttons,
                       new wxButton(this, wxID_ANY, "Start", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                    "button"),
                       BaseStyleSelectors());
    auto* cancel = AddStyled(buttons,
                             new wxButton(this, wxID_ANY, "Cancel", wxDefaultPosition, wxDefaultSize, 0,
                                          wxDefaultValidator, "button"),
                             BaseStyleSelectors());
    start_->Enable();

    start_->Bind(wxEVT_BUTTON, [this, text](wxCommandEvent&) { OnStart(text); });
    cancel->Bind(wxEVT_BUTTON, &CalFlowRateFrame::OnCancel, this);
}

void CalFlowRateFrame::OnStart(wxStaticText* text)
{
    Guarded("Start", [&] {
        // A click queued while a run goes starts nothing.
        if (!running()) {
            run_ = tasks_.Start(AsyncRun(text, start_), TaskGroup::DefaultHandler);
        }
    });
}

void CalFlowRateFrame::OnCancel(wxCommandEvent&)
{
    Guarded("Cancel", [&] {
        if (running()) {
            tasks_.Cancel(run_);
        } else {
            Destroy();
        }
    });
}

asio::awaitable<void> CalFlowRateFrame::AsyncRun(wxStaticText* text, wxButton* start)
{
    start->Disable();
    TaskGroup::Handle jog;
    if (pump_) {
        jog = tasks_.Start(pump_->AsyncJog(prime_speed_, true), TaskGroup::DefaultHandler);
    } else {
        spdlog::error("CalFlowRateFrame: no pump to prime");
    }
    text->SetLabelText("Prime...");

    std::exception_ptr error;
    try {
        for (;;) {
            std::shared_ptr<Frame> frame;
            if (sink_) {
                frame = co_await sink_->AsyncWaitForNextFrame();
            }
            // None while the sink has built no frame: wait a little rather than spin.
            if (!frame) {
                co_await AsyncSleep(50ms);
                continue;
            }
            const Clock::time_point now = clock_();
            if (frame->flag == FrameFlag::filled) {
                if (!measuring_) {
                    start_time_ = now;
                    measuring_ = true;
                    text->SetLabelText("Measuring...");
                }
                last_filled_time_ = now;
            } else if (frame->flag == FrameFlag::empty && measuring_) {
                measuring_ = false;
                Finish(text);
                break;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }

    // The clean-up runs to its end even when the run was cancelled, and a second cancellation cannot cut
    // the pump's stop short.
    measuring_ = false;
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    std::exception_ptr stop_error;
    try {
        co_await AsyncStopPump(pump_);
    } catch (...) {
        stop_error = std::current_exception();
    }
    LogStopFailure(stop_error);
    // The jog's own wait sees the stop only at its next poll and then disables the axis: the next run
    // must not start before that, or its start meets a disabled axis.
    tasks_.Cancel(jog);
    co_await tasks_.AsyncWait(jog);
    start->Enable();
    run_.reset();
    if (error) {
        std::rethrow_exception(error);
    }
}

void CalFlowRateFrame::Finish(wxStaticText* text)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(last_filled_time_ - start_time_).count();
    const double seconds = static_cast<double>(ms) / 1000.0;
    const double flow = 100.0 / seconds * 60.0;
    text->SetLabelText(Utf8(fmt::format("Flow Rate: {:.2f} \u03BCL/min\nTime: {:.2f} sec", flow, seconds)));
    // Only a real flow becomes the calibration: a zero or negative one would stop or reverse the pump.
    if (!std::isfinite(flow) || flow <= 0.0) {
        spdlog::warn("CalFlowRateFrame: a passage of {} ms gives no flow rate; the calibration stays {}", ms, cal_);
        return;
    }
    cal_ = flow;
    Res::Set(cal_, kCalKey);
    stored_ = true;
}

} // namespace kz::ui
