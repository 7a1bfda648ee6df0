/*
 * Serialises memory requests into byte vectors with Avalon packet framing: raw marks and a header
 * first, then a big-endian byte size and address, then little-endian data words. The size, address
 * and data pass through one escaping routine, so none of their bytes can be mistaken for a mark.
 * The end mark must precede the packet's last payload byte, so whichever field closes a packet
 * uses the encoder that inserts it.
 */
#include "kz/avalon_framing.h"

namespace kz {

namespace {

void StartPacket(std::vector<uint8_t>& request, uint8_t code)
{
    request.reserve(kAvalonRequestReserve);
    request.push_back(kAvalonChannelMark);
    request.push_back(0x00); // channel 0
    request.push_back(kAvalonSop);
    // Goes in unescaped, so the code must lie outside the range of marks that AvalonEncodeByte
    // escapes.
    request.push_back(code);
    request.push_back(0x00); // reserved
}

uint8_t ByteOf(uint32_t value, int shift)
{
    return static_cast<uint8_t>(value >> shift);
}

} // namespace

void AvalonEncodeByte(std::vector<uint8_t>& request, uint8_t byte)
{
    if (byte >= kAvalonSop && byte <= kAvalonEscape) {
        request.push_back(kAvalonEscape);
        request.push_back(static_cast<uint8_t>(byte ^ kAvalonEscapeXor));
    } else {
        request.push_back(byte);
    }
}

void AvalonEncodeU16BE(std::vector<uint8_t>& request, uint16_t value)
{
    AvalonEncodeByte(request, static_cast<uint8_t>(value >> 8));
    AvalonEncodeByte(request, static_cast<uint8_t>(value));
}

void AvalonEncodeU32BE(std::vector<uint8_t>& request, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        AvalonEncodeByte(request, ByteOf(value, shift));
    }
}

void AvalonEncodeU32BEWithEop(std::vector<uint8_t>& request, uint32_t value)
{
    for (int shift = 24; shift > 0; shift -= 8) {
        AvalonEncodeByte(request, ByteOf(value, shift));
    }
    // Pushed raw, since escaping would turn the mark into data. If the last byte needs an escape,
    // the mark precedes the whole escaped pair.
    request.push_back(kAvalonEop);
    AvalonEncodeByte(request, ByteOf(value, 0));
}

void AvalonEncodeU32LE(std::vector<uint8_t>& request, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        AvalonEncodeByte(request, ByteOf(value, shift));
    }
}

void AvalonEncodeU32LEWithEop(std::vector<uint8_t>& request, uint32_t value)
{
    for (int shift = 0; shift < 24; shift += 8) {
        AvalonEncodeByte(request, ByteOf(value, shift));
    }
    request.push_back(kAvalonEop);
    AvalonEncodeByte(request, ByteOf(value, 24));
}

std::vector<uint8_t> AvalonMakeRequest(uint8_t code, uint32_t address, uint64_t count)
{
    std::vector<uint8_t> request;
    StartPacket(request, code);
    // The size field counts bytes, so three words give 12.
    AvalonEncodeU16BE(request, static_cast<uint16_t>(count * 4));
    AvalonEncodeU32BEWithEop(request, address);
    return request;
}

std::vector<uint8_t> AvalonMakeWriteRequest(uint8_t code, uint32_t address, const std::vector<uint32_t>& data)
{
    std::vector<uint8_t> request;
    StartPacket(request, code);
    AvalonEncodeU16BE(request, static_cast<uint16_t>(data.size() * 4));
    // Without data the address is the final field and carries the end mark; data.back() below also
    // needs at least one word.
    if (data.empty()) {
        AvalonEncodeU32BEWithEop(request, address);
        return request;
    }
    AvalonEncodeU32BE(request, address);
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        AvalonEncodeU32LE(request, data[i]);
    }
    AvalonEncodeU32LEWithEop(request, data.back());
    return request;
}

} // namespace kz
