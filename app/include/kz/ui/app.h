#pragma once

#include "kz/ui/main_frame.h"

#include <wx/app.h>
#include <wx/weakref.h>

class wxLog;

namespace kz {
class ZmqServer;
}

// The application: brings the services up in order, opens the main window and the remote-control server,
// and takes everything down in reverse when the main window has closed. UI thread only.
class App : public wxApp {
public:
    // Menu commands of the main window's accelerators.
    static constexpr int kReloadCommand = 6000;  // Ctrl+F4: configuration and style sheet again
    static constexpr int kLogWindowCommand = 6001; // Ctrl+F5: a new log window

    // The endpoint of the remote-control server.
    static constexpr const char* kEndpoint = "tcp://127.0.0.1:9846";

    App();
    ~App() override;

    // Start-up; false (with what had started taken down again) when the toolkit's own initialisation or any
    // step fails.
    bool OnInit() override;
    // Shut-down, after the toolkit has closed the windows.
    int OnExit() override;

    // Null once the main window has gone.
    kz::ui::MainFrame* main_frame() const { return frame_.get(); }

private:
    void StartUp();
    // Takes down what StartUp had brought up, in reverse; safe after a partial start.
    void TearDown();

    kz::ZmqServer* server_ = nullptr;
    wxWeakRef<kz::ui::MainFrame> frame_;
    // The chain that passes the toolkit's log messages to the logger; installed while logging runs.
    wxLog* log_chain_ = nullptr;
    bool logger_ = false;
    bool event_loop_ = false;
    bool devices_ = false;
};
