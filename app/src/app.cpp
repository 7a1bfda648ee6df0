/*
 * Brings the program up and down around the toolkit's application object. OnInit hands over to
 * StartUp, which starts the logger, the log chain, the event loop, the devices, the main window
 * and the request server in that order. TearDown takes the window down first, then the server, and
 * after them the services in reverse. Each started stage leaves a flag or pointer behind, so
 * TearDown can run after a start-up that failed halfway as well as from OnExit.
 */
#include "kz/ui/app.h"

#include "kz/camera_sim.h"
#include "kz/devices.h"
#include "kz/dirs.h"
#include "kz/event_loop.h"
#include "kz/logger.h"
#include "kz/res.h"
#include "kz/style_ui.h"
#include "kz/ui/logger_dialog.h"
#include "kz/ui/main_frame.h"
#include "kz/ui/remote_bridge.h"
#include "kz/zmq_server.h"

#include <csignal>
#include <exception>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <wx/accel.h>
#include <wx/image.h>
#include <wx/log.h>

namespace {

// Passes the toolkit's log messages (wxLogError, wxLogWarning, ...) to the project's logger at their level.
class LogToLogger final : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override
    {
        const std::string text = message.utf8_string();
        switch (level) {
        case wxLOG_FatalError:
            spdlog::critical("{}", text);
            break;
        case wxLOG_Error:
            spdlog::error("{}", text);
            break;
        case wxLOG_Warning:
            spdlog::warn("{}", text);
            break;
        case wxLOG_Message:
        case wxLOG_Status:
        case wxLOG_Info:
            spdlog::info("{}", text);
            break;
        // Levels without a case of their own, such as wxLOG_Debug and wxLOG_Trace, end up here.
        default:
            spdlog::debug("{}", text);
            break;
        }
    }
};

// The simulated camera takes its settings from "/camera/sim" when the configuration has them (a camera's
// relative "rig_state" file lies in the temporary folder).
void ConfigureSimulatedCamera()
{
    // A local value: the paths rewritten below do not reach the loaded configuration.
    nlohmann::json sim = kz::Res::Get("/camera/sim");
    if (!sim.is_object()) {
        return;
    }
    if (auto cameras = sim.find("cameras"); cameras != sim.end() && cameras->is_array()) {
        for (nlohmann::json& camera : *cameras) {
            if (camera.is_object() && camera.contains("rig_state") && camera["rig_state"].is_string()) {
                const std::filesystem::path file = camera["rig_state"].get<std::string>();
                // With /tmp as the temporary folder, "rig.json" becomes "/tmp/rig.json"; an
                // absolute path or an empty string stays as it is.
                if (!file.empty() && file.is_relative()) {
                    camera["rig_state"] = (kz::GetTmpDir() / file).string();
                }
            }
        }
    }
    kz::camsim::Configure(kz::camsim::SimConfigFromJson(sim));
}

// The toolkit calls this from its event loop and not inside the raw signal, so logging and window
// calls are allowed here. Close(true) tells the window that it cannot veto the closing.
void CloseMainWindow(int)
{
    if (wxWindow* top = wxTheApp ? wxTheApp->GetTopWindow() : nullptr) {
        spdlog::info("App: signal received, closing the main window");
        top->Close(true);
    }
}

} // namespace

App::App() = default;

App::~App() = default;

bool App::OnInit()
{
    if (!wxApp::OnInit()) {
        return false;
    }
    try {
        StartUp();
    } catch (const std::exception& e) {
        spdlog::critical("App: start-up failed: {}", e.what());
        // The toolkit does not call OnExit when OnInit returns false, so whatever did start has to
        // be undone here.
        TearDown();
        return false;
    }
    return true;
}

void App::StartUp()
{
    kz::InitLogger();
    // Set only once the call before it has returned: if that throws, TearDown skips the matching
    // shutdown. The flags below follow the same rule.
    logger_ = true;
    // The chain passes messages on to the toolkit's own target too (made now if there is none yet).
    wxLog::GetActiveTarget();
    // The chain owns the new target and makes itself the active one; deleting it in TearDown puts
    // the previous target back.
    log_chain_ = new wxLogChain(new LogToLogger);
    kz::EventLoop::Init();
    event_loop_ = true;
    ConfigureSimulatedCamera();
    kz::Devices::Init();
    devices_ = true;
    wxInitAllImageHandlers();

    frame_ = new kz::ui::MainFrame(nullptr);
    frame_->Init();
    wxAcceleratorEntry keys[2];
    keys[0].Set(wxACCEL_CTRL, WXK_F4, kReloadCommand);
    keys[1].Set(wxACCEL_CTRL, WXK_F5, kLogWindowCommand);
    frame_->SetAcceleratorTable(wxAcceleratorTable(2, keys));
    // Bound after the tool bar's handler, so these run first.
    frame_->Bind(
        wxEVT_MENU,
        [this](wxCommandEvent&) {
            wxWindow* top = GetTopWindow();
            kz::Res::LoadConfig();
            kz::LoadStyles();
            kz::ApplyStyles(top);
        },
        kReloadCommand);
    frame_->Bind(
        wxEVT_MENU, [this](wxCommandEvent&) { (new kz::ui::LoggerDialog(GetTopWindow()))->Show(); },
        kLogWindowCommand);
    frame_->Show();
    frame_->Fit();
    kz::LoadStyles();
    kz::ApplyStyles(frame_);

    server_ = new kz::ZmqServer(kEndpoint);
    kz::ui::RegisterRemoteCallbacks(server_->rpc, frame_->RemoteLink());

    SetSignalHandler(SIGINT, CloseMainWindow);
    SetSignalHandler(SIGTERM, CloseMainWindow);
}

void App::TearDown()
{
    // Windows destroyed by now (or just now) go before the services they use.
    if (frame_ && !frame_->IsBeingDeleted()) {
        frame_->Destroy();
    }
    frame_ = nullptr;
    // Destroy only queues a top-level window. Deleting it now lets window destructors run while
    // the services still exist; AutoFocusDialog's, for one, still runs work on the event loop.
    DeletePendingObjects();
    delete server_;
    server_ = nullptr;
    if (devices_) {
        kz::Devices::Shutdown();
        devices_ = false;
        spdlog::info("App: devices shut down");
    }
    if (event_loop_) {
        kz::EventLoop::Shutdown();
        event_loop_ = false;
        spdlog::info("App: event loop shut down");
    }
    // Must precede the logger's shutdown, since LogToLogger writes to it.
    if (log_chain_) {
        delete log_chain_;
        log_chain_ = nullptr;
    }
    if (logger_) {
        spdlog::info("App: logging stops");
        kz::ShutdownLogger();
        logger_ = false;
    }
}

int App::OnExit()
{
    TearDown();
    return wxApp::OnExit();
}
