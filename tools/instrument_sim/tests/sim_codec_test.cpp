/*
 * Pushes byte strings through the packet reader and request parser, and checks the bytes the
 * framer makes of replies. On the line a packet is 7C, the channel, 7A, the payload without its
 * last byte, 7B and then that last byte. A byte equal to 7A, 7B, 7C or 7D travels as 7D followed
 * by the byte XOR 0x20. Faults surface at two levels: the reader reports broken framing, the
 * parser a well-framed payload that is no valid request.
 */
#include "kz/sim_codec.h"

#include "kz/testing/hex.h"

#include <gtest/gtest.h>


namespace kz {
namespace {

using kz::testing::Hex;
using kz::testing::ToHex;

// Feeds the bytes; returns the packets' parse results and the reader's violations.
struct Fed {
    std::vector<SimParsed> packets;
    std::vector<std::string> violations;
};

// One reader takes the whole string, so framing state carries from byte to byte. A packet still
// open when the bytes run out adds nothing to either list.
Fed Feed(const std::string& hex)
{
    Fed fed;
    SimPacketReader reader;
    for (uint8_t b : Hex(hex)) {
        switch (reader.Push(b)) {
        case SimPacketReader::Event::packet:
            fed.packets.push_back(SimParseRequest(reader.channel(), reader.payload()));
            break;
        case SimPacketReader::Event::violation:
            fed.violations.push_back(reader.violation());
            break;
        case SimPacketReader::Event::none:
            break;
        }
    }
    return fed;
}

TEST(SimCodec, ParsesHostRequests)
{
    struct Case {
        const char* bytes;
        uint8_t code;
        uint16_t size;
        uint32_t address;
        std::vector<uint32_t> data;
    };
    // Size and address come high byte first, data words low byte first. In the fourth case 00 00
    // 01 10 is address 0x110, and 7D 5B stands for 7B, which with three zero bytes makes the word
    // 0x7B.
    const Case cases[] = {
        {"7C 00 7A 7F 00 00 00 00 00 00 7B 00", 0x7F, 0, 0, {}},
        {"7C 00 7A 14 00 00 08 00 00 00 7B 00", 0x14, 8, 0, {}},
        {"7C 00 7A 04 00 00 04 00 00 02 00 00 00 00 7B 00", 0x04, 4, 0x200, {0}},
        {"7C 00 7A 04 00 00 04 00 00 01 10 7D 5B 00 00 7B 00", 0x04, 4, 0x110, {0x7B}},
        {"7C 00 7A 04 00 00 04 00 00 02 04 00 04 00 7B 00", 0x04, 4, 0x204, {0x400}},
        {"7C 00 7A 14 00 00 04 00 00 00 7B 7D 5A", 0x14, 4, 0x7A, {}},
        {"7C 00 7A 10 00 00 7D 5C 00 00 03 7B 00", 0x10, 124, 0x300, {}},
        {"7C 00 7A 00 00 00 08 00 00 01 20 01 02 03 04 05 06 07 7B 08", 0x00, 8, 0x120, {0x04030201, 0x08070605}},
        {"7C 00 7A 04 00 00 00 00 00 01 7B 08", 0x04, 0, 0x108, {}},
    };
    for (const auto& c : cases) {
        const Fed fed = Feed(c.bytes);
        ASSERT_EQ(fed.packets.size(), 1u) << c.bytes;
        EXPECT_TRUE(fed.violations.empty()) << c.bytes;
        const auto& r = fed.packets[0].request;
        ASSERT_TRUE(r) << c.bytes << ": " << fed.packets[0].violation;
        EXPECT_EQ(r->code, c.code) << c.bytes;
        EXPECT_EQ(r->size, c.size) << c.bytes;
        EXPECT_EQ(r->address, c.address) << c.bytes;
        EXPECT_EQ(r->data, c.data) << c.bytes;
    }
}

TEST(SimCodec, CountsWhatTheHostMustNeverSend)
{
    struct Case {
        const char* bytes;
        const char* violation;
    };
    // Size bytes 10 04 are 0x1004, hence 4100. The write of 2 bytes does carry its 2 bytes and is
    // still refused. 7D 20 decodes to 00, which needs no escape.
    const Case cases[] = {
        {"7C 01 7A 7F 00 00 00 00 00 00 7B 00", "request on channel 1"},
        {"7C 00 7A 14 00 00 06 00 00 00 7B 00", "read of 6 bytes"},
        {"7C 00 7A 14 00 00 00 00 00 00 7B 00", "read of 0 bytes"},
        {"7C 00 7A 14 00 10 04 00 00 00 7B 00", "read of 4100 bytes"},
        {"7C 00 7A 14 00 00 04 00 00 00 00 01 02 03 7B 04", "read with 4 data bytes"},
        {"7C 00 7A 04 00 00 08 00 00 00 00 01 02 03 7B 04", "write announces 8 bytes but carries 4"},
        {"7C 00 7A 04 00 00 02 00 00 00 00 01 7B 02", "write of 2 bytes"},
        {"7C 00 7A 7F 00 00 00 00 00 01 7B 00", "ping with size, address or data"},
        {"7C 00 7A 15 00 00 04 00 00 00 7B 00", "unknown transaction code 0x15"},
        {"7C 00 7A 14 01 00 04 00 00 00 7B 00", "reserved byte is 0x01"},
        {"7C 00 7A 14 00 00 7B 00", "request of 4 bytes is shorter than its header"},
        {"7C 00 7A 14 00 7D 7A", "escape followed by the marker 0x7A"},
        {"7C 00 7A 14 7D 20", "needless escape of 0x00"},
        {"7C 00 11", "byte 0x11 outside a packet"},
        {"7B", "end-of-packet marker outside a packet"},
        {"7C 00 7A 14 7A", "start of packet inside a packet"},
        {"7C 00 7A 14 7B 7B", "two end-of-packet markers"},
        {"7C 00 7A 14 7C 00", "channel changed inside a packet"},
    };
    for (const auto& c : cases) {
        const Fed fed = Feed(c.bytes);
        // Reader and parser findings share one list that must hold exactly one entry, so a fault
        // may not be counted twice: in the last case the 00 after the misplaced 7C adds nothing.
        std::vector<std::string> all = fed.violations;
        for (const auto& p : fed.packets) {
            EXPECT_FALSE(p.request) << c.bytes;
            all.push_back(p.violation);
        }
        ASSERT_EQ(all.size(), 1u) << c.bytes;
        EXPECT_EQ(all[0], c.violation) << c.bytes;
    }
}

TEST(SimCodec, FramesReplies)
{
    auto frame = [](const std::vector<uint8_t>& payload, uint8_t channel = 0) {
        std::vector<uint8_t> line;
        SimFramePacket(line, payload, channel);
        return ToHex(line);
    };
    const uint32_t one_word[] = {0x00A50002};
    const uint32_t minus_1000[] = {0xFFFFFC18, 0xFFFFFFFF};
    // The high byte 7D goes last, so it must be escaped after the end marker too.
    const uint32_t escaped_last[] = {0x7D000001};
    EXPECT_EQ(frame(SimReadReply(one_word)), "7C 00 7A 02 00 A5 7B 00");
    EXPECT_EQ(frame(SimReadReply(minus_1000)), "7C 00 7A 18 FC FF FF FF FF FF 7B FF");
    EXPECT_EQ(frame(SimReadReply(escaped_last)), "7C 00 7A 01 00 00 7B 7D 5D");
    // An acknowledgement is the code with bit 7 set, a zero byte and the size, high byte first.
    EXPECT_EQ(frame(SimAckReply(0x04, 4)), "7C 00 7A 84 00 00 7B 04");
    EXPECT_EQ(frame(SimAckReply(0x04, 8)), "7C 00 7A 84 00 00 7B 08");
    EXPECT_EQ(frame(SimAckReply(0x04, 16)), "7C 00 7A 84 00 00 7B 10");
    EXPECT_EQ(frame(SimAckReply(0x00, 0x7C)), "7C 00 7A 80 00 00 7B 7D 5C");
    EXPECT_EQ(frame(SimAckReply(0x7F, 0)), "7C 00 7A FF 00 00 7B 00");
    // The channel byte is escaped like the payload.
    EXPECT_EQ(frame({0x7A, 0x01}, 0x7B), "7C 7D 5B 7A 7D 5A 7B 01");
}

} // namespace
} // namespace kz
