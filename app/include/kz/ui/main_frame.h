#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <wx/frame.h>

class wxToolBar;
class wxToolBarToolBase;

namespace kz {
class CameraSink;
}

namespace kz::ui {

class CameraPanel;
class CameraPatchListPanel;
class CheckBackgroundFrame;
class PatchGraphPanel;
class TestInformationFrame;

// The main window: the live camera view beside the live views of the particles, and a vertical tool bar
// whose tools open one procedure window at a time. A tool click disables the other tools and highlights the
// clicked one; closing the window it opened makes the tool bar idle again. The frame keeps a pointer to
// every window it opened (cleared when that window goes), raises an open one instead of opening a second,
// and destroys those still open when it goes itself. UI thread only.
class MainFrame : public wxFrame {
public:
    explicit MainFrame(wxWindow* parent);
    ~MainFrame() override;

    // Builds the tool bar, the live views and the layout, and binds the tool clicks. Once.
    void Init();

    wxToolBar* GetTools() const { return toolbar_; }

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

    void AddTool(const char* label, std::string icon, std::string highlighted_icon, std::function<void()> open);
    void OnToolClick(wxCommandEvent& event);
    // Every tool enabled; the tool at the index (if any) shows its normal icon; the tool bar repainted.
    void SetToolsIdle(int tool);
    void SetToolIcon(int tool, const std::string& icon);
    int ToolIndex(const std::string& label) const;

    // Opens a window of the frame, or raises the open one: made by make (built, not shown) and stored in
    // the member; kept on top, shown, fitted, placed beside the tool bar, its destruction bound to
    // on_destroyed (run after the member is cleared, only while the frame holds the window), and styled.
    template <typename W>
    W* OpenChild(W*& member, const std::function<W*()>& make, std::function<void()> on_destroyed,
                 bool reload_styles = true);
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

    // The "Play" tool: the background prompt while no blank is made, else the test-information form.
    void OnTestInfoToolClick();
    void OnCheckBackgroundClosed();
    void OnTestInformationClosed();
    // The "Connect Device" window with the port chooser; no tool opens it.
    void OnChoiceToolClick(wxToolBar* toolbar);

    // Handlers of windows that outlive the frame's destruction check this first.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    wxFrame* device_control_ = nullptr;
    wxFrame* connect_device_ = nullptr;
    TestInformationFrame* test_information_ = nullptr;
    CheckBackgroundFrame* check_background_ = nullptr;
    CameraPatchListPanel* camera_patch_list_ = nullptr;
    PatchGraphPanel* patch_graph_ = nullptr;
    CameraPanel* camera_panel_ = nullptr;
    std::vector<Tool> tools_;
    wxToolBar* toolbar_ = nullptr;
    std::shared_ptr<CameraSink> sink_;
};

template <typename W>
W* MainFrame::OpenChild(W*& member, const std::function<W*()>& make, std::function<void()> on_destroyed,
                          bool reload_styles)
{
    if (member) {
        member->Raise();
        return member;
    }
    W* window = make();
    member = window;
    window->SetWindowStyleFlag(window->GetWindowStyleFlag() | wxSTAY_ON_TOP);
    window->Show();
    window->Fit();
    PlaceChild(window);
    std::weak_ptr<int> alive = alive_;
    window->Bind(wxEVT_DESTROY, [this, alive, &member, on_destroyed = std::move(on_destroyed)](
                                    wxWindowDestroyEvent& event) {
        event.Skip();
        if (!alive.expired() && ReleaseChild(member, event) && on_destroyed) {
            on_destroyed();
        }
    });
    StyleChild(window, reload_styles);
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
