#pragma once

// The simulated instrument's own registers below the motor blocks (0x000..0x1FF): the header, the
// control register with the axis enables and the DC valve, the DAC command register, the four PWM
// outputs and the strobe. Every word keeps what was last written (0 until then) and reads back as such,
// except the header, which reads as fixed identification words. Written words are decoded into the
// outputs' state; words that break their register's layout are recorded as violations.

#include "kz/sim_registers.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kz {

inline constexpr uint32_t kSimControlFirst = 0x000;
inline constexpr uint32_t kSimControlLast = 0x1FF;
inline constexpr std::array<uint32_t, 2> kSimHeader{0x4B5A0001, 0x00010000};

// One PWM output as last written.
struct SimPwm {
    uint32_t word = 0;
    uint32_t period_ticks = 0; // ticks of the fixed 32 MHz clock (bits 31..16 + 1)
    uint32_t on_ticks = 0;     // bits 15..0

    double FrequencyHz() const { return period_ticks ? 32000000.0 / period_ticks : 0.0; }
    double Duty() const { return period_ticks ? static_cast<double>(on_ticks) / period_ticks : 0.0; }
};

// The state of the outputs, as the words written so far set it.
struct SimOutputs {
    uint32_t control = 0;
    uint64_t control_writes = 0;
    bool valve = false;        // control bit 8
    uint32_t axis_enables = 0; // control bits 0..7

    // DAC codes by chip (0..3, the bit of the chip mask) and channel (1..12); -1 while never written.
    std::array<std::array<int, 13>, 4> dac;
    uint64_t dac_writes = 0;

    std::array<SimPwm, 4> pwm{};

    uint32_t strobe_intensity_word = 0;
    uint32_t strobe_level = 0; // 0..65535
    // Period, fixed interval, on time and off time in strobe clock ticks (each word + 1).
    std::array<uint64_t, 4> strobe_ticks{};
    uint64_t strobe_timing_writes = 0;

    std::vector<std::string> violations;

    SimOutputs();
    // The strobe durations in milliseconds at the given clock.
    double StrobeMs(std::size_t which, double clock_hz) const { return strobe_ticks[which] * 1000.0 / clock_hz; }
};

class SimControlRegisters : public SimRegisterBlock {
public:
    uint32_t Read(uint32_t address) override;
    void Write(uint32_t address, uint32_t value) override;

    // Under the memory's lock (SimRegisterMemory::Lock).
    const SimOutputs& Outputs() const { return outputs_; }

private:
    void Violation(std::string text);

    std::unordered_map<uint32_t, uint32_t> words_;
    SimOutputs outputs_;
};

} // namespace kz
