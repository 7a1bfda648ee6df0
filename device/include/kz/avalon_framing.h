#pragma once

// Byte framing of the serial bus bridge: request packets for each transaction kind, and the
// receive-side decoder that turns the incoming byte stream back into packets of 32-bit words.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kz {

// Special bytes, the same in both directions.
inline constexpr uint8_t kAvalonSop = 0x7A;
inline constexpr uint8_t kAvalonEop = 0x7B;
inline constexpr uint8_t kAvalonChannelMark = 0x7C;
inline constexpr uint8_t kAvalonEscape = 0x7D;
inline constexpr uint8_t kAvalonEscapeXor = 0x20;

// Transaction codes.
inline constexpr uint8_t kAvalonPing = 0x7F;
inline constexpr uint8_t kAvalonRead = 0x14;
inline constexpr uint8_t kAvalonReadFifo = 0x10;
inline constexpr uint8_t kAvalonWrite = 0x04;
inline constexpr uint8_t kAvalonWriteFifo = 0x00;

// First reply byte that acknowledges a write (the code with bit 7 set) and a ping.
inline constexpr uint8_t kAvalonWriteAck = 0x84;
inline constexpr uint8_t kAvalonWriteFifoAck = 0x80;
inline constexpr uint8_t kAvalonPingAck = 0xFF;

// The most words one read or write transaction moves.
inline constexpr std::size_t kAvalonMaxWords = 1024;
// Room reserved in every request vector.
inline constexpr std::size_t kAvalonRequestReserve = 1024;

// Appends the byte, escaped when it is one of the special bytes.
void AvalonEncodeByte(std::vector<uint8_t>& request, uint8_t byte);
// 16-bit value, high byte first.
void AvalonEncodeU16BE(std::vector<uint8_t>& request, uint16_t value);
// 32-bit value, high byte first; the variant puts the EOP marker before the last byte.
void AvalonEncodeU32BE(std::vector<uint8_t>& request, uint32_t value);
void AvalonEncodeU32BEWithEop(std::vector<uint8_t>& request, uint32_t value);
// 32-bit value, low byte first; the variant puts the EOP marker before the last byte.
void AvalonEncodeU32LE(std::vector<uint8_t>& request, uint32_t value);
void AvalonEncodeU32LEWithEop(std::vector<uint8_t>& request, uint32_t value);

// Read or ping packet: channel 0, code, size (count x 4 bytes), address. Callers pass count <= 1024.
std::vector<uint8_t> AvalonMakeRequest(uint8_t code, uint32_t address, uint64_t count);
// Write packet: channel 0, code, size, address and the data words. Callers pass at most 1024 words.
std::vector<uint8_t> AvalonMakeWriteRequest(uint8_t code, uint32_t address, const std::vector<uint32_t>& data);

// Assembly state of one channel of the receive side. A transaction attaches its response vector and
// waits for `done`; the decoder packs the payload bytes into little-endian words.
struct AvalonChannel {
    bool eop = false;   // EOP seen: the next payload byte is the last of the packet
    uint8_t shift = 0;  // bit position of the next payload byte: 0, 8, 16 or 24
    uint32_t word = 0;  // the word being assembled
    bool done = false;  // the last byte of a packet has arrived
    std::vector<uint32_t>* response = nullptr;
};

// Per-link decoder state. `Channel` is AvalonChannel or a type derived from it.
template <class Channel>
struct AvalonDecoder {
    bool escape = false;
    bool channel_next = false;
    Channel* current = nullptr;
};

// One decoder step for the received byte c. The channel table holds the channels by channel number.
// Returns the channel whose packet the byte completed (its waiter is to be woken), or nullptr.
template <class Channel>
Channel* AvalonDecodeByte(AvalonDecoder<Channel>& link, const std::vector<std::unique_ptr<Channel>>& channels,
                          uint8_t c)
{
    switch (c) {
    case kAvalonSop:
        if (Channel* ch = link.current) {
            if (ch->response) {
                ch->response->clear();
            }
            ch->eop = false;
            ch->shift = 0;
            ch->word = 0;
        }
        return nullptr;
    case kAvalonEop:
        if (link.current) {
            link.current->eop = true;
        }
        return nullptr;
    case kAvalonChannelMark:
        link.channel_next = true;
        return nullptr;
    case kAvalonEscape:
        link.escape = true;
        return nullptr;
    default:
        break;
    }
    const uint8_t v = link.escape ? static_cast<uint8_t>(c ^ kAvalonEscapeXor) : c;
    link.escape = false;
    if (link.channel_next) {
        link.channel_next = false;
        link.current = v < channels.size() ? channels[v].get() : nullptr;
        return nullptr;
    }
    Channel* ch = link.current;
    if (!ch) {
        return nullptr;
    }
    ch->word |= static_cast<uint32_t>(v) << ch->shift;
    ch->shift = static_cast<uint8_t>(ch->shift + 8);
    if (ch->eop) {
        ch->done = true;
        if (ch->response) {
            ch->response->push_back(ch->word);
        }
        ch->shift = 0;
        ch->word = 0;
        ch->eop = false;
        return ch;
    }
    if (ch->shift == 32) {
        if (ch->response) {
            ch->response->push_back(ch->word);
        }
        ch->shift = 0;
        ch->word = 0;
    }
    return nullptr;
}

} // namespace kz
