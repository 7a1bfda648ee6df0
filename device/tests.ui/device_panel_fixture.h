#pragma once

// The fixture of the hand-control panels: window tests on the simulated instrument of the rig, with the
// strobe clock at 32 MHz and a style sheet for the panels' selectors. The user layer that a panel saves
// goes with the test.

#include "kz/devices.h"
#include "kz/dirs.h"
#include "kz/res.h"
#include "kz/style_ui.h"
#include "kz/styled_layout.h"
#include "kz/testing/gui.h"
#include "kz/testing/rig.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <nlohmann/json.hpp>
#include <wx/frame.h>
#include <wx/sizer.h>

namespace kz::ui::testing {

inline std::filesystem::path UserFile(const std::filesystem::path& root)
{
    return root / "res" / "config" / "90 user.json";
}

inline void RemoveUserFiles()
{
    std::error_code ec;
    for (const std::filesystem::path& root : GetRoots()) {
        std::filesystem::remove(UserFile(root), ec);
    }
}

// A top-level frame at the screen's corner with the panel laid out in it.
inline wxFrame* NewHost(const char* title)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, title, wxPoint(0, 0), wxDefaultSize);
    frame->SetSizer(new wxBoxSizer(wxHORIZONTAL));
    return frame;
}

inline void ShowStyled(wxFrame* frame)
{
    ApplyStyles(frame);
    frame->Fit();
    frame->Show();
    frame->Layout();
}

class PanelRigTest : public kz::testing::GuiTest {
protected:
    PanelRigTest()
    {
        // Devices made again with the clock of the count examples.
        Devices::Shutdown();
        Res::Set(32000000, "/device/strobe/clock_hz");
        Res::Set(nlohmann::json::parse(R"({
            "#stage_dir_btn": {"bg": "#dde4ee"},
            "#nomorl_dir_btn": {"bg": "#2f6db5", "fg": "#ffffff", "min_w": 60, "min_h": 34},
            "#offtime_panel": {"bg": "#eee8dc"},
            ".non_prop": {"prop": 0},
            ".base": {"border": 4}})"),
                 "/styles");
        LoadStyles();
        Devices::Init();
    }
    ~PanelRigTest() override
    {
        CloseAllWindows();
        rig.reset();
        RemoveUserFiles();
        Res::LoadConfig();
        LoadStyles();
    }

    // A new host frame holding a panel of type P (made with the arguments after its parent), built, laid
    // out and shown as the device-control window does it.
    template <typename P, typename... Args>
    P* OpenInHost(wxFrame*& host, const char* title, Args&&... args)
    {
        host = NewHost(title);
        auto* panel = new P(host, std::forward<Args>(args)...);
        panel->Init();
        AddStyled(host->GetSizer(), panel, BaseStyleSelectors());
        ShowStyled(host);
        return panel;
    }
    // Destroys the host frame and lets the toolkit delete it with its panels.
    void CloseHost(wxFrame*& host)
    {
        host->Destroy();
        Pump();
        host = nullptr;
    }

    std::unique_ptr<kz::testing::Rig> rig = std::make_unique<kz::testing::Rig>();
};

} // namespace kz::ui::testing
