#include "kz/testing/wx_console.h"

#include <stdexcept>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

namespace kz::testing {

WxConsoleApp::WxConsoleApp()
{
    wxApp::SetInstance(new wxAppConsole);
    int argc = 1;
    char name[] = "kz_test";
    char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv)) {
        throw std::runtime_error("wxEntryStart failed");
    }
    loop_.reset(new wxEventLoop);
    activator_ = std::make_unique<wxEventLoopActivator>(loop_.get());
}

WxConsoleApp::~WxConsoleApp()
{
    // The loop must go before the library is cleaned up.
    activator_.reset();
    loop_.reset();
    wxEntryCleanup();
}

void WxConsoleApp::Pump(std::chrono::milliseconds slice)
{
    loop_->DispatchTimeout(static_cast<unsigned long>(slice.count()));
    if (wxTheApp) {
        wxTheApp->ProcessPendingEvents();
    }
}

bool WxConsoleApp::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        Pump();
    }
    return true;
}

} // namespace kz::testing
