#include "kz/ui/main_frame.h"

#include "kz/devices.h"
#include "kz/error.h"
#include "kz/res.h"
#include "kz/style_ui.h"
#include "kz/styled_layout.h"
#include "kz/ui/camera_panel.h"
#include "kz/ui/camera_patch_list_panel.h"
#include "kz/ui/check_background_frame.h"
#include "kz/ui/connect_frame.h"
#include "kz/ui/patch_graph_panel.h"
#include "kz/ui/place_beside_window.h"
#include "kz/ui/test_info.h"
#include "kz/ui/test_information_frame.h"

#include <exception>
#include <spdlog/spdlog.h>
#include <wx/bitmap.h>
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
        wxLogNull quiet;
        bitmap.LoadFile(wxString::FromUTF8(file), wxBITMAP_TYPE_ANY);
    }
    if (!bitmap.IsOk()) {
        spdlog::error("MainFrame: cannot load the icon '{}' from {}", name, file);
    }
    return bitmap;
}

} // namespace

MainFrame::MainFrame(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "KZ", wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame")
{
}

MainFrame::~MainFrame()
{
    // Windows that go after the frame find their handlers disarmed.
    alive_.reset();
    DestroyChild(device_control_);
    DestroyChild(connect_device_);
    // The run window goes here, before the test information.
    DestroyChild(test_information_);
    // The auto-focus and clean windows go here, before the background prompt.
    DestroyChild(check_background_);
    spdlog::info("MainFrame: closed");
}

void MainFrame::Init()
{
    toolbar_ = CreateToolBar(wxTB_VERTICAL, wxID_ANY, "toolbar");
    // The tool windows' issue gives the other tools their windows.
    AddTool("Auto Focus", "focus", "focus1", nullptr);
    AddTool("Clean", "water", "water1", nullptr);
    AddTool("Play", "play", "play1", [this] { OnTestInfoToolClick(); });
    AddTool("Device Setting", "settings", "settings1", nullptr);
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
    Bind(wxEVT_MENU, &MainFrame::OnToolClick, this, wxID_ANY, wxID_ANY);

    TestInfo& info = GetTestInfo();
    info.blank_made = false;
    info.flow_rate = "200";
}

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
    if (tool >= 0 && tool < static_cast<int>(tools_.size())) {
        toolbar_->SetToolNormalBitmap(tools_[tool].tool->GetId(), LoadIcon(icon));
    }
}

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
        toolbar_->EnableTool(tools_[i].tool->GetId(), true);
        SetToolIcon(clicked, tools_[i].highlighted_icon);
        try {
            tools_[i].open();
        } catch (const std::exception& e) {
            spdlog::error("MainFrame: opening '{}' failed: {}", tools_[i].label, e.what());
            SetToolsIdle(clicked);
            return;
        }
    }
    toolbar_->Refresh();
}

void MainFrame::PlaceChild(wxWindow* window) const
{
    window->Move(GetPosition().x + toolbar_->GetPosition().x + toolbar_->GetSize().x + 100, GetPosition().y + 40);
}

void MainFrame::StyleChild(wxWindow* window, bool reload_styles)
{
    if (reload_styles) {
        LoadStyles();
    }
    ApplyStyles(window);
}

void MainFrame::OnTestInfoToolClick()
{
    TestInfo& info = GetTestInfo();
    info.create_background = false;
    if (!info.blank_made) {
        if (!check_background_) {
            OpenChild<CheckBackgroundFrame>(
                check_background_,
                [this] {
                    auto* w = new CheckBackgroundFrame(this);
                    w->Init();
                    return w;
                },
                [this] { OnCheckBackgroundClosed(); }, false);
        }
    } else if (!test_information_) {
        OpenChild<TestInformationFrame>(
            test_information_,
            [this] {
                auto* w = new TestInformationFrame(this);
                w->Init();
                return w;
            },
            [this] { OnTestInformationClosed(); });
    }
}

void MainFrame::OnCheckBackgroundClosed()
{
    const int play = ToolIndex("Play");
    const int focus = ToolIndex("Auto Focus");
    if (GetTestInfo().create_background && focus >= 0 && tools_[focus].open) {
        for (const Tool& t : tools_) {
            toolbar_->EnableTool(t.tool->GetId(), false);
        }
        toolbar_->EnableTool(tools_[focus].tool->GetId(), true);
        SetToolIcon(focus, tools_[focus].highlighted_icon);
        SetToolIcon(play, tools_[play].icon);
        try {
            tools_[focus].open();
        } catch (const std::exception& e) {
            spdlog::error("MainFrame: opening '{}' failed: {}", tools_[focus].label, e.what());
            SetToolsIdle(focus);
        }
        toolbar_->Refresh();
        return;
    }
    SetToolsIdle(play);
}

void MainFrame::OnTestInformationClosed()
{
    TestInfo& info = GetTestInfo();
    if (info.accepted) {
        info.accepted = false;
        camera_panel_->SetCornerText("", info.sample_name);
        patch_graph_->Clear();
        camera_patch_list_->Clear();
        // The run window's issue opens the run window here; until then the tool bar goes back to idle.
    }
    SetToolsIdle(ToolIndex("Play"));
}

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
    window->Move(PlaceBesideWindow(this, window->GetSize(), toolbar));
    std::weak_ptr<int> alive = alive_;
    window->Bind(wxEVT_DESTROY, [this, alive](wxWindowDestroyEvent& event) {
        event.Skip();
        if (!alive.expired() && ReleaseChild(connect_device_, event)) {
            SetToolsIdle(-1);
        }
    });
    StyleChild(window, true);
}

} // namespace kz::ui
