// The host framing against the simulated instrument's own codec, on words rich in special bytes.
#include "kz/avalon_framing.h"
#include "kz/sim_codec.h"

#include <gtest/gtest.h>

#include <random>

namespace kz {
namespace {

// Words whose bytes are mostly the special bytes 0x7A..0x7D.
uint32_t SpecialWord(std::mt19937& rng)
{
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) {
        // Two bytes in three are drawn from the four special values; the rest are random and may
        // be special by chance. Plain bytes in between test the change from escaped to ordinary
        // data.
        const uint32_t b = rng() % 3 == 0 ? rng() & 0xFF : 0x7A + rng() % 4;
        w |= b << (8 * k);
    }
    return w;
}

TEST(AvalonCodecCross, HostRequestsParseOnTheInstrumentSide)
{
    std::mt19937 rng(1234);
    const uint8_t read_codes[] = {kAvalonRead, kAvalonReadFifo};
    const uint8_t write_codes[] = {kAvalonWrite, kAvalonWriteFifo};
    for (int round = 0; round < 300; ++round) {
        const uint32_t address = SpecialWord(rng);
        const bool write = round % 2 == 0;
        // Rounds 0 and 1 use 1024 words, once as a write and once as a read, and rounds 2 and 3 do
        // the same with a single word. Later rounds take 1 to 40.
        const std::size_t count = round < 4 ? (round < 2 ? 1024 : 1) : 1 + rng() % 40;
        std::vector<uint32_t> data;
        std::vector<uint8_t> packet;
        uint8_t code;
        if (write) {
            code = write_codes[rng() % 2];
            for (std::size_t i = 0; i < count; ++i) {
                data.push_back(SpecialWord(rng));
            }
            packet = AvalonMakeWriteRequest(code, address, data);
        } else {
            code = read_codes[rng() % 2];
            packet = AvalonMakeRequest(code, address, count);
        }
        SimPacketReader reader;
        int packets = 0;
        for (uint8_t b : packet) {
            const auto event = reader.Push(b);
            // Checked at each byte, so a violation is reported where it occurs, with the reader's
            // own reason.
            ASSERT_NE(event, SimPacketReader::Event::violation) << reader.violation();
            if (event == SimPacketReader::Event::packet) {
                ++packets;
                const SimParsed parsed = SimParseRequest(reader.channel(), reader.payload());
                ASSERT_TRUE(parsed.request) << parsed.violation;
                EXPECT_EQ(parsed.request->code, code);
                EXPECT_EQ(parsed.request->address, address);
                // The host counts in words and the parsed request in bytes: 1024 words become
                // 4096.
                EXPECT_EQ(parsed.request->size, count * 4);
                // For a read the expected list is empty, so this also checks that no data is
                // attached.
                EXPECT_EQ(parsed.request->data, data);
            }
        }
        EXPECT_EQ(packets, 1);
    }
    // The ping and an empty write parse too.
    for (const auto& packet : {AvalonMakeRequest(kAvalonPing, 0, 0), AvalonMakeWriteRequest(kAvalonWrite, 0x7B, {})}) {
        SimPacketReader reader;
        SimPacketReader::Event last{};
        for (uint8_t b : packet) {
            // Only the last event is kept, so the packet has to be completed by its final byte and
            // not before.
            last = reader.Push(b);
        }
        ASSERT_EQ(last, SimPacketReader::Event::packet);
        EXPECT_TRUE(SimParseRequest(reader.channel(), reader.payload()).request);
    }
}

TEST(AvalonCodecCross, InstrumentRepliesDecodeOnTheHostSide)
{
    std::mt19937 rng(99);
    std::vector<std::unique_ptr<AvalonChannel>> channels;
    channels.push_back(std::make_unique<AvalonChannel>());
    // One decoder serves all 300 rounds, so state left over from one reply would spoil the next.
    AvalonDecoder<AvalonChannel> link;
    for (int round = 0; round < 300; ++round) {
        std::vector<uint32_t> words;
        const std::size_t count = round == 0 ? 1024 : 1 + rng() % 40;
        for (std::size_t i = 0; i < count; ++i) {
            words.push_back(SpecialWord(rng));
        }
        // Every few rounds the reply comes after a packet on channel 1, which the host must ignore.
        std::vector<uint8_t> line;
        if (round % 3 == 0) {
            // The payload holds special bytes itself, so the skipped packet needs escaping too and
            // can't be passed over as plain data.
            const uint8_t noise[] = {0x7B, 0x7A, 0x01};
            SimFramePacket(line, noise, 1);
        }
        SimFramePacket(line, SimReadReply(words));
        std::vector<uint32_t> response;
        // The response vector is new in each round, so the channel must be pointed at it before
        // the first byte is decoded.
        channels[0]->response = &response;
        int packets = 0;
        for (uint8_t b : line) {
            // A non-null result marks a finished packet for a known channel. The sum has to be 1
            // even when a channel 1 packet came first.
            packets += AvalonDecodeByte(link, channels, b) != nullptr;
        }
        EXPECT_EQ(packets, 1);
        EXPECT_EQ(response, words);
    }
}

} // namespace
} // namespace kz
