#pragma once

#include <chrono>
#include <functional>
#include <memory>

class wxAppConsole;
class wxEventLoopBase;
class wxEventLoopActivator;

namespace kz::testing {

// A wx application with a hand-pumped event loop (the kind its traits make), for tests.
class WxTestApp {
public:
    ~WxTestApp();
    WxTestApp(const WxTestApp&) = delete;
    WxTestApp& operator=(const WxTestApp&) = delete;

    // Dispatches events, pending calls and idle handlers once, waiting at most 'slice' for an event.
    void Pump(std::chrono::milliseconds slice = std::chrono::milliseconds(5));
    // Pumps for the whole duration.
    void PumpFor(std::chrono::milliseconds duration);
    // Pumps until done() holds or the deadline passes; returns done().
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20));

protected:
    // Starts the library with this application object (wx owns it). Throws when that fails.
    explicit WxTestApp(wxAppConsole* app);

private:
    std::unique_ptr<wxEventLoopBase> loop_;
    std::unique_ptr<wxEventLoopActivator> activator_;
};

// A console wx application, for tests without a display.
class WxConsoleApp : public WxTestApp {
public:
    WxConsoleApp();
    // With a console application object of the test's own (wx owns it from here on).
    explicit WxConsoleApp(wxAppConsole* app);
};

} // namespace kz::testing
