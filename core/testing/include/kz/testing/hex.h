#pragma once

// Byte strings written as hex text ("7C 00 7A"), for tests of wire formats.

#include <cstdint>
#include <fmt/format.h>
#include <sstream>
#include <string>
#include <vector>

namespace kz::testing {

inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
    }
    return bytes;
}

inline std::string ToHex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    for (uint8_t b : bytes) {
        text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
    }
    return text;
}

} // namespace kz::testing
