/*
 * Turns stage settings into register terms: a stage index into its addresses and masks,
 * configuration text into a 32-bit word, and units into pulse counts. Nothing here touches the bus
 * or keeps state. Stage uses the results during configuration and motion, and values that cannot
 * be converted are refused by exception before they reach a register.
 */
#include "kz/stage_registers.h"

#include "kz/error.h"

#include <cctype>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kz {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

// Anything that is not a hexadecimal digit gives 99, which is above both bases and so ends the
// parse.
int DigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return 99;
}

} // namespace

StageAxis StageAxisAt(uint32_t index, std::source_location where)
{
    if (index >= kStageAxes) {
        ThrowError(make_error_code(Errc::invalid_argument), fmt::format("stage index {}", index), where);
    }
    // Four axes share a block, and two share a DAC chip. Index 5 is local axis 1 of block 0x300:
    // axis mask 0x2, enable mask 0x20, parameters at 0x3A0, position at 0x348, DAC chip mask 0x4,
    // first channel 7.
    StageAxis axis;
    axis.index = index;
    axis.local = index & 3u;
    axis.block = index < 4 ? 0x200u : 0x300u;
    axis.axis_mask = 1u << axis.local;
    axis.enable_mask = 1u << index;
    axis.param_addr = axis.block + 0x80 + 0x20 * axis.local;
    axis.pos_addr = axis.block + 0x40 + 8 * axis.local;
    axis.dac_chip = 1u << (index >> 1);
    axis.dac_first_channel = (index & 1u) ? 7 : 1;
    return axis;
}

uint32_t StageIndexFromJson(const nlohmann::json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_unsigned()) {
        return static_cast<uint32_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) {
        // Negative numbers wrap to large ones, so -1 becomes 0xFFFFFFFF and StageAxisAt refuses
        // it.
        return static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()));
    }
    if (value.is_number_float()) {
        const double x = value.get<double>();
        // Converting such a double to int64_t is undefined, so it is refused first. Others lose
        // their fraction: 1.9 selects axis 1.
        if (!std::isfinite(x) || std::abs(x) >= kTwoPow63) {
            ThrowError(make_error_code(Errc::invalid_argument), fmt::format("stage index {}", x));
        }
        return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(x)));
    }
    return static_cast<uint32_t>(value.get<double>()); // raises the library's type error 302
}

// Reads like stoul: spaces and a sign may come first, and parsing ends at the first character that
// is not a digit, so "12ab" gives 12. Without a 0x prefix the text is decimal.
uint32_t ParseStageConfigWord(std::string_view text)
{
    int base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint64_t value = 0;
    bool any = false;
    bool too_big = false;
    for (; i < text.size(); ++i) {
        const int d = DigitValue(text[i]);
        if (d >= base) {
            break;
        }
        any = true;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // Latched, so later digits cannot clear it.
        too_big = too_big || value > 0xFFFFFFFFull;
        value = std::min<uint64_t>(value, 0x1'0000'0000ull); // keeps the product from overflowing
    }
    if (!any) {
        throw std::invalid_argument("invalid stoul argument");
    }
    if (too_big) {
        throw std::out_of_range("stoul argument out of range");
    }
    const auto word = static_cast<uint32_t>(value);
    // A minus sign negates modulo 2^32: "-1" gives 0xFFFFFFFF.
    return negative ? static_cast<uint32_t>(0u - word) : word;
}

int32_t StagePulses32(double units, double pulse_per_unit, std::string_view what, std::source_location where)
{
    const double pulses = std::round(units * pulse_per_unit);
    // Written as a negated range test so that NaN is refused too. 1.25 units at 1000 pulses per
    // unit give 1250.
    if (!(pulses >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
          pulses <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("{} {} does not fit a 32-bit register at {} pulses per unit", what, units,
                               pulse_per_unit),
                   where);
    }
    return static_cast<int32_t>(pulses);
}

int64_t StagePulses64(double units, double pulse_per_unit, std::string_view what, std::source_location where)
{
    const double pulses = std::round(units * pulse_per_unit);
    // The upper bound is exclusive because the largest int64_t has no exact double; it would round
    // up to 2^63, which does not fit.
    if (!(pulses >= -kTwoPow63 && pulses < kTwoPow63)) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("{} {} does not fit a 64-bit register at {} pulses per unit", what, units,
                               pulse_per_unit),
                   where);
    }
    return static_cast<int64_t>(pulses);
}

} // namespace kz
