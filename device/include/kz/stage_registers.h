#pragma once

// The motor blocks' registers as a stage uses them, and the conversion of a stage's configuration and
// values into register words. Up to eight axes sit in two motor blocks: block 0x200 holds the axes with
// index 0..3, block 0x300 those with index 4..7; L below is the axis's number inside its block.
//
//   B+0x00      status: bit L busy; bits 16+4L..19+4L upper limit, home, lower limit, alarm
//   B+0x04      command: 1 << L starts the axis, 1 << (8+L) stops it
//   B+0x40+8L   position in pulses, int64, low word first
//   P = B+0x80+0x20L: config, (unused), mode, acceleration, initial speed, speed, target (int64)
//
// Values that do not fit their register are refused with error invalid_argument (100), so that nothing
// written to the instrument is a wrapped or undefined conversion.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <source_location>
#include <string_view>

namespace kz {

// Offsets in a motor block and in an axis's parameter group.
inline constexpr uint32_t kStageStatus = 0x00;
inline constexpr uint32_t kStageCommand = 0x04;
inline constexpr uint32_t kStageParamConfig = 0x00;
inline constexpr uint32_t kStageParamMode = 0x08;
inline constexpr uint32_t kStageParamAccel = 0x0C;
inline constexpr uint32_t kStageParamInitSpeed = 0x10;
inline constexpr uint32_t kStageParamSpeed = 0x14;
inline constexpr uint32_t kStageParamTarget = 0x18;

// Motion modes of the mode register.
inline constexpr uint32_t kStageModeJog = 0;
inline constexpr uint32_t kStageModeRelative = 1;
inline constexpr uint32_t kStageModeAbsolute = 2;
inline constexpr uint32_t kStageModeHome = 4;

// Bits of an axis's status nibble.
inline constexpr uint8_t kStageUpperLimit = 0x1;
inline constexpr uint8_t kStageHomeSwitch = 0x2;
inline constexpr uint8_t kStageLowerLimit = 0x4;
inline constexpr uint8_t kStageAlarm = 0x8;

inline constexpr uint32_t kStageAxes = 8;

// Where an axis's registers are.
struct StageAxis {
    uint32_t index = 0;       // 0..7
    uint32_t local = 0;       // 0..3, inside its block
    uint32_t axis_mask = 0;   // 1 << local: its bit in the block's status and command words
    uint32_t enable_mask = 0; // 1 << index: its enable bit in the control register
    uint32_t block = 0;       // 0x200 or 0x300
    uint32_t param_addr = 0;  // block + 0x80 + 0x20 × local
    uint32_t pos_addr = 0;    // block + 0x40 + 8 × local
    // The DAC chip mask (1 << (index >> 1)) and the first of the axis's six DAC channels (1 or 7).
    uint32_t dac_chip = 0;
    uint32_t dac_first_channel = 0;
};

// The axis with the index; an index of 8 or more raises invalid_argument at the caller's location.
StageAxis StageAxisAt(uint32_t index, std::source_location where = std::source_location::current());

// The "index" member of a stage configuration: a boolean gives 0 or 1, an integer keeps its low 32 bits,
// a floating number is truncated toward zero and keeps its low 32 bits (one that is not finite or whose
// magnitude reaches 2^63 raises invalid_argument). Any other type raises the JSON library's type error 302.
uint32_t StageIndexFromJson(const nlohmann::json& value);

// The driver configuration word from its text, the same on every platform: after "0x" or "0X" the rest is
// hexadecimal, otherwise the text is decimal; leading white space and one sign are accepted (a minus
// negates modulo 2^32) and the digits end at the first other character. Raises std::invalid_argument
// "invalid stoul argument" without a digit and std::out_of_range "stoul argument out of range" above
// 0xFFFFFFFF.
uint32_t ParseStageConfigWord(std::string_view text);

// A value in units times pulses per unit, rounded to the nearest pulse (halves away from zero). Refused
// (invalid_argument, naming `what`) when the result is not finite or does not fit the register.
int32_t StagePulses32(double units, double pulse_per_unit, std::string_view what,
                      std::source_location where = std::source_location::current());
int64_t StagePulses64(double units, double pulse_per_unit, std::string_view what,
                      std::source_location where = std::source_location::current());

// An axis's status nibble from its block's status word.
constexpr uint8_t StageStatusNibble(uint32_t status_word, uint32_t local)
{
    return static_cast<uint8_t>((status_word >> (16 + 4 * local)) & 0xF);
}

// The signed pulse count from the two position words.
constexpr int64_t StagePositionPulses(uint32_t low, uint32_t high)
{
    return static_cast<int64_t>((uint64_t{high} << 32) | low);
}

} // namespace kz
