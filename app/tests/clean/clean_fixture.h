#pragma once

// The cleaning window over the simulated instrument: the pump is axis 2 at 0.001 units per pulse, so the
// default clean speed 1.0 jogs it at -1000 pulses/s, and a run counts 3 seconds. The rig's slug fills the
// view from the start and leaves it after 2.4 s of cleaning. Remote calls are made as the remote-control
// server makes them: from a coroutine on the UI executor.

#include "kz/devices.h"
#include "kz/event_loop.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/style_ui.h"
#include "kz/testing/gui.h"
#include "kz/testing/rig.h"
#include "kz/testing/scripted_frames.h"
#include "kz/testing/test_env.h"
#include "kz/ui/clean_dialog.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/weakref.h>

namespace kz::ui::testing {

using namespace std::chrono_literals;

inline constexpr int kPumpAxis = 2;
inline constexpr int32_t kCleanPulses = -1000;
inline constexpr uint32_t kJogMode = 0;
inline constexpr const char* kSpeedKey = "/device/clean/clean_speed";
inline constexpr const char* kSecondsKey = "/device/clean/clean_seconds";

inline asio::awaitable<void> AsyncCall(std::function<void()> call)
{
    call();
    co_return;
}

inline std::filesystem::path PictureFile()
{
    return kz::testing::DevRoot() / "res" / "icons" / "cleanL.png";
}

// A picture as the icon "cleanL" (a blue drop on white); the test's roots go with the test.
inline bool WritePicture()
{
    std::filesystem::create_directories(PictureFile().parent_path());
    wxImage image(96, 96);
    image.SetRGB(wxRect(0, 0, 96, 96), 255, 255, 255);
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 96; ++x) {
            if ((x - 48) * (x - 48) + (y - 56) * (y - 56) < 30 * 30 || (y < 56 && std::abs(x - 48) * 56 < y * 30)) {
                image.SetRGB(x, y, 47, 109, 181);
            }
        }
    }
    const bool saved = image.SaveFile(wxString::FromUTF8(PictureFile().string()), wxBITMAP_TYPE_PNG);
    Res::LoadIcons();
    return saved;
}

struct Controls {
    wxStaticBitmap* picture;
    wxStaticText* status;
    wxButton* start;
    wxButton* cancel;
};

class CleanTest : public kz::testing::GuiTest {
protected:
    CleanTest() { NewRig(); }
    ~CleanTest() override
    {
        CloseAllWindows();
        scripted.reset();
        rig.reset();
        Res::LoadConfig();
        Res::LoadIcons();
        LoadStyles();
    }

    // A fresh instrument (the pump back at 0), with the test's settings.
    void NewRig()
    {
        CloseAllWindows();
        scripted.reset();
        rig.reset();
        rig = std::make_unique<kz::testing::Rig>(kz::testing::CleanSlugRig());
        Res::Set(3, kSecondsKey);
        Res::Set(nlohmann::json::parse(R"({
            "#image_large": {"min_w": 96, "min_h": 96},
            "#nomorl_dir_btn": {"bg": "#2f6db5", "fg": "#ffffff", "min_w": 80, "min_h": 34},
            ".non_prop": {"prop": 0},
            ".base": {"border": 4}})"),
                 "/styles");
        LoadStyles();
    }

    // A new window, built, shown and styled as its opener does.
    CleanDialog* Open()
    {
        auto* dialog = new CleanDialog(nullptr);
        dialog->Initialize();
        dialog->SetWindowStyle(dialog->GetWindowStyle() | wxSTAY_ON_TOP);
        dialog->Show();
        dialog->Fit();
        ApplyStyles(dialog);
        dialog->Fit();
        dialog->Layout();
        window = dialog;
        return dialog;
    }
    Controls Find() const
    {
        return {dynamic_cast<wxStaticBitmap*>(kz::testing::FindByName(window, "staticBitmap")),
                dynamic_cast<wxStaticText*>(kz::testing::FindByName(window, "staticText")),
                dynamic_cast<wxButton*>(kz::testing::FindByLabel(window, "Start")),
                dynamic_cast<wxButton*>(kz::testing::FindByLabel(window, "Cancel"))};
    }
    std::string Status() const { return window ? Find().status->GetLabelText().utf8_string() : "closed"; }
    bool Gone() const { return !window; }

    // The call on the UI executor, as a remote request runs; rethrows what it raised.
    void Remote(const std::function<void()>& call)
    {
        if (std::exception_ptr error = EventLoop::Run(AsyncCall(call))) {
            std::rethrow_exception(error);
        }
    }
    void RemoteStart()
    {
        Remote([this] { window->OnStart(); });
    }
    void RemoteStop()
    {
        Remote([this] { window->OnStop(); });
    }

    bool WaitStatus(const std::string& status, std::chrono::milliseconds deadline = 20s)
    {
        return PumpUntil([&] { return Status() == status; }, deadline);
    }

    SimAxisView Axis() { return rig->Sim().Motors().Axis(kPumpAxis); }
    bool Jogging(int32_t speed = kCleanPulses)
    {
        const SimAxisView a = Axis();
        return a.busy && a.enabled && a.mode == kJogMode && a.speed == speed;
    }
    bool PumpIdle()
    {
        const SimAxisView a = Axis();
        return !a.busy && !a.enabled;
    }

    std::unique_ptr<kz::testing::Rig> rig;
    std::unique_ptr<kz::testing::ScriptedSink> scripted;
    wxWeakRef<CleanDialog> window;
};

} // namespace kz::ui::testing
