// The main frame's bridge to the remote-control server: the five bridge methods and their registration.
#include "kz/ui/remote_bridge.h"

#include "kz/error.h"
#include "kz/rpc.h"
#include "kz/run_name.h"
#include "kz/ui/auto_focus_dialog.h"
#include "kz/ui/clean_dialog.h"
#include "kz/ui/main_frame.h"
#include "kz/ui/run_dialog.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <string>
#include <utility>
#include <wx/event.h>

namespace kz::ui {
namespace {

// The frame of the link; a request that comes while the frame goes fails here.
MainFrame& Reach(const std::shared_ptr<MainFrame* const>& link)
{
    // Both levels are tested because the callbacks share this link and may outlive the frame: a
    // null at either level ends the request before the frame is dereferenced.
    if (!link || !*link) {
        ThrowError(make_error_code(Errc::terminal), "shutting down");
    }
    return **link;
}

// Waits for the remote focus through its completion alone: neither the frame nor the window is touched.
asio::awaitable<void> AsyncAwaitFocus(std::shared_ptr<FocusCompletion> completion)
{
    std::exception_ptr error;
    try {
        co_await completion->AsyncWait();
    } catch (...) {
        error = std::current_exception();
    }
    // Only a cancellation recorded in a finished completion gets the window message. If this wait
    // itself is cancelled while the focus goes on, done() is false and the error passes on
    // unchanged.
    if (error && completion->done() && IsCancellation(completion->error())) {
        ThrowError(make_error_code(Errc::terminal), "Autofocus error: the auto-focus window was closed");
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace

void MainFrame::OpenRemotely(const std::function<void()>& open)
{
    opening_remotely_ = true;
    try {
        open();
    } catch (...) {
        // Both ways out clear the flag, so a failed opening does not leave later ones marked as
        // remote.
        opening_remotely_ = false;
        spdlog::error("MainFrame: a remote request could not open its window: {}",
                      ErrorText(std::current_exception()));
        throw;
    }
    opening_remotely_ = false;
}

void MainFrame::StartCapture(const std::string& path)
{
    // A name that would leave the data folder opens nothing.
    CheckRunName(path);
    if (!run_) {
        wxCommandEvent event;
        OpenRemotely([&] { OnRunToolClick(event, GetToolBar()); });
    }
    // Read again because the handler may have left no window, and OnStart needs one.
    if (run_) {
        run_->OnStart(path);
    }
}

void MainFrame::StopCapture()
{
    if (run_) {
        run_->OnStop();
    }
}

// Not a coroutine itself: the checks and the start run at the call, and only the returned
// awaitable waits. A refusal is therefore thrown before anything is awaited.
asio::awaitable<void> MainFrame::AsyncAutoFocus()
{
    if (!auto_focus_) {
        OpenRemotely([&] { OnAFToolClick(GetToolBar()); });
    }
    if (!auto_focus_) {
        ThrowError(make_error_code(Errc::not_ready), "Autofocus error: no auto-focus window");
    }
    if (auto_focus_->IsRunning()) {
        ThrowError(make_error_code(Errc::not_ready), "Autofocus error: a focus procedure is running");
    }
    auto completion = std::make_shared<FocusCompletion>();
    auto_focus_->StartRemoteFocus(completion);
    return AsyncAwaitFocus(std::move(completion));
}

void MainFrame::StartClean()
{
    if (!clean_) {
        OpenRemotely([&] { OnCleanToolClick(GetToolBar()); });
    }
    if (clean_) {
        clean_->OnStart();
    }
}

void MainFrame::StopClean()
{
    if (clean_) {
        clean_->OnStop();
    }
}

// Each callback keeps the shared link and looks the frame up when called, so a frame that has gone
// is noticed then. A request without "path" hands StartCapture an empty name, while a "path" that
// is not a string makes value() throw.
void RegisterRemoteCallbacks(RPC& rpc, std::shared_ptr<MainFrame* const> frame)
{
    rpc.RegisterCameraCallbacks(
        [frame](const nlohmann::json& params) {
            const std::string path = params.value("path", "");
            Reach(frame).StartCapture(path);
        },
        [frame] { Reach(frame).StopCapture(); });
    rpc.RegisterAutoFocusCallbacks([frame] { return Reach(frame).AsyncAutoFocus(); });
    rpc.RegisterCleanCallbacks([frame] { Reach(frame).StartClean(); }, [frame] { Reach(frame).StopClean(); });
}

} // namespace kz::ui
