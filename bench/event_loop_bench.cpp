// Latency of a handler posted from a pool thread to the UI context of a wx-pumped event loop, with and
// without EventLoop::WakeUp (the poll timer then picks it up). Prints median and p99 in microseconds.
#include "kz/event_loop.h"
#include "kz/testing/wx_console.h"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Result {
    double median_us;
    double p99_us;
};

Result Measure(kz::testing::WxConsoleApp& wx, int samples, bool wake)
{
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(samples));
    std::atomic<bool> finished{false};
    asio::post(kz::EventLoop::GetPoolExecutor(), [&] {
        const auto ui = kz::EventLoop::GetExecutor();
        for (int i = 0; i < samples; ++i) {
            std::atomic<bool> ran{false};
            const auto posted = Clock::now();
            asio::post(ui, [&] {
                latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
                ran = true;
            });
            if (wake) {
                kz::EventLoop::WakeUp();
            }
            while (!ran) {
                std::this_thread::sleep_for(50us);
            }
            // Spread the posts over the timer's phase.
            std::this_thread::sleep_for(std::chrono::microseconds(137 * (i % 13)));
        }
        finished = true;
    });
    wx.PumpUntil([&] { return finished.load(); }, 600s);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
    return {at(0.5), at(0.99)};
}

} // namespace

int main()
{
    kz::testing::WxConsoleApp wx;
    kz::EventLoop::Init();
    const Result woken = Measure(wx, 2000, true);
    const Result timer = Measure(wx, 300, false);
    kz::EventLoop::Shutdown();
    std::printf("pool -> UI post latency (us)   median      p99\n");
    std::printf("with WakeUp                 %9.1f %9.1f\n", woken.median_us, woken.p99_us);
    std::printf("poll timer only             %9.1f %9.1f\n", timer.median_us, timer.p99_us);
    return 0;
}
