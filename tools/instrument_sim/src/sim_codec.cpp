/*
 * Splits the host's byte stream into packets, checks the requests in them and builds the framed
 * replies. SimPacketReader is fed one byte at a time and keeps its escape, channel and
 * end-of-packet state between calls; SimParseRequest turns a payload into either a request or the
 * text of a violation. For the way back, SimReadReply or SimAckReply makes a payload and
 * SimFramePacket appends it to the line with markers and escapes. Size and address travel high
 * byte first, data words low byte first.
 */
#include "kz/sim_codec.h"

#include <fmt/format.h>

namespace kz {

namespace {

constexpr uint8_t kStart = 0x7A;
constexpr uint8_t kEnd = 0x7B;
constexpr uint8_t kChannel = 0x7C;
constexpr uint8_t kEscape = 0x7D;

bool IsSpecial(uint8_t b)
{
    return b == kStart || b == kEnd || b == kChannel || b == kEscape;
}

void PutEscaped(std::vector<uint8_t>& line, uint8_t b)
{
    if (IsSpecial(b)) {
        line.push_back(kEscape);
        line.push_back(b ^ 0x20);
    } else {
        line.push_back(b);
    }
}

} // namespace

SimPacketReader::Event SimPacketReader::Violation(std::string text)
{
    violation_ = std::move(text);
    return Event::violation;
}

// Markers only set flags that decide what the next ordinary byte means: unescape it, take it as
// the channel, or take it as the last of the packet. A violation leaves an open packet open, so
// later bytes still join its payload.
SimPacketReader::Event SimPacketReader::Push(uint8_t byte)
{
    if (IsSpecial(byte)) {
        if (escape_) {
            escape_ = false;
            return Violation(fmt::format("escape followed by the marker 0x{:02X}", byte));
        }
        if (channel_next_) {
            channel_next_ = false;
            return Violation(fmt::format("channel marker followed by the marker 0x{:02X}", byte));
        }
        switch (byte) {
        case kStart: {
            // A start inside a packet is reported, yet it also drops the bytes gathered so far and
            // opens a new packet.
            const bool restarted = in_packet_;
            in_packet_ = true;
            last_next_ = false;
            payload_.clear();
            if (restarted) {
                return Violation("start of packet inside a packet");
            }
            return Event::none;
        }
        case kEnd:
            if (!in_packet_) {
                return Violation("end-of-packet marker outside a packet");
            }
            if (last_next_) {
                return Violation("two end-of-packet markers");
            }
            // The end marker comes before the last payload byte, so the packet is complete only
            // when the next value arrives. The flag survives an escape in between: 7B 7D 5A ends a
            // packet with 0x7A.
            last_next_ = true;
            return Event::none;
        case kChannel:
            channel_next_ = true;
            return Event::none;
        default: // escape
            escape_ = true;
            return Event::none;
        }
    }
    uint8_t value = byte;
    if (escape_) {
        escape_ = false;
        // Only marker values may be escaped: 7D 5A gives 0x7A, while 7D 41 gives 0x61 and is
        // refused.
        value = byte ^ 0x20;
        if (!IsSpecial(value)) {
            return Violation(fmt::format("needless escape of 0x{:02X}", value));
        }
    }
    if (channel_next_) {
        channel_next_ = false;
        if (in_packet_) {
            return Violation("channel changed inside a packet");
        }
        channel_ = value;
        return Event::none;
    }
    if (!in_packet_) {
        return Violation(fmt::format("byte 0x{:02X} outside a packet", value));
    }
    payload_.push_back(value);
    if (!last_next_) {
        return Event::none;
    }
    in_packet_ = false;
    last_next_ = false;
    // The channel stays selected until another channel marker changes it, so a packet without its
    // own marker inherits the last one.
    packet_channel_ = channel_;
    return Event::packet;
}

SimParsed SimParseRequest(unsigned channel, std::span<const uint8_t> p)
{
    SimParsed out;
    auto fail = [&](std::string text) {
        out.violation = std::move(text);
        return out;
    };
    if (channel != 0) {
        return fail(fmt::format("request on channel {}", channel));
    }
    // This must precede the header reads and the subspan below, which need eight bytes.
    if (p.size() < 8) {
        return fail(fmt::format("request of {} bytes is shorter than its header", p.size()));
    }
    SimRequest r;
    r.code = p[0];
    // For 04 00 00 08 00 00 01 00 the code is 0x04, the size 8 and the address 0x100.
    r.size = static_cast<uint16_t>(p[2] << 8 | p[3]);
    r.address = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                static_cast<uint32_t>(p[6]) << 8 | p[7];
    const auto data = p.subspan(8);
    if (p[1] != 0) {
        return fail(fmt::format("reserved byte is 0x{:02X}", p[1]));
    }
    switch (static_cast<SimCode>(r.code)) {
    case SimCode::ping:
        if (r.size != 0 || r.address != 0 || !data.empty()) {
            return fail("ping with size, address or data");
        }
        break;
    case SimCode::read:
    case SimCode::read_fifo:
        if (!data.empty()) {
            return fail(fmt::format("read with {} data bytes", data.size()));
        }
        if (r.size == 0 || r.size % 4 != 0 || r.size > kSimMaxBytes) {
            return fail(fmt::format("read of {} bytes", r.size));
        }
        break;
    case SimCode::write:
    case SimCode::write_fifo:
        // Unlike a read, a write may announce zero bytes; it then yields no words.
        if (r.size % 4 != 0 || r.size > kSimMaxBytes) {
            return fail(fmt::format("write of {} bytes", r.size));
        }
        if (data.size() != r.size) {
            return fail(fmt::format("write announces {} bytes but carries {}", r.size, data.size()));
        }
        // The size checks above make the data a multiple of four, so i + 3 stays in range. Bytes
        // 02 00 A5 00 become 0x00A50002.
        for (std::size_t i = 0; i < data.size(); i += 4) {
            r.data.push_back(static_cast<uint32_t>(data[i]) | static_cast<uint32_t>(data[i + 1]) << 8 |
                             static_cast<uint32_t>(data[i + 2]) << 16 | static_cast<uint32_t>(data[i + 3]) << 24);
        }
        break;
    default:
        return fail(fmt::format("unknown transaction code 0x{:02X}", r.code));
    }
    out.request = std::move(r);
    return out;
}

std::vector<uint8_t> SimReadReply(std::span<const uint32_t> words)
{
    std::vector<uint8_t> payload;
    payload.reserve(words.size() * 4);
    for (uint32_t w : words) {
        for (int k = 0; k < 4; ++k) {
            payload.push_back(static_cast<uint8_t>(w >> (8 * k)));
        }
    }
    return payload;
}

std::vector<uint8_t> SimAckReply(uint8_t code, uint16_t size)
{
    // The top bit marks the reply to a code: a write 0x04 of 8 bytes is answered with 84 00 00 08.
    return {static_cast<uint8_t>(code | 0x80), 0x00, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
}

void SimFramePacket(std::vector<uint8_t>& line, std::span<const uint8_t> payload, uint8_t channel)
{
    line.push_back(kChannel);
    PutEscaped(line, channel);
    line.push_back(kStart);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The end marker goes ahead of the last byte, before its escape if it has one. Payload 84
        // 00 00 08 on channel 0 becomes 7C 00 7A 84 00 00 7B 08.
        if (i + 1 == payload.size()) {
            line.push_back(kEnd);
        }
        PutEscaped(line, payload[i]);
    }
}

} // namespace kz
