// Serial bus round trips over a pseudo-terminal against the simulated instrument:
//   - one-word reads and writes back to back (median, p99, max per transaction), host overhead only;
//   - the same at a modelled 115200 baud;
//   - 1024-word reads and writes whose every byte needs escaping (time per transfer, payload MB/s);
//   - the receive decoder alone on a worst-case 1024-word reply (MB/s of line bytes).
//
//   kz_bus_bench [transactions]    (default 5000)

#include "kz/async.h"
#include "kz/avalon.h"
#include "kz/event_loop.h"
#include "kz/instrument_sim.h"
#include "kz/sim_codec.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<uint32_t>;

// One run's figures: the first three are per transaction in microseconds, while total_s is the sum
// of all samples in seconds, which main divides into the bytes moved to get a rate.
struct Stats {
    double median_us;
    double p99_us;
    double max_us;
    double total_s;
};

// Takes the samples by value because it sorts them, and needs at least one. The median is the
// upper middle element, us[2500] of 5000. The p99 index is n * 99 / 100: 198 of 200 samples, but
// 19 of 20, so with 20 samples p99 and max are the same value.
Stats Summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    double total = 0;
    for (double v : us) {
        total += v;
    }
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.back(), total / 1e6};
}

void Print(const char* name, const Stats& s, std::size_t n)
{
    fmt::print("{:<44} n={:<6} median {:>9.1f} us   p99 {:>9.1f} us   max {:>9.1f} us\n", name, n, s.median_us,
               s.p99_us, s.max_us);
}

enum class Op { read1, write1, read1024, write1024 };

// Runs n transactions strictly one after another: each co_await finishes before the next starts,
// so a sample is one full round trip and never overlaps another. The coroutine holds its own
// reference to the link, but us is a plain pointer and must outlive the run. A failed transaction
// throws out of the loop, and Run passes the error on.
asio::awaitable<void> Measure(std::shared_ptr<kz::Avalon> link, Op op, std::size_t n, std::vector<double>* us)
{
    // Each of the bytes 7A, 7B, 7C and 7D needs an escape, which makes this the longest line form
    // of 1024 words. It is built before the clock starts.
    Words big(1024, 0x7A7B7C7D);
    for (std::size_t i = 0; i < n; ++i) {
        const auto start = Clock::now();
        switch (op) {
        case Op::read1:
            (void)co_await link->AsyncRead(0x200, 1);
            break;
        case Op::write1:
            co_await link->AsyncWrite(0x200, Words(1, static_cast<uint32_t>(i)));
            break;
        case Op::read1024:
            (void)co_await link->AsyncRead(0x1000, 1024);
            break;
        case Op::write1024:
            co_await link->AsyncWrite(0x1000, big);
            break;
        }
        us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

// Drives one Measure coroutine on the event loop and summarises its samples. An error comes back
// as a value rather than a throw, so it is rethrown here and no figures are made from a partial
// run.
Stats Run(const std::shared_ptr<kz::Avalon>& link, Op op, std::size_t n)
{
    std::vector<double> us;
    us.reserve(n);
    if (std::exception_ptr error = kz::EventLoop::Run(Measure(link, op, n, &us))) {
        std::rethrow_exception(error);
    }
    return Summarise(std::move(us));
}

// Times the decoder without port, event loop or simulator: one framed reply is built once and fed
// byte by byte, over and over, through the same decoder state.
void DecodeThroughput()
{
    const Words words(1024, 0x7A7B7C7D);
    std::vector<uint8_t> line;
    kz::SimFramePacket(line, kz::SimReadReply(words));
    std::vector<std::unique_ptr<kz::AvalonChannel>> channels;
    channels.push_back(std::make_unique<kz::AvalonChannel>());
    kz::AvalonDecoder<kz::AvalonChannel> link;
    Words response;
    response.reserve(1024);
    channels[0]->response = &response;
    const int rounds = 20000;
    std::size_t packets = 0;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (uint8_t b : line) {
            // A non-null result marks a completed packet. The printed count lets the reader check
            // that each of the 20000 passes gave one, and it keeps the decoding from being
            // optimised away.
            packets += kz::AvalonDecodeByte(link, channels, b) != nullptr;
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("{:<44} {:.0f} MB/s of line bytes ({} packets of {} bytes)\n", "decoder, worst-case escaping",
               rounds * line.size() / s / 1e6, packets, line.size());
}

} // namespace

int main(int argc, char** argv)
{
    // The count should be at least 1, as Summarise cannot work on an empty set.
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    spdlog::set_level(spdlog::level::warn);
    kz::EventLoop::Init();
    {
        // Declared before the link so that it is destroyed after it: the instrument's end of the
        // port outlives its user. The enclosing block ends both before the event loop shuts down.
        kz::InstrumentSim sim;
        auto link = std::make_shared<kz::Avalon>();
        // A pseudo-terminal does not pace bytes by its baud rate, so the runs up to SetByteTime
        // show host overhead only.
        if (std::exception_ptr error = link->Open(sim.PortName(), 115200, 2000)) {
            std::rethrow_exception(error);
        }
        Run(link, Op::read1, 200); // warm up
        Print("one-word read", Run(link, Op::read1, n), n);
        Print("one-word write", Run(link, Op::write1, n), n);

        // Long transfers get a 25th of the transactions but no fewer than 20: 5000 gives 200, 100
        // gives 20 rather than 4.
        const std::size_t big = std::max<std::size_t>(n / 25, 20);
        const Stats r = Run(link, Op::read1024, big);
        Print("1024-word read, every byte escaped", r, big);
        // 4096 is the payload of 1024 four-byte words; escapes and framing are not counted. The
        // time is the sum of the transactions alone.
        fmt::print("{:<44} {:.2f} MB/s of register data\n", "", big * 4096 / r.total_s / 1e6);
        const Stats w = Run(link, Op::write1024, big);
        Print("1024-word write, every byte escaped", w, big);
        fmt::print("{:<44} {:.2f} MB/s of register data\n", "", big * 4096 / w.total_s / 1e6);

        // Stays in force for the rest of the simulator's life, so the paced run has to come after
        // all the unpaced ones.
        sim.SetByteTime(kz::InstrumentSim::ByteTime(115200));
        const std::size_t paced = std::max<std::size_t>(n / 25, 20);
        Print("one-word read at 115200 baud (20 line bytes)", Run(link, Op::read1, paced), paced);
        link->Close();
        fmt::print("protocol violations seen by the instrument: {}\n", sim.Violations());
    }
    DecodeThroughput();
    kz::EventLoop::Shutdown();
    return 0;
}
