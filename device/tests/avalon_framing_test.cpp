/*
 * Checks the packet framing in both directions, with the bytes written as hex text. Packets from
 * the request makers and the output of the single-value encoders are compared with what must go on
 * the line; then byte strings are fed one byte at a time to the decoder to see which words and how
 * many packets come out. Decoding state is shared between the link object and the channel, so a
 * stream's bytes must go in order to the same pair, which Receiver holds together with a response
 * vector. The last test joins both sides by decoding an encoded write packet.
 */
#include "kz/avalon_framing.h"

#include "kz/testing/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kz {
namespace {

using kz::testing::Hex;
using kz::testing::ToHex;

struct EncodeCase {
    const char* name;
    std::vector<uint8_t> packet;
    const char* expected;
};

TEST(AvalonFraming, RequestPackets)
{
    const std::vector<uint32_t> words1024(1024, 0x01020304);
    const EncodeCase cases[] = {
        {"ping", AvalonMakeRequest(kAvalonPing, 0, 0), "7C 00 7A 7F 00 00 00 00 00 00 7B 00"},
        {"read 2 words at 0", AvalonMakeRequest(kAvalonRead, 0x000, 2), "7C 00 7A 14 00 00 08 00 00 00 7B 00"},
        {"read fifo", AvalonMakeRequest(kAvalonReadFifo, 0x12345678, 3), "7C 00 7A 10 00 00 0C 12 34 56 7B 78"},
        {"write 0 to 0x200", AvalonMakeWriteRequest(kAvalonWrite, 0x200, {0}),
         "7C 00 7A 04 00 00 04 00 00 02 00 00 00 00 7B 00"},
        {"write 0x7B to 0x110", AvalonMakeWriteRequest(kAvalonWrite, 0x110, {0x7B}),
         "7C 00 7A 04 00 00 04 00 00 01 10 7D 5B 00 00 7B 00"},
        {"stop axis 2 of block 0", AvalonMakeWriteRequest(kAvalonWrite, 0x204, {0x400}),
         "7C 00 7A 04 00 00 04 00 00 02 04 00 04 00 7B 00"},
        {"escaped last address byte", AvalonMakeRequest(kAvalonRead, 0x7A, 1),
         "7C 00 7A 14 00 00 04 00 00 00 7B 7D 5A"},
        {"size of 31 words escaped", AvalonMakeRequest(kAvalonRead, 0, 31), "7C 00 7A 14 00 00 7D 5C 00 00 00 7B 00"},
        {"empty write ends like a read", AvalonMakeWriteRequest(kAvalonWrite, 0x7C7D0110, {}),
         "7C 00 7A 04 00 00 00 7D 5C 7D 5D 01 7B 10"},
        {"fifo write of two words, eop before the last word's high byte",
         AvalonMakeWriteRequest(kAvalonWriteFifo, 0x300, {0x7A7B7C7D, 0x11223344}),
         "7C 00 7A 00 00 00 08 00 00 03 00 7D 5D 7D 5C 7D 5B 7D 5A 44 33 22 7B 11"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToHex(c.packet), c.expected) << c.name;
    }

    // 1024 words: size 0x1000 on the line as 10 00, for reads and writes alike.
    const auto read = AvalonMakeRequest(kAvalonRead, 0, 1024);
    // Offsets 0 to 4 hold 7C, 00, 7A, the code and the reserved byte. None of them is escaped, so
    // the size sits at offsets 5 and 6.
    EXPECT_EQ(ToHex({read.begin() + 5, read.begin() + 7}), "10 00");
    const auto write = AvalonMakeWriteRequest(kAvalonWrite, 0, words1024);
    EXPECT_EQ(ToHex({write.begin() + 5, write.begin() + 7}), "10 00");
    // Five bytes up to the reserved one, two of size, four of address, 1024 * 4 of data and the 7B
    // marker. The sum holds only because no size, address or data byte here needs an escape.
    EXPECT_EQ(write.size(), 5u + 2 + 4 + 4096 + 1);
    EXPECT_EQ(ToHex({write.end() - 3, write.end()}), "02 7B 01");
}

TEST(AvalonFraming, ValueEncoders)
{
    struct Case {
        const char* name;
        void (*encode)(std::vector<uint8_t>&);
        const char* expected;
    };
    const Case cases[] = {
        {"plain byte", [](std::vector<uint8_t>& r) { AvalonEncodeByte(r, 0x79); }, "79"},
        {"sop", [](std::vector<uint8_t>& r) { AvalonEncodeByte(r, 0x7A); }, "7D 5A"},
        {"eop", [](std::vector<uint8_t>& r) { AvalonEncodeByte(r, 0x7B); }, "7D 5B"},
        {"channel", [](std::vector<uint8_t>& r) { AvalonEncodeByte(r, 0x7C); }, "7D 5C"},
        {"escape", [](std::vector<uint8_t>& r) { AvalonEncodeByte(r, 0x7D); }, "7D 5D"},
        {"above the special bytes", [](std::vector<uint8_t>& r) { AvalonEncodeByte(r, 0x7E); }, "7E"},
        {"u16 be", [](std::vector<uint8_t>& r) { AvalonEncodeU16BE(r, 0x7B01); }, "7D 5B 01"},
        {"u32 be", [](std::vector<uint8_t>& r) { AvalonEncodeU32BE(r, 0x01027D04); }, "01 02 7D 5D 04"},
        {"u32 be with eop", [](std::vector<uint8_t>& r) { AvalonEncodeU32BEWithEop(r, 0x0102037A); },
         "01 02 03 7B 7D 5A"},
        {"u32 le", [](std::vector<uint8_t>& r) { AvalonEncodeU32LE(r, 0x01027C04); }, "04 7D 5C 02 01"},
        {"u32 le with eop", [](std::vector<uint8_t>& r) { AvalonEncodeU32LEWithEop(r, 0x7D020304); },
         "04 03 02 7B 7D 5D"},
    };
    for (const auto& c : cases) {
        // The leading AA shows that an encoder appends: one that cleared or overwrote the vector
        // would lose it.
        std::vector<uint8_t> request{0xAA};
        c.encode(request);
        EXPECT_EQ(ToHex(request), std::string("AA ") + c.expected) << c.name;
    }
}

// One receive link with channel 0 and an attached response vector.
struct Receiver {
    std::vector<std::unique_ptr<AvalonChannel>> channels;
    AvalonDecoder<AvalonChannel> link;
    std::vector<uint32_t> response;

    Receiver()
    {
        // The channel keeps a pointer to this object's own response member, so a Receiver must not
        // be moved once it is built.
        channels.push_back(std::make_unique<AvalonChannel>());
        channels[0]->response = &response;
    }
    // Returns the number of packets completed.
    int Feed(const std::vector<uint8_t>& bytes)
    {
        int packets = 0;
        for (uint8_t b : bytes) {
            if (AvalonChannel* done = AvalonDecodeByte(link, channels, b)) {
                EXPECT_EQ(done, channels[0].get());
                ++packets;
            }
        }
        return packets;
    }
};

struct DecodeCase {
    const char* name;
    const char* bytes;
    // Payload bytes fill a word from the low end: 84 00 00 04 gives 0x04000084. A rest of fewer
    // than four bytes becomes a last word of its own, like the 0x05 of the five-byte row.
    std::vector<uint32_t> words;
    int packets;
};

TEST(AvalonFraming, DecoderTable)
{
    // A new packet replaces the words of the one before it, so the row with two packets expects
    // 0xFF alone. In the escaped channel row 7D 20 decodes to 20 XOR 20 = 0, which is channel 0.
    // In the armed escape row 7A still starts the packet, and the 5A after it becomes the payload
    // byte 7A.
    const DecodeCase cases[] = {
        {"write acknowledgement", "7C 00 7A 84 00 00 7B 04", {0x04000084}, 1},
        {"ping reply", "7C 00 7A FF 00 00 7B 00", {0x000000FF}, 1},
        {"read reply of one word", "7C 00 7A 02 00 A5 7B 00", {0x00A50002}, 1},
        {"five payload bytes give a partial second word", "7C 00 7A 01 02 03 04 7B 05", {0x04030201, 0x05}, 1},
        {"escaped last byte after eop", "7C 00 7A 01 02 03 7B 7D 5A", {0x7A030201}, 1},
        {"escaped payload bytes", "7C 00 7A 7D 5A 7D 5B 7D 5C 7B 7D 5D", {0x7D7C7B7A}, 1},
        {"channel 1 selects nothing until channel 0 again",
         "7C 01 7A 11 22 33 44 7B 55 7C 00 7A 84 00 00 7B 08", {0x08000084}, 1},
        {"bytes before the first channel marker are dropped, sop and eop included",
         "7A 11 7B 22 33 44 55 66 7C 00 7A 84 00 00 7B 04", {0x04000084}, 1},
        {"escape before sop stays armed for the next other byte", "7C 00 7D 7A 5A 02 03 04 7B 05",
         {0x0403027A, 0x05}, 1},
        {"escaped channel number", "7C 7D 20 7A 84 00 00 7B 04", {0x04000084}, 1},
        {"channel stays selected across packets", "7C 00 7A 84 00 00 7B 04 7A FF 00 00 7B 00",
         {0x000000FF}, 2},
        {"bytes between packets fill a word until the next sop", "7C 00 7A 84 00 00 7B 04 01 02 03 04 05",
         {0x04000084, 0x04030201}, 1},
    };
    for (const auto& c : cases) {
        Receiver rx;
        const int packets = rx.Feed(Hex(c.bytes));
        EXPECT_EQ(rx.response, c.words) << c.name;
        EXPECT_EQ(packets, c.packets) << c.name;
        // Stays set even in the last row, where more bytes follow the finished packet.
        EXPECT_TRUE(rx.channels[0]->done) << c.name;
    }
}

TEST(AvalonFraming, DoneIsSetByTheLastByteOnly)
{
    std::vector<std::unique_ptr<AvalonChannel>> channels;
    channels.push_back(std::make_unique<AvalonChannel>());
    AvalonDecoder<AvalonChannel> link;
    const auto bytes = Hex("7C 00 7A 84 00 00 7B 04");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool last = i + 1 == bytes.size();
        // The 7B at index 6 only announces the end; the packet is complete with the 04 at index 7.
        EXPECT_EQ(AvalonDecodeByte(link, channels, bytes[i]) != nullptr, last) << i;
        EXPECT_EQ(channels[0]->done, last) << i;
    }
    // The assembly state is clear again for the next packet, and no response was attached.
    EXPECT_FALSE(channels[0]->eop);
    EXPECT_EQ(channels[0]->shift, 0);
    EXPECT_EQ(channels[0]->word, 0u);
}

TEST(AvalonFraming, RequestEncoderRoundTripsThroughDecoder)
{
    // The request framing is the reply framing too: decoding a write packet gives its payload as words
    // (code, reserved and size in the first word, the address big-endian in the second, then the data).
    std::vector<uint32_t> data;
    for (uint32_t i = 0; i < 1024; ++i) {
        // Starts from the four special bytes and shifts with i, so escapes fall at different
        // positions; the unsigned arithmetic simply wraps.
        data.push_back(0x7A7B7C7Du + i * 0x01010101u);
    }
    const auto packet = AvalonMakeWriteRequest(kAvalonWrite, 0x7B00017C, data);
    Receiver rx;
    ASSERT_EQ(rx.Feed(packet), 1);
    const auto& response = rx.response;
    // Two header words come before the data, which is why the comparison below starts at index 2.
    ASSERT_EQ(response.size(), 2 + data.size());
    EXPECT_EQ(response[0], 0x00100004u); // 04 00 10 00
    EXPECT_EQ(response[1], 0x7C01007Bu); // 7B 00 01 7C read back little-endian
    EXPECT_TRUE(std::equal(data.begin(), data.end(), response.begin() + 2));
}

} // namespace
} // namespace kz
