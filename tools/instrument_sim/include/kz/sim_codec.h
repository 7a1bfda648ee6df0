#pragma once

// The simulated instrument's own codec for the serial bus bridge: it reads the host's request packets
// strictly (anything the host must never send counts as a protocol violation) and frames replies.
// It shares no code with the host side, so the two check each other.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kz {

// Reassembles packets from the byte stream, unescaping their payload.
class SimPacketReader {
public:
    enum class Event { none, packet, violation };

    // Takes one received byte. After Event::packet, payload() and channel() describe the packet until the
    // next call; after Event::violation, violation() says what was wrong.
    Event Push(uint8_t byte);

    const std::vector<uint8_t>& payload() const { return payload_; }
    unsigned channel() const { return packet_channel_; }
    const std::string& violation() const { return violation_; }

private:
    Event Violation(std::string text);

    bool in_packet_ = false;
    bool escape_ = false;
    bool channel_next_ = false;
    bool last_next_ = false;
    unsigned channel_ = 0;
    unsigned packet_channel_ = 0;
    std::vector<uint8_t> payload_;
    std::string violation_;
};

// One bus transaction as the host asked for it.
struct SimRequest {
    uint8_t code = 0;
    uint16_t size = 0;              // bytes to read or bytes of data written
    uint32_t address = 0;
    std::vector<uint32_t> data;     // the words of a write
};

// Transaction codes as the bridge knows them.
enum class SimCode : uint8_t {
    write_fifo = 0x00,
    write = 0x04,
    read_fifo = 0x10,
    read = 0x14,
    ping = 0x7F,
};

// The largest transfer one request may ask for.
inline constexpr unsigned kSimMaxBytes = 4096;

// Checks a packet's payload as a request: a request, or the violation text.
struct SimParsed {
    std::optional<SimRequest> request;
    std::string violation;
};
SimParsed SimParseRequest(unsigned channel, std::span<const uint8_t> payload);

// Reply payloads.
std::vector<uint8_t> SimReadReply(std::span<const uint32_t> words); // words, low byte first
// Write and ping replies: code|0x80, 0, size high, size low (a ping is FF 00 00 00).
std::vector<uint8_t> SimAckReply(uint8_t code, uint16_t size);

// Frames a payload (at least one byte) as one packet on the channel: channel marker, channel, SOP, the
// escaped payload with EOP before its last byte. Appends to `line`.
void SimFramePacket(std::vector<uint8_t>& line, std::span<const uint8_t> payload, uint8_t channel = 0);

} // namespace kz
