// The simulated instrument as a program: serves the serial bus on a pseudo-terminal until SIGINT or
// SIGTERM. Prints the device path to open (and makes a symbolic link to it with --link).
//
//   instrument_sim [--baud N] [--link PATH]
//     --baud N     pace the line as N baud would (default: as fast as the pty goes)
//     --link PATH  also reach the port as PATH (replaced when it is a symbolic link already)

#include "kz/instrument_sim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace {

int Usage(const char* program)
{
    fmt::print(stderr, "usage: {} [--baud N] [--link PATH]\n", program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int baud = 0;
    std::string link;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--baud" && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value <= 0 || value > 100'000'000) {
                return Usage(argv[0]);
            }
            baud = static_cast<int>(value);
        } else if (arg == "--link" && i + 1 < argc) {
            link = argv[++i];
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
