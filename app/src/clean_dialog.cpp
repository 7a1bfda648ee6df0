#include "kz/ui/clean_dialog.h"

#include "kz/async.h"
#include "kz/async_queue.h"
#include "kz/camera_sink.h"
#include "kz/devices.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/styled_layout.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <spdlog/spdlog.h>
#include <string>
#include <utility>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

namespace kz::ui {
namespace {

using FrameQueue = AsyncQueue<std::shared_ptr<Frame>>;

constexpr const char* kName = "CleanDialog";
constexpr const char* kPumpName = "pump";
constexpr const char* kSinkName = "main";
constexpr const char* kAlreadyRunning = "cleaning already running";

// Runs its action when the scope is left by any way: return, exception, or the destruction of the
// coroutine frame that holds it.
class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> action_;
};

std::shared_ptr<Stage> FindPump()
{
    try {
        std::shared_ptr<Stage> pump = Devices::GetStage(kPumpName);
        if (!pump) {
            spdlog::error("{}: no stage '{}'; a run will fail", kName, kPumpName);
        }
        return pump;
    } catch (const std::exception& e) {
        spdlog::error("{}: stage '{}' is not available; a run will fail - {}", kName, kPumpName, e.what());
        return nullptr;
    }
}

// The icon as a PNG; an empty bitmap, logged, when it does not load. The toolkit reports nothing of its own.
wxBitmap LoadPicture(const std::string& icon)
{
    const std::string file = Res::GetIcon(icon).string();
    wxImage image;
    {
        wxLogNull quiet;
        if (image.LoadFile(wxString::FromUTF8(file), wxBITMAP_TYPE_PNG) && image.IsOk()) {
            return wxBitmap(image);
        }
    }
    spdlog::warn("{}: the picture '{}' did not load from {}", kName, icon, file);
    return wxBitmap();
}

// Handler work whose failure is logged, never left to the toolkit.
template <typename F>
void Guarded(const char* what, F&& work)
{
    try {
        work();
    } catch (...) {
        spdlog::error("{}: {} failed - {}", kName, what, ErrorText(std::current_exception()));
    }
}

} // namespace

CleanDialog::CleanDialog(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Clean", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame"),
      pump_(FindPump()),
      clean_speed_(Res::GetOr<double>(1.0, "/device/clean/clean_speed")),
      clean_seconds_(Res::GetOr<int>(60, "/device/clean/clean_seconds"))
{
}

CleanDialog::~CleanDialog()
{
    // First: a run that ends from here on stops the pump but leaves the window alone.
    closing_ = true;
    tasks_.Stop();
    StopPump();
    task_.reset();
    if (std::exception_ptr error = tasks_.Join()) {
        spdlog::error("{}: waiting for the tasks failed - {}", kName, ErrorText(error));
    }
}

void CleanDialog::Initialize()
{
    auto* box = SetStyledRootSizer(this, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    AddStyled(box,
              new wxStaticBitmap(this, wxID_ANY, LoadPicture("cleanL"), wxDefaultPosition, wxSize(96, 96), 0,
                                 "staticBitmap"),
              StyleSpec{"#image_large", {".non_prop"}});
    status_ = AddStyled(box,
                        new wxStaticText(this, wxID_ANY, "Are you ready?", wxDefaultPosition, wxDefaultSize, 0,
                                         "staticText"),
                        BaseStyleSelectors());
    auto* row = AddStyledSizer(box, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    const StyleSpec buttons{"#nomorl_dir_btn", {".non_prop"}};
    start_ = AddStyled(row,
                       new wxButton(this, wxID_ANY, "Start", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                    "button"),
                       buttons);
    cancel_ = AddStyled(row,
                        new wxButton(this, wxID_ANY, "Cancel", wxDefaultPosition, wxDefaultSize, 0,
                                     wxDefaultValidator, "button"),
                        buttons);
    start_->Bind(wxEVT_BUTTON, &CleanDialog::OnStartClick, this);
    cancel_->Bind(wxEVT_BUTTON, &CleanDialog::OnCancelClick, this);
}

void CleanDialog::OnStartClick(wxCommandEvent&)
{
    Guarded("Start", [&] {
        if (closing_ || running()) {
            spdlog::info("{}: Start ignored, a run is going", kName);
            return;
        }
        task_ = tasks_.Start(AsyncRun(status_, start_), TaskGroup::DefaultHandler);
    });
}

void CleanDialog::OnCancelClick(wxCommandEvent&)
{
    Guarded("Cancel", [&] {
        if (finishing_) {
            return;
        }
        if (task_.expired()) {
            DestroyOnce();
        } else {
            tasks_.Cancel(task_);
        }
    });
}

void CleanDialog::OnStart()
{
    if (closing_ || running()) {
        ThrowError(make_error_code(Errc::not_ready), kAlreadyRunning);
    }
    if (!status_ || !start_ || !cancel_) {
        ThrowError(make_error_code(Errc::not_ready), "the cleaning window has no controls");
    }
    remote_started_ = true;
    cancel_->Disable();
    task_ = tasks_.Start(AsyncRun(status_, start_), TaskGroup::DefaultHandler);
}

void CleanDialog::OnStop()
{
    if (closing_ || finishing_) {
        spdlog::info("{}: remote stop ignored, the run is ending or the window closing", kName);
        return;
    }
    if (remote_started_) {
        stop_requested_ = true;
    } else if (task_.expired()) {
        DestroyOnce();
    } else {
        tasks_.Cancel(task_);
    }
}

asio::awaitable<void> CleanDialog::AsyncRun(wxStaticText* status, wxButton* start)
{
    const ScopeExit finish([this, status, start] { Finish(status, start); });
    start->Disable();
    if (!pump_) {
        ThrowError(make_error_code(Errc::not_ready), fmt::format("no stage '{}' to clean with", kPumpName));
    }
    // Its own task: the run neither waits for it nor cancels it; its closing step ends it with the pump.
    jog_ = tasks_.Start(pump_->AsyncJog(-clean_speed_, true), TaskGroup::DefaultHandler);
    for (int i = 0; i < clean_seconds_ && !stop_requested_; ++i) {
        status->SetLabelText(wxString::FromUTF8(fmt::format("Cleaning... {}/{}", i + 1, clean_seconds_)));
        co_await AsyncSleep(std::chrono::seconds(1));
    }
    if (stop_requested_) {
        co_await AsyncDrain(status);
    }
}

asio::awaitable<void> CleanDialog::AsyncDrain(wxStaticText* status)
{
    status->SetLabelText("Draining...");
    std::shared_ptr<CameraSink> sink = Devices::GetCameraSink(kSinkName);
    if (!sink) {
        ThrowError(make_error_code(Errc::not_ready), fmt::format("no camera sink '{}' to drain by", kSinkName));
    }
    auto queue = std::make_shared<FrameQueue>(0);
    sink->Subscribe(queue);
    const ScopeExit unsubscribe([&sink, &queue] { sink->Unsubscribe(queue); });
    for (;;) {
        const std::shared_ptr<Frame> frame = co_await queue->AsyncPop();
        if (frame && frame->flag == FrameFlag::empty) {
            break;
        }
    }
}

void CleanDialog::Finish(wxStaticText* status, wxButton* start)
{
    try {
        // Taken before the pump's stop: remote calls handled while it blocks see no run to act on.
        const bool remote = std::exchange(remote_started_, false);
        stop_requested_ = false;
        task_.reset();
        finishing_ = true;
        // The jog ends before the pump is stopped. Left running, it could still be starting the motion
        // (a stop requested between its checks and its writes is missed) after the stop's wait saw the
        // axis idle, and the axis would then be disabled while busy; or its own wait would disable the
        // axis later, under a run started in between.
        tasks_.Cancel(jog_);
        if (std::exception_ptr error = tasks_.Join(std::exchange(jog_, {}))) {
            spdlog::error("{}: waiting for the pump's jog failed - {}", kName, ErrorText(error));
        }
        StopPump();
        finishing_ = false;
        if (closing_) {
            return;
        }
        if (cancel_) {
            cancel_->Enable();
        }
        if (remote) {
            DestroyOnce();
        } else {
            status->SetLabelText("Clean again?");
            start->Enable();
        }
    } catch (...) {
        finishing_ = false;
        spdlog::error("{}: ending the run failed - {}", kName, ErrorText(std::current_exception()));
    }
}

asio::awaitable<void> CleanDialog::AsyncStopPump()
{
    const std::shared_ptr<Stage> pump = pump_;
    if (!pump) {
        co_return;
    }
    pump->Stop();
    co_await pump->AsyncWaitStopped(Stage::kLongWait);
    co_await pump->AsyncEnable(false);
}

void CleanDialog::StopPump()
{
    if (!pump_) {
        return;
    }
    std::exception_ptr error;
    try {
        error = EventLoop::Run(AsyncStopPump());
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        spdlog::error("{}: stopping the pump failed - {}", kName, ErrorText(error));
    }
}

void CleanDialog::DestroyOnce()
{
    if (!closing_) {
        closing_ = true;
        Destroy();
    }
}

} // namespace kz::ui
