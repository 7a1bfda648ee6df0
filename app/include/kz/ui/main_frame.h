#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <wx/frame.h>

class wxCommandEvent;
class wxToolBar;
class wxToolBarToolBase;

namespace kz {
class CameraSink;
}

namespace kz::ui {

class AutoFocusDialog;
class CameraPanel;
class CameraPatchListPanel;
class CheckBackgroundFrame;
class CleanDialog;
class FocusCompletion;
class PatchGraphPanel;
class RunDialog;
class TestInformationFrame;

// The main window: the live camera view beside the live views of the particles, and a vertical tool bar
// whose tools open one procedure window at a time. A tool click disables the other tools and highlights the
// clicked one; closing the window it opened makes the tool bar idle again. The frame keeps a pointer to
// every window it opened (cleared when that window goes), raises an open one instead of opening a second,
// and destroys those still open when it goes itself. A window that cannot be built is not left behind: the
// failure is logged and the tool bar goes back to idle (a remote request gets the error instead).
//
// Remote clients reach the same windows through the bridge methods (StartCapture ... StopClean), which
// never change the tool bar; a window the bridge opened leaves the tool bar alone when it closes while a
// window the operator opened is still open. UI thread only.
class MainFrame : public wxFrame {
public:
    explicit MainFrame(wxWindow* parent);
    ~MainFrame() override;

    // Builds the tool bar, the live views and the layout, binds the tool clicks and resets the test
    // record. Once.
    void Init();

    wxToolBar* GetTools() const { return toolbar_; }

    // The frame for the remote callbacks: null once the frame's destruction has begun.
    std::shared_ptr<MainFrame* const> RemoteLink() const { return link_; }

    // Remote bridge. Opens the run window if needed and starts a run into the data folder named by the
    // path; a path that is not a plain file name is refused before anything opens, and so is a start
    // while a run goes.
    void StartCapture(const std::string& path);
    // Ends the run of the run window, or closes the idle window; nothing without a run window.
    void StopCapture();
    // Opens the auto-focus window if needed and runs the full focus there (refused while a procedure of
    // that window runs); completes when the focus has ended and the drain has started. Fails when the
    // focus fails, when a homing timed out (after the drain was started all the same) and when the window
    // closes meanwhile. The awaitable refers to neither the frame nor the window.
    asio::awaitable<void> AsyncAutoFocus();
    // Opens the clean window if needed and starts a remote cleaning run there (refused while one goes).
    void StartClean();
    // Stops the cleaning of the clean window; nothing without one.
    void StopClean();

private:
    friend struct MainFrameAccess; // tests

    // One tool of the tool bar: its icons and what its click opens.
    struct Tool {
        wxToolBarToolBase* tool = nullptr;
        std::string label; // translated
        std::string icon;
        std::string highlighted_icon;
        std::function<void()> open;
    };

    // How OpenChild shows a window.
    struct ChildOptions {
        // The style map is rebuilt before it is applied.
        bool reload_styles = true;
        // Set after showing, before fitting, when not the default.
        wxSize max_size = wxDefaultSize;
    };

    void AddTool(const char* label, std::string icon, std::string highlighted_icon, std::function<void()> open);
    void OnToolClick(wxCommandEvent& event);
    // Every tool enabled; the tool at the index (if any) shows its normal icon; the tool bar repainted.
    void SetToolsIdle(int tool);
    void SetToolIcon(int tool, const std::string& icon);
    int ToolIndex(const std::string& label) const;
    // Runs the tool's open handler; a failure is logged and leaves the tool bar idle (false).
    bool OpenFromTool(int tool, const std::function<void()>& open);

    // Opens a window of the frame, or raises the open one: made by create and built by build, stored in
    // the member, kept on top, shown, fitted, placed beside the tool bar, its destruction bound to
    // on_destroyed (run with the window after the member is cleared, only while the frame holds the
    // window), and styled.
    // When any step fails, the window goes again, the member stays empty and the failure is raised.
    template <typename W>
    W* OpenChild(W*& member, const std::function<W*()>& create, const std::function<void(W*)>& build,
                 std::function<void(const wxWindow*)> on_destroyed, ChildOptions options = {});
    // The destroy handler's common part: false when the frame no longer holds the window; otherwise clears
    // the member.
    template <typename W>
    static bool ReleaseChild(W*& member, wxWindowDestroyEvent& event);
    // Clears the member, then destroys the window it held.
    template <typename W>
    static void DestroyChild(W*& member);
    void PlaceChild(wxWindow* window) const;
    // Applies the style map to the window, rebuilt first when asked.
    static void StyleChild(wxWindow* window, bool reload_styles);
    // The closing window's part of the tool bar: idle again, the tool showing its normal icon, unless the
    // bridge opened the window and a window the operator opened is still open.
    void OnToolWindowClosed(const wxWindow* window, int tool);
    bool OperatorWindowOpen() const;

    // The tools' open handlers.
    void OnAFToolClick(wxToolBar* toolbar);
    void OnCleanToolClick(wxToolBar* toolbar);
    // "Play": the background prompt while no blank is made, else the test-information form.
    void OnTestInfoToolClick(wxToolBar* toolbar);
    void OnDiveceToolClick(wxToolBar* toolbar);
    // The run window, the live views turned on and cleared before it is made.
    void OnRunToolClick(wxCommandEvent& event, wxToolBar* toolbar);
    void OnCheckBackgroundClosed();
    void OnTestInformationClosed();
    void OnRunClosed(const wxWindow* window);
    // The "Connect Device" window with the port chooser; no tool opens it.
    void OnChoiceToolClick(wxToolBar* toolbar);
    // Runs the open handler as the bridge: the window it opens is marked as the bridge's.
    void OpenRemotely(const std::function<void()>& open);

    // Handlers of windows that outlive the frame's destruction check this first.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // What the remote callbacks reach the frame by.
    std::shared_ptr<MainFrame*> link_ = std::make_shared<MainFrame*>(this);
    wxFrame* device_control_ = nullptr;
    wxFrame* connect_device_ = nullptr;
    TestInformationFrame* test_information_ = nullptr;
    RunDialog* run_ = nullptr;
    AutoFocusDialog* auto_focus_ = nullptr;
    CleanDialog* clean_ = nullptr;
    CheckBackgroundFrame* check_background_ = nullptr;
    CameraPatchListPanel* camera_patch_list_ = nullptr;
    PatchGraphPanel* patch_graph_ = nullptr;
    CameraPanel* camera_panel_ = nullptr;
    std::vector<Tool> tools_;
    wxToolBar* toolbar_ = nullptr;
    std::shared_ptr<CameraSink> sink_;
    // The open windows that the bridge opened.
    std::set<const wxWindow*> remote_windows_;
    // Set while the bridge runs an open handler.
    bool opening_remotely_ = false;
};

template <typename W>
W* MainFrame::OpenChild(W*& member, const std::function<W*()>& create, const std::function<void(W*)>& build,
                        std::function<void(const wxWindow*)> on_destroyed, ChildOptions options)
{
    if (member) {
        member->Raise();
        return member;
    }
    W* window = create();
    try {
        if (build) {
            build(window);
        }
        member = window;
        if (opening_remotely_) {
            remote_windows_.insert(window);
        }
        window->SetWindowStyleFlag(window->GetWindowStyleFlag() | wxSTAY_ON_TOP);
        window->Show();
        if (options.max_size != wxDefaultSize) {
            window->SetMaxSize(options.max_size);
        }
        window->Fit();
        PlaceChild(window);
        std::weak_ptr<int> alive = alive_;
        window->Bind(wxEVT_DESTROY, [this, alive, &member, on_destroyed = std::move(on_destroyed)](
                                        wxWindowDestroyEvent& event) {
            event.Skip();
            if (!alive.expired() && ReleaseChild(member, event)) {
                const auto* closing = static_cast<const wxWindow*>(event.GetEventObject());
                if (on_destroyed) {
                    on_destroyed(closing);
                }
                remote_windows_.erase(closing);
            }
        });
        StyleChild(window, options.reload_styles);
    } catch (...) {
        if (member == window) {
            member = nullptr;
        }
        remote_windows_.erase(window);
        window->Destroy();
        throw;
    }
    return window;
}

template <typename W>
bool MainFrame::ReleaseChild(W*& member, wxWindowDestroyEvent& event)
{
    if (!member || static_cast<wxWindow*>(member) != event.GetEventObject()) {
        return false;
    }
    member = nullptr;
    return true;
}

template <typename W>
void MainFrame::DestroyChild(W*& member)
{
    if (W* window = member) {
        member = nullptr;
        window->Destroy();
    }
}

} // namespace kz::ui
