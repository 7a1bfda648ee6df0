#pragma once

// What the window benchmarks share: the wx application with the event loop around a benchmark's body, and
// the figures they print.

#include "kz/event_loop.h"
#include "kz/testing/wx_gui.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <spdlog/spdlog.h>
#include <vector>

namespace kz::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The q quantile (0 to 1) of the samples; 0 without samples.
inline double Quantile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Logs warnings and worse only, makes the wx application on the display and starts the event loop, runs
// body with the application, then shuts the event loop down. Without a display: says so and returns 1.
template <typename Body>
int RunWithWx(Body body)
{
    spdlog::set_level(spdlog::level::warn);
    std::unique_ptr<kz::testing::WxGuiApp> app;
    try {
        app = std::make_unique<kz::testing::WxGuiApp>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "no display: %s\n", e.what());
        return 1;
    }
    kz::EventLoop::Init();
    body(*app);
    kz::EventLoop::Shutdown();
    return 0;
}

} // namespace kz::bench
