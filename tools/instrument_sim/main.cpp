// The simulated instrument as a program: serves the serial bus on a pseudo-terminal until SIGINT or
// SIGTERM. Prints the device path to open (and makes a symbolic link to it with --link).
//
//   instrument_sim [--baud N] [--link PATH] [--rig FILE [--pump-axis N] [--focus-axis N] [--focus-best P]]
//     --baud N        pace the line as N baud would (default: as fast as the pty goes)
//     --link PATH     also reach the port as PATH (replaced when it is a symbolic link already)
//     --rig FILE      publish the flow channel's filling and the focus blur in the rig-state file FILE
//                     (give the same file to the simulated camera's "rig_state")
//     --pump-axis N   index of the pump's axis (default 2)
//     --focus-axis N  index of the focus axis (default 1)
//     --focus-best P  focus axis position of the sharpest image, in pulses (default 0)

#include "kz/instrument_sim.h"
#include "kz/sim_rig.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace {

int Usage(const char* program)
{
    fmt::print(stderr,
               "usage: {} [--baud N] [--link PATH] [--rig FILE [--pump-axis N] [--focus-axis N] [--focus-best P]]\n",
               program);
    return 2;
}

// A whole number in [low, high], or nothing.
std::optional<long> Number(const char* text, long low, long high)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    int baud = 0;
    std::string link;
    kz::SimRigConfig rig;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) {
            return Usage(argv[0]);
        }
        const char* value = argv[++i];
        std::optional<long> number;
        if (arg == "--baud" && (number = Number(value, 1, 100'000'000))) {
            baud = static_cast<int>(*number);
        } else if (arg == "--link") {
            link = value;
        } else if (arg == "--rig") {
            rig.file = value;
        } else if (arg == "--pump-axis" && (number = Number(value, 0, kz::SimMotors::kAxes - 1))) {
            rig.pump_axis = static_cast<int>(*number);
        } else if (arg == "--focus-axis" && (number = Number(value, 0, kz::SimMotors::kAxes - 1))) {
            rig.focus_axis = static_cast<int>(*number);
        } else if (arg == "--focus-best" && (number = Number(value, -1'000'000'000, 1'000'000'000))) {
            rig.focus_best = static_cast<double>(*number);
        } else {
            return Usage(argv[0]);
        }
    }

    // Block the stop signals before the serving thread starts, so only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        kz::InstrumentSim sim;
        sim.SetByteTime(kz::InstrumentSim::ByteTime(baud));
        std::unique_ptr<kz::SimRig> rig_model;
        if (!rig.file.empty()) {
            rig_model = std::make_unique<kz::SimRig>(sim.Motors(), rig);
        }
        namespace fs = std::filesystem;
        if (!link.empty()) {
            if (fs::is_symlink(fs::symlink_status(link))) {
                fs::remove(link);
            }
            fs::create_symlink(sim.PortName(), link);
        }
        fmt::print("{}\n", sim.PortName());
        std::fflush(stdout);

        int signal = 0;
        sigwait(&stop_signals, &signal);
        if (!link.empty()) {
            std::error_code ignored;
            fs::remove(link, ignored);
        }
        fmt::print(stderr, "instrument_sim: {} requests, {} protocol violations\n", sim.Requests(), sim.Violations());
        return sim.Violations() == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        fmt::print(stderr, "instrument_sim: {}\n", e.what());
        return 1;
    }
}
