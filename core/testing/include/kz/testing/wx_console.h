#pragma once

#include <chrono>
#include <functional>
#include <memory>

class wxEventLoopBase;
class wxEventLoopActivator;

namespace kz::testing {

// A console wx application with a hand-pumped event loop, for tests without a display.
class WxConsoleApp {
public:
    WxConsoleApp();
    ~WxConsoleApp();
    WxConsoleApp(const WxConsoleApp&) = delete;
    WxConsoleApp& operator=(const WxConsoleApp&) = delete;

    // Dispatches events and pending calls once, waiting at most 'slice' for an event.
    void Pump(std::chrono::milliseconds slice = std::chrono::milliseconds(5));
    // Pumps until done() holds or the deadline passes; returns done().
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20));

private:
    std::unique_ptr<wxEventLoopBase> loop_;
    std::unique_ptr<wxEventLoopActivator> activator_;
};

} // namespace kz::testing
