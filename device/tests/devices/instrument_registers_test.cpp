// The words the host writes to the instrument's registers.
#include "kz/error.h"
#include "kz/instrument_registers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace kz {
namespace {

// NaN compares false with every number, so a check such as "x < 0" alone does not catch it; the
// encoders have to refuse it explicitly or by the form of their checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Intensity and DAC values are clamped to their range, while PWM values are not: a duty of 1.5 on
// 640 ticks is encoded as 960 = 0x03C0.
TEST(InstrumentRegisters, Words)
{
    struct Case {
        const char* what;
        // Computed while the table is being built, so an encoder that throws ends the test before
        // any row is compared.
        uint32_t word;
        uint32_t expected;
    };
    // Intensity is scaled by 65535 and rounded: 0.5 gives 32767.5 and so 0x8000. A DAC word holds
    // two 4-bit fields above an 8-bit level with 3.3 V as full scale: 3.0 V gives 231.8, rounded
    // to 232, and the arguments 0x18 and 0x1C keep only 8 and 0xC.
    const Case cases[] = {
        {"intensity 1", StrobeIntensityWord(1.0), 0x00E4FFFF},
        {"intensity 0.5 rounds up", StrobeIntensityWord(0.5), 0x00E48000},
        {"intensity 0.25", StrobeIntensityWord(0.25), 0x00E44000},
        {"intensity 0", StrobeIntensityWord(0.0), 0x00E40000},
        {"intensity negative", StrobeIntensityWord(-0.3), 0x00E40000},
        {"intensity above 1", StrobeIntensityWord(2.0), 0x00E4FFFF},
        {"intensity infinite", StrobeIntensityWord(kInf), 0x00E4FFFF},
        {"PWM 50 kHz duty 0", PwmWord(50000.0, 0.0), 0x027F0000},
        {"PWM 50 kHz duty 0.5", PwmWord(50000.0, 0.5), 0x027F0140},
        {"PWM 50 kHz duty 1", PwmWord(50000.0, 1.0), 0x027F0280},
        {"PWM 1 kHz duty 0.25", PwmWord(1000.0, 0.25), 0x7CFF1F40},
        {"PWM duty above 1 counts past the period", PwmWord(50000.0, 1.5), 0x027F03C0},
        {"PWM 32 MHz: period of one tick", PwmWord(32e6, 1.0), 0x00000001},
        {"PWM just above 488.28125 Hz: 65535 ticks", PwmWord(32e6 / 65535.5, 0.0), 0xFFFE0000},
        {"DAC index 3 M0 3.3 V", DacWord(2, 7, 3.3f), 0x27FF},
        {"DAC index 0 VREF 2.0 V", DacWord(1, 6, 2.0f), 0x169B},
        {"DAC 3.0 V", DacWord(1, 1, 3.0f), 0x1100 | 232},
        {"DAC 1.65 V rounds half up", DacWord(1, 1, 1.65f), 0x1100 | 128},
        {"DAC 5 V clamps", DacWord(1, 1, 5.0f), 0x11FF},
        {"DAC negative clamps", DacWord(1, 1, -1.0f), 0x1100},
        {"DAC mask and channel keep 4 bits", DacWord(0x18, 0x1C, 0.0f), 0x8C00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.word, c.expected) << c.what << std::hex << ": 0x" << c.word << " instead of 0x" << c.expected;
    }
    // The channels' registers lie four bytes apart, so channel 3 is at 0x110 + 12 = 0x11C.
    EXPECT_EQ(PwmAddress(0), 0x110u);
    EXPECT_EQ(PwmAddress(3), 0x11Cu);
}

// Each word is a number of ticks less one, in the order period, fixed 2 ms interval, on time, off
// time. Storing one less lets 2^32 ticks fit into 32 bits. For the 4 GHz clock, the clock times 2
// ms would pass 2^32 before the division by 1000, though the result, 8000000 ticks, is small.
TEST(InstrumentRegisters, StrobeTiming)
{
    // The start-up defaults.
    EXPECT_EQ(StrobeTimingWords(32000000, 50.0, 10.0, 10.001),
              (std::array<uint32_t, 4>{1599999, 63999, 319999, 320031}));
    // The fixed interval follows the clock too.
    EXPECT_EQ(StrobeTimingWords(16000000, 20.0, 5.0, 4.0), (std::array<uint32_t, 4>{319999, 31999, 79999, 63999}));
    // The largest count that fits: 2^32 ticks.
    EXPECT_EQ(StrobeTimingWords(1000, 4294967296.0, 1.0, 1.0)[0], 0xFFFFFFFFu);
    // A clock above 2^31 Hz: the fixed interval is computed without wrapping.
    EXPECT_EQ(StrobeTimingWords(4000000000u, 1.0, 1.0, 1.0)[1], 7999999u);
}

// Values that would overflow a field or have no meaning must raise, not wrap into a valid-looking
// word. The PWM limit is 65535 ticks, so 65536 is refused even though one less would fit in 16
// bits. A duty of 103 on 640 ticks is 65920, past the 16-bit on time.
TEST(InstrumentRegisters, RefusesValuesThatDoNotFit)
{
    // Wrapped in functions so that each encoder runs inside the try block below and one row's
    // exception does not stop the others.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"intensity NaN", [] { StrobeIntensityWord(kNaN); }},
        {"PWM 488.28125 Hz: 65536 ticks", [] { PwmWord(488.28125, 0.0); }},
        {"PWM 100 Hz", [] { PwmWord(100.0, 0.0); }},
        {"PWM above 32 MHz", [] { PwmWord(33e6, 0.0); }},
        {"PWM 0 Hz", [] { PwmWord(0.0, 0.0); }},
        {"PWM negative frequency", [] { PwmWord(-50000.0, 0.0); }},
        {"PWM NaN frequency", [] { PwmWord(kNaN, 0.0); }},
        {"PWM infinite frequency", [] { PwmWord(kInf, 0.0); }},
        {"PWM negative duty", [] { PwmWord(50000.0, -0.5); }},
        {"PWM duty past 16 bits", [] { PwmWord(50000.0, 103.0); }},
        {"PWM NaN duty", [] { PwmWord(50000.0, kNaN); }},
        {"PWM infinite duty", [] { PwmWord(50000.0, kInf); }},
        {"strobe period 0 ms", [] { StrobeTimingWords(32000000, 0.0, 10.0, 10.0); }},
        {"strobe on time negative", [] { StrobeTimingWords(32000000, 50.0, -1.0, 10.0); }},
        {"strobe off time NaN", [] { StrobeTimingWords(32000000, 50.0, 10.0, kNaN); }},
        {"strobe period past 2^32 ticks", [] { StrobeTimingWords(32000000, 200000.0, 10.0, 10.0); }},
        {"strobe clock 0", [] { StrobeTimingWords(0, 50.0, 10.0, 10.0); }},
        {"DAC NaN", [] { DacWord(1, 1, std::nanf("")); }},
    };
    for (const auto& [what, encode] : cases) {
        try {
            encode();
            // Reached only if the encoder returned; the failure is recorded and the loop goes on
            // to the next row.
            ADD_FAILURE() << what << ": accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument)) << what;
        }
    }
}

} // namespace
} // namespace kz
