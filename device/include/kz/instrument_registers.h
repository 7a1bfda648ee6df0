#pragma once

// The instrument's register map as the host uses it, and the encoding of the words the host writes.
// Registers are 32-bit words at byte addresses. The encoders refuse values that would not fit their
// register fields with error invalid_argument (100), so that nothing nonsensical reaches the instrument.

#include <array>
#include <cstdint>

namespace kz {

// Register addresses.
inline constexpr uint32_t kRegHeader = 0x000;         // two words, read together
inline constexpr uint32_t kRegControl = 0x108;        // axis enables and the DC valve; never read back
inline constexpr uint32_t kRegDac = 0x10C;            // DAC command: motor driver voltages
inline constexpr uint32_t kRegPwm = 0x110;            // PWM outputs 0..3, 4 bytes apart
inline constexpr uint32_t kRegStrobeIntensity = 0x120;
inline constexpr uint32_t kRegStrobeTiming = 0x130;   // period, fixed 2 ms, on time, off time
inline constexpr uint32_t kRegMotorBlock0 = 0x200;    // axes 0..3
inline constexpr uint32_t kRegMotorBlock1 = 0x300;    // axes 4..7

// Control register bits: bit i enables axis i (0..7); this one opens the DC valve.
inline constexpr uint32_t kControlValve = 0x100;

inline constexpr uint32_t kPwmChannels = 4;
// The PWM outputs count a fixed 32 MHz clock, whatever the strobe clock is.
inline constexpr double kPwmClockHz = 32000000.0;
inline constexpr uint32_t kDefaultStrobeClockHz = 32000000;
// The DAC's full-scale voltage.
inline constexpr float kDacFullScaleVolts = 3.3f;

constexpr uint32_t PwmAddress(uint32_t channel)
{
    return kRegPwm + 4 * channel;
}

// PWM word: bits 31..16 the period count − 1, bits 15..0 the on count, both in ticks of the 32 MHz
// clock (period n = trunc(32e6 / freq_hz), on count trunc(n × duty)). A duty above 1 gives an on count
// above the period. Refused: a frequency that is not finite or gives a period count outside 1..65535
// (at most 488.28125 Hz, or above 32 MHz), and a duty that is not finite or gives an on count outside
// 0..65535.
uint32_t PwmWord(double freq_hz, double duty);

// Strobe intensity word: 0x00E4 in bits 31..16 and the level round(clamp(intensity, 0, 1) × 65535),
// halves away from zero, in bits 15..0. Refused: NaN.
uint32_t StrobeIntensityWord(double intensity);

// The four strobe timing words, in register order from kRegStrobeTiming: period, the fixed 2 ms, on
// time and off time, each trunc(clock_hz × ms × 0.001) − 1 ticks of the strobe clock. Refused: a duration
// that is not finite or does not give 1..2^32 ticks.
std::array<uint32_t, 4> StrobeTimingWords(uint32_t clock_hz, double period_ms, double ontime_ms, double offtime_ms);

// DAC command word: bits 15..12 the chip mask, bits 11..8 the channel (each reduced to its low 4 bits),
// bits 7..0 the code round(clamp(volts, 0, 3.3) / 3.3 × 255) in single precision, halves away from zero.
// Refused: NaN.
uint32_t DacWord(uint32_t chip_mask, uint32_t channel, float volts);

} // namespace kz
