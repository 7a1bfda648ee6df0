#include "kz/instrument_sim.h"

#include "kz/testing/hex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using kz::testing::Hex;
using kz::testing::ToHex;

// The host end of the line, spoken raw.
class RawPort {
public:
    explicit RawPort(const std::string& name) : fd_(open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        EXPECT_GE(fd_, 0) << name;
        termios tio{};
        tcgetattr(fd_, &tio);
        cfmakeraw(&tio);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    ~RawPort() { close(fd_); }

    void Send(const std::string& hex)
    {
        const auto bytes = Hex(hex);
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `count` bytes have come or the limit has passed.
    std::vector<uint8_t> Receive(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::vector<uint8_t> got;
        const auto deadline = Clock::now() + limit;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            uint8_t buffer[8192];
            const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) {
                line_ended = n == 0 || errno == EIO;
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    std::string ReceiveHex(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        return ToHex(Receive(count, limit));
    }

    bool line_ended = false; // end of file or EIO: the far end hung up

private:
    int fd_;
};

constexpr const char* kPing = "7C 00 7A 7F 00 00 00 00 00 00 7B 00";
constexpr const char* kPingReply = "7C 00 7A FF 00 00 7B 00";
// The packet on channel 1 that the noise faults send.
const std::string kNoise = "7C 01 7A 00 7D 5B 7D 5A 11 7B 22";

TEST(InstrumentSim, ServesReadsWritesAndPings)
{
    InstrumentSim sim;
    RawPort port(sim.PortName());
    port.Send(kPing);
    EXPECT_EQ(port.ReceiveHex(8), kPingReply);

    // Two words to 0x100 and 0x104, read back together, then a FIFO write and read of 0x120.
    port.Send("7C 00 7A 04 00 00 08 00 00 01 00 02 00 A5 00 7D 5A 00 00 7B 00");
    EXPECT_EQ(port.ReceiveHex(8), "7C 00 7A 84 00 00 7B 08");
    port.Send("7C 00 7A 14 00 00 08 00 00 01 7B 00");
    EXPECT_EQ(port.ReceiveHex(13), "7C 00 7A 02 00 A5 00 7D 5A 00 00 7B 00");
    port.Send("7C 00 7A 00 00 00 08 00 00 01 20 01 00 00 00 02 00 00 7B 00");
    EXPECT_EQ(port.ReceiveHex(8), "7C 00 7A 80 00 00 7B 08");
    port.Send("7C 00 7A 10 00 00 08 00 00 01 7B 20");
    EXPECT_EQ(port.ReceiveHex(12), "7C 00 7A 02 00 00 00 02 00 00 7B 00");

    EXPECT_EQ(sim.Registers().Read(0x100), 0x00A50002u);
    EXPECT_EQ(sim.Registers().Read(0x104), 0x7Au);
    EXPECT_EQ(sim.Requests(), 5u);
    EXPECT_EQ(sim.Violations(), 0u);
    EXPECT_EQ(sim.Overlapping(), 0u);
    const auto log = sim.Transactions();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].code, 0x04);
    EXPECT_EQ(log[1].address, 0x100u);
    EXPECT_EQ(log[1].words, (std::vector<uint32_t>{0x00A50002, 0x7A}));
    EXPECT_EQ(log[4].code, 0x10);
    EXPECT_EQ(log[4].words, (std::vector<uint32_t>{2, 2}));
}

TEST(InstrumentSim, ViolationIsCountedAndNotAnswered)
{
    InstrumentSim sim;
    RawPort port(sim.PortName());
    port.Send("7C 00 7A 14 00 00 06 00 00 00 7B 00");
    port.Send(kPing);
    EXPECT_EQ(port.ReceiveHex(16, 500ms), kPingReply);
    EXPECT_EQ(sim.Violations(), 1u);
    EXPECT_EQ(sim.ViolationLog().at(0), "read of 6 bytes");
    EXPECT_EQ(sim.Requests(), 1u);
}

TEST(InstrumentSim, FaultsChangeTheNextReplyOnly)
{
    struct Case {
        const char* name;
        SimFault fault;
        const char* request;
        std::string reply; // the faulty reply, then a clean ping reply follows
    };
    // Reads of plain memory at 0x800, which holds zeros.
    const char* read2 = "7C 00 7A 14 00 00 08 00 00 08 7B 00";
    const char* write1 = "7C 00 7A 04 00 00 04 00 00 01 10 05 00 00 7B 00";
    const Case cases[] = {
        {"drop", SimFault::drop_reply, read2, ""},
        {"short read", SimFault::short_reply, read2, "7C 00 7A 00 00 00 7B 00"},
        {"wrong write ack", SimFault::wrong_ack, write1, "7C 00 7A 80 00 00 7B 04"},
        {"wrong ping ack", SimFault::wrong_ack, kPing, "7C 00 7A FB 00 00 7B 00"},
        {"garbage", SimFault::garbage, read2, "00 55 AA FF 13 37 7C 00 7A 00 00 00 00 00 00 00 7B 00"},
        {"channel noise", SimFault::channel_noise, write1, kNoise + " 7C 00 7A 84 00 00 7B 04"},
        {"coalesced", SimFault::coalesced, kPing, kNoise + " 7C 00 7A FF 00 00 7B 00 " + kNoise},
        {"byte by byte", SimFault::byte_by_byte, kPing, kPingReply},
    };
    for (const auto& c : cases) {
        InstrumentSim sim;
        RawPort port(sim.PortName());
        sim.InjectFault(c.fault);
        port.Send(c.request);
        ASSERT_TRUE(sim.WaitForRequests(1, 5s)) << c.name;
        port.Send(kPing);
        const std::string expected = c.reply + (c.reply.empty() ? "" : " ") + kPingReply;
        EXPECT_EQ(port.ReceiveHex(Hex(expected).size()), expected) << c.name;
        EXPECT_EQ(sim.Violations(), 0u) << c.name;
    }
}

TEST(InstrumentSim, ByteByByteRepliesArePacedApart)
{
    InstrumentSim sim;
    RawPort port(sim.PortName());
    sim.InjectFault(SimFault::byte_by_byte);
    const auto start = std::chrono::steady_clock::now();
    port.Send(kPing);
    EXPECT_EQ(port.ReceiveHex(8), kPingReply);
    // The eight bytes go out 200 us apart, so the reply cannot be complete sooner than seven gaps; a loaded
    // machine only makes it later (and may merge bytes into fewer reads, so reads are not counted).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(7 * 200));
}

TEST(InstrumentSim, FaultsOnlyApplyWhereTheyFit)
{
    InstrumentSim sim;
    RawPort port(sim.PortName());
    sim.InjectFault(SimFault::short_reply);
    sim.InjectFault(SimFault::wrong_ack);
    // A one-word read cannot be shortened, and a read carries no acknowledgement: both faults wait.
    port.Send("7C 00 7A 14 00 00 04 00 00 08 7B 00");
    EXPECT_EQ(port.ReceiveHex(8), "7C 00 7A 00 00 00 7B 00");
    port.Send(kPing);
    EXPECT_EQ(port.ReceiveHex(8), "7C 00 7A FB 00 00 7B 00");
    port.Send("7C 00 7A 14 00 00 08 00 00 08 7B 00");
    EXPECT_EQ(port.ReceiveHex(8), "7C 00 7A 00 00 00 7B 00");
}

TEST(InstrumentSim, LateReplyAndLinePacingDelayTheReply)
{
    InstrumentSim sim;
    RawPort port(sim.PortName());
    sim.InjectFault(SimFault::late_reply, 1, 150ms);
    auto start = Clock::now();
    port.Send(kPing);
    ASSERT_TRUE(sim.WaitForRequests(1, 5s));
    // A request while the late reply is held back overlaps it.
    port.Send(kPing);
    EXPECT_EQ(port.ReceiveHex(16), std::string(kPingReply) + " " + kPingReply);
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_EQ(sim.Overlapping(), 1u);

    // 12 request bytes and 8 reply bytes at 2 ms each.
    sim.SetByteTime(2ms);
    start = Clock::now();
    port.Send(kPing);
    EXPECT_EQ(port.ReceiveHex(8), kPingReply);
    EXPECT_GE(Clock::now() - start, 38ms);
    EXPECT_EQ(InstrumentSim::ByteTime(115200), std::chrono::nanoseconds(86805));
}

TEST(InstrumentSim, HangUpFailsTheHostSide)
{
    InstrumentSim sim;
    RawPort port(sim.PortName());
    sim.HangUp();
    EXPECT_TRUE(port.Receive(1).empty());
    EXPECT_TRUE(port.line_ended);
}

} // namespace
} // namespace kz
