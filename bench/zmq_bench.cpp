// Request-to-reply latency of the remote-control server for a method that does no device work: a DEALER
// client on its own thread sends requests one after the other over loopback TCP; the server dispatches each
// on the UI context, which a wx event loop pumps as in the application. Prints median and p99 against the
// poll interval. Replies are logged at info level into a sink that drops them, so formatting is counted.
#include "kz/event_loop.h"
#include "kz/res.h"
#include "kz/testing/wx_console.h"
#include "kz/zmq_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

asio::awaitable<nlohmann::json> AsyncNothing(nlohmann::json)
{
    co_return nlohmann::json();
}

// A loopback port that is free right now.
std::string FreeEndpoint(zmq::context_t& ctx)
{
    zmq::socket_t probe(ctx, zmq::socket_type::router);
    probe.set(zmq::sockopt::linger, 0);
    probe.bind("tcp://127.0.0.1:*");
    return probe.get(zmq::sockopt::last_endpoint);
}

} // namespace

int main(int argc, char** argv)
{
    const int samples = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10000;
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    spdlog::set_level(spdlog::level::info);

    kz::testing::WxConsoleApp wx;
    kz::EventLoop::Init();
    const int interval_ms = kz::Res::GetOr<int>(10, "/system/poll_interval_ms");

    zmq::context_t client_ctx;
    const std::string endpoint = FreeEndpoint(client_ctx);
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(samples));
    std::atomic<bool> finished{false};
    bool failed = false;
    {
        kz::ZmqServer server(endpoint);
        server.rpc.AddMethod("bench.nothing", AsyncNothing);

        std::thread client([&] {
            zmq::socket_t dealer(client_ctx, zmq::socket_type::dealer);
            dealer.set(zmq::sockopt::linger, 0);
            dealer.set(zmq::sockopt::rcvtimeo, 20000);
            dealer.connect(endpoint);
            for (int i = 0; i < samples + 100 && !failed; ++i) {
                const std::string request = fmt::format(R"({{"id":{},"method":"bench.nothing"}})", i);
                const auto sent = Clock::now();
                dealer.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
                dealer.send(zmq::str_buffer("h2"), zmq::send_flags::sndmore);
                dealer.send(zmq::str_buffer("h3"), zmq::send_flags::sndmore);
                dealer.send(zmq::buffer(request), zmq::send_flags::none);
                zmq::message_t frame;
                do {
                    if (!dealer.recv(frame)) {
                        failed = true;
                        break;
                    }
                } while (frame.more());
                // The first hundred warm the connection up.
                if (i >= 100) {
                    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                }
            }
            finished = true;
        });
        wx.PumpUntil([&] { return finished.load(); }, 600s);
        client.join();
    }
    kz::EventLoop::Shutdown();
    if (failed || latencies.empty()) {
        std::fprintf(stderr, "no reply within 20 s\n");
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    const double p99 = at(0.99);
    std::printf("request -> reply latency over %zu requests (us)   median %9.1f   p99 %9.1f\n", latencies.size(),
                at(0.5), p99);
    std::printf("goal: p99 within one poll interval (%d ms): %s\n", interval_ms,
                p99 <= interval_ms * 1000.0 ? "met" : "missed");
    return 0;
}
