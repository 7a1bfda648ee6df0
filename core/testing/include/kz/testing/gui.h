#pragma once

// Window tests (library kz_testing_ui, run under a virtual display): the fixture with a GUI application
// and the event loop, events sent to real controls, and PNGs of windows and offscreen renders.

#include "kz/testing/event_loop_scope.h"
#include "kz/testing/wx_console.h"

#include <chrono>
#include <clocale>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <wx/event.h>
#include <wx/gdicmn.h>
#include <wx/image.h>

class wxDC;
class wxWindow;

namespace kz::testing {

// A GUI wx application whose handler exceptions and wx assertions fail the running test.
class GuiApp : public WxTestApp {
public:
    GuiApp();
};

// The fixture of window tests: the GUI application, the image handlers and the event loop (pumped by the
// application's loop). Top-level windows still open at the end are destroyed before the event loop goes,
// so their task groups stop while it runs.
class GuiTest : public ::testing::Test {
protected:
    GuiTest();
    ~GuiTest() override;

    void Pump() { app.Pump(); }
    void PumpFor(std::chrono::milliseconds d) { app.PumpFor(d); }
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        return app.PumpUntil(done, deadline);
    }
    // Destroys every open top-level window and lets the toolkit delete them.
    void CloseAllWindows();

    // Events queued to the control as the toolkit queues them, then pumped until the queue is empty.
    // A button click (wxEVT_BUTTON with the control's id and object).
    void Click(wxWindow* control);
    // A mouse event at a position in the control's client coordinates (left button held for left-down and
    // for motion with dragging).
    void Mouse(wxWindow* control, wxEventType type, wxPoint position, bool dragging = false);
    void CaptureLost(wxWindow* control);
    // A real press with the pointer on the control's centre, held for the duration, then released
    // (wxUIActionSimulator: the X server's test extension). The control must be shown.
    void PressAndHold(wxWindow* control, std::chrono::milliseconds hold);

    GuiApp app;
    EventLoopScope loop;
};

// The first window below parent (depth first, parent included) with that label or name; null when none.
wxWindow* FindByLabel(wxWindow* parent, const wxString& label);
wxWindow* FindByName(wxWindow* parent, const wxString& name);
// Every window below parent (parent included) of type T, depth first.
template <typename T>
std::vector<T*> FindAll(wxWindow* parent);

// The folder of the screenshots: $KZ_SCREENSHOT_DIR, else "screenshots" in the working folder.
std::filesystem::path ScreenshotDir();
// Saves the image as "<name>.png" there; returns the path, or an empty path when that failed.
std::filesystem::path SavePng(const wxImage& image, const std::string& name);
// Saves what the screen shows of the window (it must be shown and painted), cut from the screen with
// ImageMagick's import.
std::filesystem::path SaveWindowPng(wxWindow* window, const std::string& name);
// Draws into a fresh bitmap of the size through a memory DC and returns its pixels.
wxImage RenderOffscreen(wxSize size, const std::function<void(wxDC&)>& draw);

// Switches the C library's locale (LC_ALL) for the scope and restores the previous one.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* name);
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    std::string previous_;
};

namespace detail {
void Walk(wxWindow* parent, const std::function<void(wxWindow*)>& visit);
}

template <typename T>
std::vector<T*> FindAll(wxWindow* parent)
{
    std::vector<T*> found;
    detail::Walk(parent, [&](wxWindow* w) {
        if (auto* t = dynamic_cast<T*>(w)) {
            found.push_back(t);
        }
    });
    return found;
}

} // namespace kz::testing
