#pragma once

// Reaches the main frame's tools, windows and handlers for the window tests, and reads its tool bar back:
// which tools are enabled and which icon each shows.

#include "kz/res.h"
#include "kz/ui/auto_focus_dialog.h"
#include "kz/ui/check_background_frame.h"
#include "kz/ui/clean_dialog.h"
#include "kz/ui/main_frame.h"
#include "kz/ui/run_dialog.h"
#include "kz/ui/test_information_frame.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <wx/bitmap.h>
#include <wx/event.h>
#include <wx/frame.h>
#include <wx/toolbar.h>

namespace kz::ui {

// Reaches the frame's tools and windows for the tests.
struct MainFrameAccess {
    static std::vector<wxToolBarToolBase*> Tools(MainFrame& f)
    {
        std::vector<wxToolBarToolBase*> tools;
        for (const MainFrame::Tool& t : f.tools_) {
            tools.push_back(t.tool);
        }
        return tools;
    }
    // Makes the tool open a plain test window by the frame's rule, its closing making the tool bar idle.
    static void OpenTestChild(MainFrame& f, int tool, wxFrame*& member)
    {
        f.tools_[tool].open = [&f, tool, &member] {
            f.OpenChild<wxFrame>(
                member, [&f] { return new wxFrame(&f, wxID_ANY, "Test Child", wxDefaultPosition, wxSize(200, 100)); },
                nullptr, [&f, tool](const wxWindow*) { f.SetToolsIdle(tool); });
        };
    }
    static void SetOpen(MainFrame& f, int tool, std::function<void()> open) { f.tools_[tool].open = std::move(open); }
    // Runs the tool's open handler without the tool bar's part.
    static void OpenTool(MainFrame& f, int tool) { f.tools_[tool].open(); }
    static void OpenConnectDevice(MainFrame& f) { f.OnChoiceToolClick(f.toolbar_); }
    static wxFrame* ConnectDevice(MainFrame& f) { return f.connect_device_; }
    static wxFrame* CheckBackground(MainFrame& f) { return f.check_background_; }
    static wxFrame* TestInformation(MainFrame& f) { return f.test_information_; }
    static CameraPanel* Camera(MainFrame& f) { return f.camera_panel_; }
    static PatchGraphPanel* Graph(MainFrame& f) { return f.patch_graph_; }
    static CameraPatchListPanel* Patches(MainFrame& f) { return f.camera_patch_list_; }
    static AutoFocusDialog* AutoFocus(MainFrame& f) { return f.auto_focus_; }
    static CleanDialog* Clean(MainFrame& f) { return f.clean_; }
    static RunDialog* Run(MainFrame& f) { return f.run_; }
    static wxFrame* DeviceControl(MainFrame& f) { return f.device_control_; }
    // The run window opened as the background prompt's and the form's chains and the bridge open it.
    static void OpenRun(MainFrame& f)
    {
        wxCommandEvent event;
        f.OnRunToolClick(event, f.GetToolBar());
    }
};

namespace testing {

enum ToolIndex { kFocus, kClean, kPlay, kSettings };
inline const char* const kLabels[] = {"Auto Focus", "Clean", "Play", "Device Setting"};
inline const char* const kIcons[] = {"focus", "water", "play", "settings"};

inline bool SameImage(const wxBitmap& bitmap, const std::string& icon)
{
    const wxImage a = bitmap.ConvertToImage();
    wxImage b(wxString::FromUTF8(Res::GetIcon(icon).string()), wxBITMAP_TYPE_ANY);
    if (!a.IsOk() || !b.IsOk() || a.GetSize() != b.GetSize()) {
        return false;
    }
    const int n = a.GetWidth() * a.GetHeight() * 3;
    return std::equal(a.GetData(), a.GetData() + n, b.GetData());
}

// A window-test fixture (Base: a GuiTest) with the frame under test and its tool bar: clicks as the tool
// bar sends them, and the idle and busy states checked.
template <typename Base>
class ToolBarTest : public Base {
protected:
    std::vector<wxToolBarToolBase*> Tools() { return MainFrameAccess::Tools(*frame); }

    void ClickTool(int tool) { Command(Tools()[tool]->GetId()); }
    void Command(int id)
    {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(frame->GetTools());
        wxPostEvent(frame->GetEventHandler(), event);
        this->Pump();
        this->Pump();
    }

    // The enabled tools, and which shows its highlighted icon.
    std::vector<bool> Enabled()
    {
        std::vector<bool> enabled;
        for (wxToolBarToolBase* t : Tools()) {
            enabled.push_back(frame->GetTools()->GetToolEnabled(t->GetId()));
        }
        return enabled;
    }
    void ExpectIcons(int highlighted)
    {
        for (int i = 0; i < 4; ++i) {
            const std::string icon = std::string(kIcons[i]) + (i == highlighted ? "1" : "");
            EXPECT_TRUE(SameImage(Tools()[i]->GetNormalBitmap(), icon)) << kLabels[i] << " should show " << icon;
        }
    }
    void ExpectIdle()
    {
        EXPECT_EQ(Enabled(), std::vector<bool>(4, true));
        ExpectIcons(-1);
    }
    void ExpectBusy(int tool)
    {
        std::vector<bool> only(4, false);
        only[tool] = true;
        EXPECT_EQ(Enabled(), only);
        ExpectIcons(tool);
    }

    MainFrame* frame = nullptr;
};

} // namespace testing
} // namespace kz::ui
