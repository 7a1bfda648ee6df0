/*
 * Packs physical settings into the 32-bit words of the PWM, strobe and DAC registers. Each
 * function works on its arguments alone and touches no bus; the caller writes the result. Rates
 * and times that do not fit are refused with invalid_argument, while strobe intensity and DAC
 * voltage are clamped to their range and only NaN is refused.
 */
#include "kz/instrument_registers.h"

#include "kz/error.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace kz {

namespace {

[[noreturn]] void Refuse(const std::string& detail, std::source_location where = std::source_location::current())
{
    ThrowError(make_error_code(Errc::invalid_argument), detail, where);
}

// trunc(clock_hz × ms × 0.001) − 1, for a tick count of 1..2^32.
uint32_t TimingWord(double ticks, const char* what, double ms)
{
    const double whole = std::trunc(ticks);
    // The register holds the count less one, so 2^32 ticks still fit and 0 ticks do not.
    if (!std::isfinite(whole) || whole < 1.0 || whole > 4294967296.0) {
        Refuse(fmt::format("strobe {} of {} ms does not fit the timing register", what, ms));
    }
    return static_cast<uint32_t>(static_cast<uint64_t>(whole) - 1);
}

} // namespace

uint32_t PwmWord(double freq_hz, double duty)
{
    // A zero, negative or non-finite frequency becomes period 0, which the range check below
    // refuses.
    const double period = std::isfinite(freq_hz) && freq_hz > 0.0 ? std::trunc(kPwmClockHz / freq_hz) : 0.0;
    if (period < 1.0 || period > 65535.0) {
        Refuse(fmt::format("PWM frequency {} Hz is out of range", freq_hz));
    }
    const auto n = static_cast<uint32_t>(period);
    const double on = std::trunc(n * duty);
    if (!std::isfinite(on) || on < 0.0 || on > 65535.0) {
        Refuse(fmt::format("PWM duty {} is out of range", duty));
    }
    // Period less one in the high half, on-count in the low half: 1000 ticks at duty 0.25 give 999
    // and 250.
    return ((n - 1) << 16) | static_cast<uint32_t>(on);
}

uint32_t StrobeIntensityWord(double intensity)
{
    // Tested first because clamp lets NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(intensity)) {
        Refuse("strobe intensity is not a number");
    }
    const double level = std::round(std::clamp(intensity, 0.0, 1.0) * 65535.0);
    return 0x00E40000u | static_cast<uint32_t>(level);
}

std::array<uint32_t, 4> StrobeTimingWords(uint32_t clock_hz, double period_ms, double ontime_ms, double offtime_ms)
{
    const double c = clock_hz;
    // At 16 MHz a 5 ms period is 80000 ticks, stored as 79999; the fixed 2 ms interval is stored
    // as 31999.
    return {
        TimingWord(c * period_ms * 0.001, "period", period_ms),
        TimingWord((c + c) * 0.001, "fixed interval", 2.0),
        TimingWord(c * ontime_ms * 0.001, "on time", ontime_ms),
        TimingWord(c * offtime_ms * 0.001, "off time", offtime_ms),
    };
}

uint32_t DacWord(uint32_t chip_mask, uint32_t channel, float volts)
{
    if (std::isnan(volts)) {
        Refuse("DAC voltage is not a number");
    }
    // Half of full scale gives 127.5, which rounds to code 128.
    const float code = std::round(std::clamp(volts, 0.0f, kDacFullScaleVolts) / kDacFullScaleVolts * 255.0f);
    return ((chip_mask & 0xFu) << 12) | ((channel & 0xFu) << 8) | (static_cast<uint32_t>(code) & 0xFFu);
}

} // namespace kz
