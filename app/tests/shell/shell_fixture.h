#pragma once

// The fixture of the application shell's window tests: the GUI test application with the test information
// record put back after each test, and helpers that open a window as the main frame does.

#include "kz/res.h"
#include "kz/style_ui.h"
#include "kz/testing/test_env.h"
#include "kz/testing/gui.h"
#include "kz/ui/test_info.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/weakref.h>

namespace kz::ui::testing {

// The icons that ship with the application, in the test's development root.
inline void InstallShippedIcons()
{
    namespace fs = std::filesystem;
    const fs::path dir = kz::testing::DevRoot() / "res" / "icons";
    fs::create_directories(dir);
    for (const auto& file : fs::directory_iterator(KZ_SHIPPED_ICONS)) {
        fs::copy_file(file.path(), dir / file.path().filename(), fs::copy_options::overwrite_existing);
    }
    Res::LoadIcons();
}

class ShellTest : public kz::testing::GuiTest {
protected:
    ShellTest() : saved_(GetTestInfo())
    {
        GetTestInfo() = TestInfo{};
    }
    ~ShellTest() override
    {
        CloseAllWindows();
        GetTestInfo() = saved_;
    }

    // On top, shown, fitted, at the screen's corner and styled, as the main frame opens its windows.
    void ShowAsTool(wxFrame* frame)
    {
        frame->SetWindowStyleFlag(frame->GetWindowStyleFlag() | wxSTAY_ON_TOP);
        frame->Show();
        frame->Fit();
        frame->Move(20, 20);
        LoadStyles();
        ApplyStyles(frame);
        PumpFor(std::chrono::milliseconds(100));
    }

    // Pumps, idle handlers included, until the window has been deleted; tells whether it was.
    bool Gone(const wxWeakRef<wxWindow>& window)
    {
        return PumpUntil(
            [&] {
                wxTheApp->ProcessIdle();
                return !window;
            },
            std::chrono::seconds(5));
    }

    void Screenshot(wxWindow* window, const std::string& name)
    {
        PumpFor(std::chrono::milliseconds(150));
        EXPECT_FALSE(kz::testing::SaveWindowPng(window, name).empty()) << name;
    }

private:
    TestInfo saved_;
};

} // namespace kz::ui::testing
