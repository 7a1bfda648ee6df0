/*
 * Builds the main window: a vertical tool bar, the camera panel, the graph and the patch list,
 * with one camera sink shared by the three views. A tool click reaches OnToolClick, which disables
 * the other tools, highlights the clicked one and opens its child window; when that window closes,
 * a callback makes the tools idle again. Play is a chain: while blank_made is false it opens the
 * background check, otherwise the test information window, whose acceptance leads to the run
 * window. The flags between these steps travel in the shared TestInfo. Init must run before the
 * tools are used, since it fills tools_.
 */
#include "kz/ui/main_frame.h"

#include "kz/devices.h"
#include "kz/error.h"
#include "kz/res.h"
#include "kz/style_ui.h"
#include "kz/styled_layout.h"
#include "kz/ui/auto_focus_dialog.h"
#include "kz/ui/camera_panel.h"
#include "kz/ui/camera_patch_list_panel.h"
#include "kz/ui/check_background_frame.h"
#include "kz/ui/clean_dialog.h"
#include "kz/ui/connect_frame.h"
#include "kz/ui/focus_panel.h"
#include "kz/ui/offtime_panel.h"
#include "kz/ui/patch_graph_panel.h"
#include "kz/ui/place_beside_window.h"
#include "kz/ui/record_panel.h"
#include "kz/ui/run_dialog.h"
#include "kz/ui/stage_panel.h"
#include "kz/ui/test_info.h"
#include "kz/ui/test_information_frame.h"

#include <exception>
#include <spdlog/spdlog.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/toolbar.h>

namespace kz::ui {
namespace {

// The icon's file as a bitmap of the type its contents show; an invalid bitmap (logged) when it cannot be
// read, without the toolkit's own message.
wxBitmap LoadIcon(const std::string& name)
{
    const std::string file = Res::GetIcon(name).string();
    wxBitmap bitmap;
    {
        // Turns wx logging off until the end of this block, so the load alone is silenced.
        wxLogNull quiet;
        bitmap.LoadFile(wxString::FromUTF8(file), wxBITMAP_TYPE_ANY);
    }
    if (!bitmap.IsOk()) {
        spdlog::error("MainFrame: cannot load the icon '{}' from {}", name, file);
    }
    return bitmap;
}

// The buttons with the label below the window.
std::vector<wxButton*> FindButtons(wxWindow* parent, const wxString& label)
{
    // Walks the window tree depth first and compares the exact label; the parent itself is not
    // tested.
    std::vector<wxButton*> found;
    for (wxWindow* child : parent->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child); button && button->GetLabel() == label) {
            found.push_back(button);
        }
        const std::vector<wxButton*> below = FindButtons(child, label);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

} // namespace

MainFrame::MainFrame(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "KZ", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame")
{
}

MainFrame::~MainFrame()
{
    // Remote requests still queued find no frame; windows that go after it find their handlers disarmed.
    *link_ = nullptr;
    // Has to come before the DestroyChild calls: the destroy handler bound in OnChoiceToolClick
    // holds a weak pointer to this token and leaves the frame alone once it has expired.
    alive_.reset();
    DestroyChild(device_control_);
    DestroyChild(connect_device_);
    DestroyChild(run_);
    DestroyChild(test_information_);
    DestroyChild(auto_focus_);
    DestroyChild(clean_);
    DestroyChild(check_background_);
    spdlog::info("MainFrame: closed");
}

void MainFrame::Init()
{
    toolbar_ = CreateToolBar(wxTB_VERTICAL, wxID_ANY, "toolbar");
    AddTool("Auto Focus", "focus", "focus1", [this] { OnAFToolClick(toolbar_); });
    AddTool("Clean", "water", "water1", [this] { OnCleanToolClick(toolbar_); });
    AddTool("Play", "play", "play1", [this] { OnTestInfoToolClick(toolbar_); });
    AddTool("Device Setting", "settings", "settings1", [this] { OnDiveceToolClick(toolbar_); });
    // Realize lays out the tools added so far, so it follows the AddTool calls.
    toolbar_->Realize();

    sink_ = Devices::GetCameraSink("main");
    auto* root = SetStyledRootSizer(this, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    camera_panel_ = AddStyled(root, new CameraPanel(this, sink_), BaseStyleSelectors());
    auto* right = AddStyledSizer(root, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    auto* top = AddStyledSizer(right, new wxBoxSizer(wxHORIZONTAL), BaseStyleSelectors());
    patch_graph_ = AddStyled(top, new PatchGraphPanel(this, sink_), BaseStyleSelectors());
    camera_patch_list_ = AddStyled(right, new CameraPatchListPanel(this, sink_), BaseStyleSelectors());
    patch_graph_->Init(GraphState::Cumulative);
    patch_graph_->AddValue(100.0);
    patch_graph_->Clear();

    SetMinSize(wxSize(1920, 1080));
    // Tool clicks arrive as menu events. The tools get their ids at run time, so the handler is
    // bound for the whole id range and sorts out foreign commands itself.
    Bind(wxEVT_MENU, &MainFrame::OnToolClick, this, wxID_ANY, wxID_ANY);

    TestInfo& info = GetTestInfo();
    // Makes the first Play click of this frame start with the background check.
    info.blank_made = false;
    info.flow_rate = "200";
}

// Adds a tool and records how to find, draw and open it. The stored label is the translated text
// in UTF-8, which is what ToolIndex compares with. The icon is loaded before its name is moved
// into the record.
void MainFrame::AddTool(const char* label, std::string icon, std::string highlighted_icon, std::function<void()> open)
{
    const wxString text = wxGetTranslation(label);
    Tool tool;
    tool.tool = toolbar_->AddTool(wxID_ANY, text, LoadIcon(icon), wxNullBitmap, wxITEM_NORMAL, text, wxEmptyString,
                                  nullptr);
    tool.label = text.utf8_string();
    tool.icon = std::move(icon);
    tool.highlighted_icon = std::move(highlighted_icon);
    tool.open = std::move(open);
    tools_.push_back(std::move(tool));
}

// Takes the untranslated label and translates it the same way AddTool did, so the lookup works
// while the translation stays the same. The result is an index into tools_, or -1 when no tool has
// that label.
int MainFrame::ToolIndex(const std::string& label) const
{
    const std::string translated = wxGetTranslation(wxString::FromUTF8(label)).utf8_string();
    for (std::size_t i = 0; i < tools_.size(); ++i) {
        if (tools_[i].label == translated) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void MainFrame::SetToolIcon(int tool, const std::string& icon)
{
    // An index outside tools_, such as the -1 from ToolIndex, is ignored.
    if (tool >= 0 && tool < static_cast<int>(tools_.size())) {
        toolbar_->SetToolNormalBitmap(tools_[tool].tool->GetId(), LoadIcon(icon));
    }
}

// Enables the whole tool bar again and puts back the normal icon of one tool, the one that was
// highlighted. With -1 the tools are enabled and no icon changes.
void MainFrame::SetToolsIdle(int tool)
{
    for (const Tool& t : tools_) {
        toolbar_->EnableTool(t.tool->GetId(), true);
    }
    if (tool >= 0 && tool < static_cast<int>(tools_.size())) {
        SetToolIcon(tool, tools_[tool].icon);
    }
    toolbar_->Refresh();
}

// Leaves the clicked tool as the one enabled entry while its window is open. Clicking the second
// of four tools disables the first, highlights and opens the second, then disables the third and
// fourth.
void MainFrame::OnToolClick(wxCommandEvent& event)
{
    int clicked = -1;
    for (std::size_t i = 0; i < tools_.size(); ++i) {
        if (tools_[i].tool->GetId() == event.GetId()) {
            clicked = static_cast<int>(i);
        }
    }
    // Commands of other menus are not the tool bar's.
    if (clicked < 0) {
        event.Skip();
        return;
    }
    if (!tools_[clicked].open) {
        spdlog::info("MainFrame: '{}' opens no window in this build", tools_[clicked].label);
        return;
    }
    for (std::size_t i = 0; i < tools_.size(); ++i) {
        toolbar_->EnableTool(tools_[i].tool->GetId(), false);
        if (static_cast<int>(i) != clicked) {
            continue;
        }
        // Enabled again before the window opens, because the line above the check has just
        // disabled it together with the rest.
        toolbar_->EnableTool(tools_[i].tool->GetId(), true);
        SetToolIcon(clicked, tools_[i].highlighted_icon);
        // After a failure OpenFromTool has already enabled the tools again; going on with the loop
        // would disable the remaining ones with no window open to free them.
        if (!OpenFromTool(clicked, tools_[i].open)) {
            return;
        }
    }
    toolbar_->Refresh();
}

// Runs an opener and turns an exception into a log entry, idle tools and a false result. The index
// must be valid, because the error text reads the tool's label from tools_.
bool MainFrame::OpenFromTool(int tool, const std::function<void()>& open)
{
    try {
        open();
        return true;
    } catch (...) {
        spdlog::error("MainFrame: opening '{}' failed: {}", tools_[tool].label, ErrorText(std::current_exception()));
        SetToolsIdle(tool);
        return false;
    }
}

void MainFrame::OnToolWindowClosed(const wxWindow* window, int tool)
{
    // A window listed in remote_windows_ does not free the tools when it closes while a window
    // outside that set is still open, since the tool bar then still belongs to that other window.
    if (remote_windows_.count(window) && OperatorWindowOpen()) {
        return;
    }
    SetToolsIdle(tool);
}

bool MainFrame::OperatorWindowOpen() const
{
    // The connect window is not in this list, so it does not hold the tools.
    const wxWindow* const windows[] = {device_control_, test_information_, run_, auto_focus_, clean_,
                                       check_background_};
    for (const wxWindow* w : windows) {
        if (w && !remote_windows_.count(w)) {
            return true;
        }
    }
    return false;
}

void MainFrame::PlaceChild(wxWindow* window) const
{
    // Puts the window to the right of the tool bar. With the frame at x 50 and a 60 pixel wide
    // tool bar at 0 inside it, the window goes to x 210, and 40 pixels below the frame's top.
    window->Move(GetPosition().x + toolbar_->GetPosition().x + toolbar_->GetSize().x + 100, GetPosition().y + 40);
}

void MainFrame::StyleChild(wxWindow* window, bool reload_styles)
{
    if (reload_styles) {
        LoadStyles();
    }
    ApplyStyles(window);
}

// The openers share one pattern: the member that holds the window, a function that creates it, one
// that initialises it and one that handles its end. The end handler looks the tool up by label, so
// the label must match the one used in Init.
void MainFrame::OnAFToolClick(wxToolBar*)
{
    OpenChild<AutoFocusDialog>(
        auto_focus_, [this] { return new AutoFocusDialog(this); }, [](AutoFocusDialog* w) { w->Init(); },
        [this](const wxWindow* w) { OnToolWindowClosed(w, ToolIndex("Auto Focus")); });
}

void MainFrame::OnCleanToolClick(wxToolBar*)
{
    OpenChild<CleanDialog>(
        clean_, [this] { return new CleanDialog(this); }, [](CleanDialog* w) { w->Initialize(); },
        [this](const wxWindow* w) { OnToolWindowClosed(w, ToolIndex("Clean")); });
}

void MainFrame::OnTestInfoToolClick(wxToolBar*)
{
    TestInfo& info = GetTestInfo();
    // Cleared on each Play click, so that OnCheckBackgroundClosed does not act on a request left
    // from an earlier check.
    info.create_background = false;
    if (!info.blank_made) {
        if (!check_background_) {
            OpenChild<CheckBackgroundFrame>(
                check_background_, [this] { return new CheckBackgroundFrame(this); },
                [](CheckBackgroundFrame* w) { w->Init(); }, [this](const wxWindow*) { OnCheckBackgroundClosed(); },
                {.reload_styles = false});
        }
    } else if (!test_information_) {
        // Its end handler decides by the accepted flag whether the run window follows.
        OpenChild<TestInformationFrame>(
            test_information_, [this] { return new TestInformationFrame(this); },
            [](TestInformationFrame* w) { w->Init(); }, [this](const wxWindow*) { OnTestInformationClosed(); });
    }
}

void MainFrame::OnDiveceToolClick(wxToolBar*)
{
    // Whether an off-time was applied, kept here: the panel may be gone when the window's end is handled.
    auto applied = std::make_shared<bool>(false);
    OpenChild<wxFrame>(
        device_control_,
        [this] {
            return new wxFrame(this, wxID_ANY, "Device Control", wxDefaultPosition, wxDefaultSize,
                               wxDEFAULT_FRAME_STYLE, "frame");
        },
        [applied](wxFrame* window) {
            auto* box = SetStyledRootSizer(window, new wxBoxSizer(wxVERTICAL), StyleSpec{"#stage_dir_btn", {".non_prop"}});
            auto* focus = AddStyled(box, new FocusPanel(window), BaseStyleSelectors());
            auto* pump = AddStyled(box, new StagePanel(window, "pump"), BaseStyleSelectors());
            auto* offtime = AddStyled(box, new OfftimePanel(window), BaseStyleSelectors());
            auto* record = AddStyled(box, new RecordPanel(window), BaseStyleSelectors());
            focus->Init();
            pump->Init();
            offtime->Init();
            record->Init();
            // Bound after the panel's own handler, so this one runs first and passes the click on.
            for (auto* button : FindButtons(offtime, "Apply")) {
                button->Bind(wxEVT_BUTTON, [applied](wxCommandEvent& event) {
                    *applied = true;
                    event.Skip();
                });
            }
        },
        [this, applied](const wxWindow* w) {
            // Applying an off-time makes the earlier blank unusable here: with the flag cleared,
            // the next Play click goes through the background check again.
            if (*applied) {
                GetTestInfo().blank_made = false;
            }
            OnToolWindowClosed(w, ToolIndex("Device Setting"));
        },
        {.max_size = wxSize(-1, 880)});
}

// Switches the live views on and opens the run window. If that window is already open it is raised
// and the collected data stays untouched.
void MainFrame::OnRunToolClick(wxCommandEvent&, wxToolBar*)
{
    if (run_) {
        run_->Raise();
        return;
    }
    // The views are on and empty before the run window exists, so what they show belongs to this
    // run.
    camera_patch_list_->SetCollecting(true);
    camera_patch_list_->Clear();
    patch_graph_->SetEnabled(true);
    patch_graph_->Clear();
    try {
        OpenChild<RunDialog>(
            run_, [this] { return new RunDialog(this); }, [](RunDialog* w) { w->Init(); },
            [this](const wxWindow* w) { OnRunClosed(w); });
    } catch (...) {
        // No run window: the live views go off again.
        camera_patch_list_->SetCollecting(false);
        patch_graph_->SetEnabled(false);
        // Passed on to the caller; OnTestInformationClosed makes this call through OpenFromTool,
        // which logs the error and makes the tools idle.
        throw;
    }
}

void MainFrame::OnRunClosed(const wxWindow* window)
{
    // Undoes the switching on done by OnRunToolClick before the tools are handed back.
    camera_patch_list_->SetCollecting(false);
    patch_graph_->SetEnabled(false);
    OnToolWindowClosed(window, ToolIndex("Play"));
}

// Without a request for a new background, Play simply becomes idle. With one, the tool bar moves
// from Play to Auto Focus as if that tool had been clicked.
void MainFrame::OnCheckBackgroundClosed()
{
    const int play = ToolIndex("Play");
    const int focus = ToolIndex("Auto Focus");
    if (!GetTestInfo().create_background) {
        SetToolsIdle(play);
        return;
    }
    for (const Tool& t : tools_) {
        toolbar_->EnableTool(t.tool->GetId(), false);
    }
    // Both labels are added in Init, so the two indexes are valid here and need no check.
    toolbar_->EnableTool(tools_[focus].tool->GetId(), true);
    SetToolIcon(focus, tools_[focus].highlighted_icon);
    SetToolIcon(play, tools_[play].icon);
    // Opened after the icons and states are set: if it fails, OpenFromTool's reset to idle is then
    // the last change and is not overwritten.
    OpenFromTool(focus, tools_[focus].open);
    toolbar_->Refresh();
}

void MainFrame::OnTestInformationClosed()
{
    TestInfo& info = GetTestInfo();
    const int play = ToolIndex("Play");
    if (!info.accepted) {
        SetToolsIdle(play);
        return;
    }
    // The acceptance counts once; left set, closing the next test information window without
    // accepting would start a run.
    info.accepted = false;
    camera_panel_->SetCornerText("", info.sample_name);
    patch_graph_->Clear();
    camera_patch_list_->Clear();
    // "Play" stays the one enabled tool while the run window is open.
    wxCommandEvent event;
    OpenFromTool(play, [&] { OnRunToolClick(event, toolbar_); });
}

// Opens the connect window beside the given tool bar, or raises the one already open.
void MainFrame::OnChoiceToolClick(wxToolBar* toolbar)
{
    if (connect_device_) {
        connect_device_->Raise();
        return;
    }
    auto* window = new wxFrame(this, wxID_ANY, "Connect Device", wxDefaultPosition, wxDefaultSize,
                               wxDEFAULT_FRAME_STYLE, "frame");
    connect_device_ = window;
    auto* box = SetStyledRootSizer(window, new wxBoxSizer(wxVERTICAL), BaseStyleSelectors());
    AddStyled(box, new ConnectFrame(window), BaseStyleSelectors())->Init();
    window->SetWindowStyleFlag(window->GetWindowStyleFlag() | wxSTAY_ON_TOP);
    window->Show();
    window->Fit();
    // Comes after Fit because the position is worked out from the window's size.
    window->Move(PlaceBesideWindow(this, window->GetSize(), toolbar));
    std::weak_ptr<int> alive = alive_;
    // Destroy events of controls inside the window also travel up to this handler, so the tools
    // are made idle only if ReleaseChild returns true. The expiry test comes first, as the frame
    // may be going away.
    window->Bind(wxEVT_DESTROY, [this, alive](wxWindowDestroyEvent& event) {
        event.Skip();
        if (!alive.expired() && ReleaseChild(connect_device_, event)) {
            SetToolsIdle(-1);
        }
    });
    StyleChild(window, true);
}

} // namespace kz::ui
