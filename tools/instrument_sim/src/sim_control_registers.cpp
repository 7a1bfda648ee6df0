/*
 * Keeps the control registers as words and decodes writes to them into the outputs they drive.
 * Write stores the raw word first and then updates outputs_; a word that breaks a rule is also
 * logged there as a violation. Read answers from the fixed header or the stored words, with zero
 * for a word not yet written.
 */
#include "kz/sim_control_registers.h"

#include <bit>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kz {

namespace {

constexpr uint32_t kControl = 0x108;
constexpr uint32_t kDac = 0x10C;
constexpr uint32_t kPwmFirst = 0x110;
constexpr uint32_t kPwmLast = 0x11C;
constexpr uint32_t kStrobeIntensity = 0x120;
constexpr uint32_t kStrobeTimingFirst = 0x130;
constexpr uint32_t kStrobeTimingLast = 0x13C;

} // namespace

SimOutputs::SimOutputs()
{
    // Written levels lie in 0..255, so -1 marks a channel that has not been set.
    for (auto& chip : dac) {
        chip.fill(-1);
    }
}

uint32_t SimControlRegisters::Read(uint32_t address)
{
    if (address < 4 * kSimHeader.size()) {
        return kSimHeader[address / 4];
    }
    auto it = words_.find(address);
    return it == words_.end() ? 0 : it->second;
}

void SimControlRegisters::Write(uint32_t address, uint32_t value)
{
    words_[address] = value;
    SimOutputs& o = outputs_;
    if (address < 4 * kSimHeader.size()) {
        Violation(fmt::format("write of 0x{:08X} to the read-only header at 0x{:03X}", value, address));
    } else if (address == kControl) {
        o.control = value;
        ++o.control_writes;
        // Bit 8 is the valve and bits 0..7 the axis enables: 0x105 opens the valve bit and enables
        // axes 0 and 2.
        o.valve = (value & 0x100) != 0;
        o.axis_enables = value & 0xFF;
        if (value & ~0x1FFu) {
            Violation(fmt::format("control word 0x{:08X} sets bits above 8", value));
        }
    } else if (address == kDac) {
        ++o.dac_writes;
        const uint32_t chip_mask = (value >> 12) & 0xF;
        const uint32_t channel = (value >> 8) & 0xF;
        // The word needs exactly one chip bit and a channel from 1 to 12. 0x2380 sets chip 1,
        // channel 3 to 128; a malformed word is counted but changes no level.
        if ((value >> 16) != 0 || std::popcount(chip_mask) != 1 || channel < 1 || channel > 12) {
            Violation(fmt::format("DAC word 0x{:08X} is malformed", value));
        } else {
            o.dac[static_cast<std::size_t>(std::countr_zero(chip_mask))][channel] = static_cast<int>(value & 0xFF);
        }
    } else if (address >= kPwmFirst && address <= kPwmLast && address % 4 == 0) {
        SimPwm& pwm = o.pwm[(address - kPwmFirst) / 4];
        pwm.word = value;
        pwm.period_ticks = (value >> 16) + 1;
        pwm.on_ticks = value & 0xFFFF;
    } else if (address == kStrobeIntensity) {
        o.strobe_intensity_word = value;
        o.strobe_level = value & 0xFFFF;
        if ((value >> 16) != 0x00E4) {
            Violation(fmt::format("strobe intensity word 0x{:08X} lacks 0x00E4 in bits 31..16", value));
        }
    } else if (address >= kStrobeTimingFirst && address <= kStrobeTimingLast && address % 4 == 0) {
        // The sum is made in 64 bits so that 0xFFFFFFFF gives 4294967296 ticks instead of wrapping
        // to 0.
        o.strobe_ticks[(address - kStrobeTimingFirst) / 4] = uint64_t{value} + 1;
        if (address == kStrobeTimingFirst) {
            ++o.strobe_timing_writes;
        }
    }
}

void SimControlRegisters::Violation(std::string text)
{
    spdlog::warn("InstrumentSim: register violation: {}", text);
    outputs_.violations.push_back(std::move(text));
}

} // namespace kz
