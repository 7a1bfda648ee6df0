#pragma once

// The fixture of the main frame's tool-window and remote tests: the main frame over the simulated
// instrument of the rig (stages x, y, pump and its simulated camera), quick procedure settings and the
// shipped icons.

#include "main_frame_access.h"
#include "shell_fixture.h"

#include "kz/devices.h"
#include "kz/dirs.h"
#include "kz/event_loop.h"
#include "kz/res.h"
#include "kz/testing/gui.h"
#include "kz/testing/rig.h"
#include "kz/testing/test_env.h"
#include "kz/ui/main_frame.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>
#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/toolbar.h>
#include <wx/weakref.h>

namespace kz::ui::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr int kPumpAxis = 2;

// A configuration value set for the scope and put back after it.
class ScopedSetting {
public:
    ScopedSetting(std::string pointer, const nlohmann::json& value) : pointer_(std::move(pointer))
    {
        previous_ = Res::Get(pointer_);
        Res::Set(value, pointer_);
    }
    ~ScopedSetting() { Res::Set(previous_, pointer_); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string pointer_;
    nlohmann::json previous_;
};

// The files of the data folder.
inline std::set<fs::path> DataFiles()
{
    std::set<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(GetDataDir(), ec)) {
        files.insert(entry.path());
    }
    return files;
}

class ToolsTest : public ToolBarTest<ShellTest> {
protected:
    explicit ToolsTest(kz::testing::RigOptions options = kz::testing::QuickFocusRig())
    {
        rig = std::make_unique<kz::testing::Rig>(options);
        InstallShippedIcons();
        // The quick auto-focus settings and three seconds of cleaning.
        kz::testing::UseQuickFocusSettings();
        Res::Set(3, "/device/clean/clean_seconds");
        Res::Set(nlohmann::json::parse(R"({
            "#stage_dir_btn": {"bg": "#dde4ee"},
            "#nomorl_dir_btn": {"bg": "#2f6db5", "fg": "#ffffff", "min_w": 60, "min_h": 34},
            "#image_large": {"min_w": 96, "min_h": 96},
            ".non_prop": {"prop": 0},
            ".base": {"border": 4}})"),
                 "/styles");
        LoadStyles();
    }
    ~ToolsTest() override
    {
        CloseAllWindows();
        rig.reset();
        std::error_code ec;
        for (const fs::path& file : DataFiles()) {
            if (!data_before_.count(file)) {
                fs::remove_all(file, ec);
            }
        }
        Res::LoadConfig();
        LoadStyles();
    }

    MainFrame* Open()
    {
        frame = new MainFrame(nullptr);
        frame->Init();
        frame->Show();
        frame->Fit();
        frame->Move(0, 0);
        LoadStyles();
        ApplyStyles(frame);
        PumpFor(100ms);
        return frame;
    }

    // The top-level windows shown with that title.
    static int Shown(const wxString& title)
    {
        int n = 0;
        for (wxWindow* w : wxTopLevelWindows) {
            n += w->GetLabel() == title && w->IsShown() && !w->IsBeingDeleted();
        }
        return n;
    }
    // Beside the tool bar as the frame places its windows.
    void ExpectPlaced(wxWindow* window)
    {
        wxToolBar* bar = frame->GetTools();
        EXPECT_EQ(window->GetPosition(),
                  wxPoint(frame->GetPosition().x + bar->GetPosition().x + bar->GetSize().x + 100,
                          frame->GetPosition().y + 40));
        EXPECT_TRUE(window->HasFlag(wxSTAY_ON_TOP));
    }
    // Saves what the screen shows of the window once every open window has been repainted.
    void Shot(wxWindow* window, const std::string& name)
    {
        for (wxWindow* w : wxTopLevelWindows) {
            w->Refresh();
        }
        PumpFor(500ms);
        EXPECT_FALSE(kz::testing::SaveWindowPng(window, name).empty()) << name;
    }
    // Closes the window as its close box does and pumps until it has been deleted.
    bool CloseAndWait(wxWindow* window)
    {
        wxWeakRef<wxWindow> gone = window;
        window->Close();
        return Gone(gone);
    }

    SimAxisView Axis(int index) { return rig->Sim().Motors().Axis(index); }

    std::unique_ptr<kz::testing::Rig> rig;

private:
    std::set<fs::path> data_before_ = DataFiles();
};

} // namespace kz::ui::testing
