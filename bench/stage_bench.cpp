// Stage timings against the simulated instrument on a pseudo-terminal, with the line paced at 115200 baud:
//   - how long the UI thread is blocked while the registry configures six stages (each initialisation is
//     about twelve bus transactions);
//   - the period of one pass of the wait loop (status read, position read, publication, sleep of the poll
//     interval) on a busy axis, at the default poll interval of 10 ms and at 1 ms.
//
//   kz_stage_bench [baud]    (default 115200; 0: as fast as the pty goes)

#include "kz/devices.h"
#include "kz/event_loop.h"
#include "kz/instrument_sim.h"
#include "kz/res.h"
#include "kz/stage.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Passes of the wait loop over a busy axis within `span`, and their mean period.
void WaitPasses(const std::shared_ptr<kz::Stage>& stage, std::chrono::milliseconds span)
{
    int passes = 0;
    auto token = stage->Subscribe([&passes](const kz::Stage&) { ++passes; });
    if (std::exception_ptr e = kz::EventLoop::Run(stage->AsyncJog(0.5, false))) {
        std::rethrow_exception(e);
    }
    stage->ClearTimedOut();
    passes = 0;
    const auto start = Clock::now();
    // The limit stops the axis; the passes after it (stop commands until the axis stands) count as well.
    if (std::exception_ptr e = kz::EventLoop::Run(stage->AsyncWaitStopped(span))) {
        std::rethrow_exception(e);
    }
    const double elapsed = Ms(Clock::now() - start);
    (void)kz::EventLoop::Run(stage->AsyncEnable(false));
    fmt::print("{:<48} {:>4} passes in {:>7.1f} ms: {:>6.2f} ms per pass\n",
               fmt::format("wait loop, poll interval {} ms", stage->PollInterval().count() / 1'000'000), passes,
               elapsed, elapsed / std::max(passes, 1));
}

} // namespace

int main(int argc, char** argv)
{
    const int baud = argc > 1 ? std::atoi(argv[1]) : 115200;
    spdlog::set_level(spdlog::level::warn);
    kz::EventLoop::Init();
    {
        kz::InstrumentSim sim;
        sim.SetByteTime(kz::InstrumentSim::ByteTime(baud));
        kz::Res::Set(sim.PortName(), "/device/avalon/port");
        kz::Res::Set(2000, "/device/avalon/timeout_us");
        kz::Devices::Init();

        const char* names[] = {"x", "y", "pump", "s_x", "s_y", "s_z"};
        const auto all = Clock::now();
        for (int i = 0; i < 6; ++i) {
            kz::Res::Set(nlohmann::json{{"index", i}, {"unit_per_pulse", 0.001}}, fmt::format("/device/stages/{}", names[i]));
            const auto start = Clock::now();
            const auto stage = kz::Devices::GetStage(names[i]);
            fmt::print("{:<48} {:>7.1f} ms{}\n", fmt::format("configure stage '{}' ({} baud)", names[i], baud),
                       Ms(Clock::now() - start), stage && stage->IsReady() ? "" : "  (not ready)");
        }
        fmt::print("{:<48} {:>7.1f} ms\n", "six stages, UI thread blocked in all", Ms(Clock::now() - all));

        auto x = kz::Devices::GetStage("x");
        WaitPasses(x, std::chrono::milliseconds(500));
        kz::Res::Set(nlohmann::json{{"index", 0}, {"unit_per_pulse", 0.001}, {"poll_interval_ms", 1}}, "/device/stages/x");
        x->Config(kz::Res::Get("/device/stages/x"));
        WaitPasses(x, std::chrono::milliseconds(500));

        x.reset();
        kz::Devices::Shutdown();
        fmt::print("violations seen by the instrument: {}\n", sim.Violations());
    }
    kz::EventLoop::Shutdown();
    return 0;
}
