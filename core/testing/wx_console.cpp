/*
 * Starts wxWidgets by hand around a given application object and drives its event loop in slices
 * from the test, with no main loop running. The constructor brings the library up, then creates
 * the loop from the application's traits and makes it the active one. PumpFor and PumpUntil repeat
 * Pump against a steady clock, and the destructor takes things down in reverse order.
 */
#include "kz/testing/wx_console.h"

#include <stdexcept>
#include <wx/app.h>
#include <wx/apptrait.h>
#include <wx/evtloop.h>
#include <wx/init.h>

namespace kz::testing {

WxTestApp::WxTestApp(wxAppConsole* app)
{
    // Must come before wxEntryStart, which uses an application object already set instead of
    // creating its own.
    wxAppConsole::SetInstance(app);
    int argc = 1;
    char name[] = "kz_test";
    char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) {
        throw std::runtime_error("wxEntryStart failed");
    }
    loop_.reset(wxTheApp->GetTraits()->CreateEventLoop());
    activator_ = std::make_unique<wxEventLoopActivator>(loop_.get());
}

WxTestApp::~WxTestApp()
{
    // Objects destroyed with Destroy() go at idle time; the loop must go before the library is cleaned up.
    if (wxTheApp) {
        wxTheApp->ProcessIdle();
    }
    // The activator holds a plain pointer to the loop, so it has to go first.
    activator_.reset();
    loop_.reset();
    wxEntryCleanup();
}

void WxTestApp::Pump(std::chrono::milliseconds slice)
{
    loop_->DispatchTimeout(static_cast<unsigned long>(slice.count()));
    if (wxTheApp) {
        // Pending calls and idle handlers run even when the wait above timed out without an event.
        wxTheApp->ProcessPendingEvents();
        wxTheApp->ProcessIdle();
    }
}

void WxTestApp::PumpFor(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        Pump();
    }
}

bool WxTestApp::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is asked before the clock, so one that already holds succeeds without pumping,
    // even with a deadline of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        Pump();
    }
    return true;
}

WxConsoleApp::WxConsoleApp() : WxTestApp(new wxAppConsole) {}

WxConsoleApp::WxConsoleApp(wxAppConsole* app) : WxTestApp(app) {}

} // namespace kz::testing
