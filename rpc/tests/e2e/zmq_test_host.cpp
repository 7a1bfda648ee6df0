// Test host for end-to-end remote-control tests: what the server needs without any window. Starts logging
// (standard output and the log file), the event loop and the device registry from the configuration, then
// serves remote requests on the endpoint until SIGINT or SIGTERM, and shuts down in the application's
// order: the server first, then the registry, the event loop and logging.
//
//   zmq_test_host [ENDPOINT]     default tcp://127.0.0.1:9846

#include "kz/devices.h"
#include "kz/event_loop.h"
#include "kz/logger.h"
#include "kz/zmq_server.h"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <string>

namespace {

asio::awaitable<void> AsyncWaitForStopSignal()
{
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    spdlog::info("Test host: serving until SIGINT or SIGTERM");
    const int signal = co_await signals.async_wait(asio::use_awaitable);
    spdlog::info("Test host: signal {}, stopping", signal);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2) {
        fmt::print(stderr, "usage: {} [ENDPOINT]\n", argv[0]);
        return 2;
    }
    const std::string endpoint = argc == 2 ? argv[1] : "tcp://127.0.0.1:9846";
    int status = 0;
    kz::InitLogger();
    // Whoever reads the output sees every line at once.
    spdlog::default_logger()->flush_on(spdlog::level::trace);
    try {
        kz::EventLoop::Init();
        kz::Devices::Init();
        {
            kz::ZmqServer server(endpoint);
            if (const auto error = kz::EventLoop::Run(AsyncWaitForStopSignal())) {
                std::rethrow_exception(error);
            }
        }
        kz::Devices::Shutdown();
        kz::EventLoop::Shutdown();
    } catch (const std::exception& e) {
        spdlog::error("Test host: {}", e.what());
        status = 1;
    }
    spdlog::info("Test host: exit {}", status);
    kz::ShutdownLogger();
    return status;
}
