// Stage register layout and the conversion of configuration and values into register words.
#include "kz/stage_registers.h"

#include "kz/error.h"
#include "kz/testing/event_loop_scope.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace kz {
namespace {

using json = nlohmann::json;
using kz::testing::CodeOf;

// Returns what f() threw, so that CodeOf() can look at it; a null pointer means that it returned
// normally.
std::exception_ptr Catch(const std::function<void()>& f)
{
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

TEST(StageRegisters, ConfigWordTextIsParsedTheSameEverywhere)
{
    struct Case {
        const char* text;
        uint32_t word;
    };
    // A leading 0x or 0X selects hexadecimal and is cut off; everything else is decimal, so 0009
    // is 9. Leading blanks are skipped, reading ends at the first character that is no digit, and
    // a minus sign wraps, -1 to 0xFFFFFFFF. A second prefix is not accepted: 0x0x5 stops at the x
    // and gives 0.
    const Case parsed[] = {
        {"0x800F8421", 0x800F8421}, {"0X800F8421", 0x800F8421}, {"2148500513", 0x800F8421},
        {"12abc", 12},              {"  42", 42},               {"0x  ff", 0xFF},
        {"-1", 0xFFFFFFFF},         {"0x-10", 0xFFFFFFF0},      {"+7", 7},
        {"0xFFFFFFFF", 0xFFFFFFFF}, {"4294967295", 0xFFFFFFFF}, {"0x0x5", 0},
        {"0009", 9},                {"0x00000000001", 1},
    };
    for (const Case& c : parsed) {
        EXPECT_EQ(ParseStageConfigWord(c.text), c.word) << c.text;
    }
    // No digit follows the optional blanks, sign and prefix, so there is nothing to convert.
    for (const char* text : {"0x", "", "abc", "-", " ", "0xg1", "+-1"}) {
        try {
            ParseStageConfigWord(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stoul argument") << text;
        }
    }
    // The magnitude has to fit 32 bits before the sign is applied: -4294967296 is refused although
    // -1 wraps.
    for (const char* text : {"0x1FFFFFFFF", "4294967296", "-4294967296", "99999999999999999999999999"}) {
        try {
            ParseStageConfigWord(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoul argument out of range") << text;
        }
    }
}

TEST(StageRegisters, IndexFromJson)
{
    struct Case {
        json value;
        uint32_t index;
    };
    // Fractions are cut toward zero (2.9 to 2, -0.5 to 0) and integers keep their low 32 bits, so
    // 0x100000003 gives 3. An 8 passes here; StageAxisAt() is what checks the axis range.
    const Case cases[] = {
        {7, 7}, {2.9, 2}, {true, 1}, {false, 0}, {-0.5, 0}, {8u, 8}, {-1, 0xFFFFFFFF}, {-1.0, 0xFFFFFFFF},
        {json(0x1'0000'0003LL), 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StageIndexFromJson(c.value), c.index) << c.value.dump();
    }
    // -9.3e18 lies just below the smallest 64-bit integer, about -9.22e18; NaN has no integer
    // value at all.
    for (const json& bad : {json(1e300), json(-9.3e18), json(std::numeric_limits<double>::quiet_NaN())}) {
        EXPECT_EQ(CodeOf(Catch([&] { StageIndexFromJson(bad); })), make_error_code(Errc::invalid_argument))
            << bad.dump();
    }
    for (const json& bad : {json("2"), json::array(), json::object(), json()}) {
        try {
            StageIndexFromJson(bad);
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302);
            EXPECT_NE(std::string(e.what()).find("type must be number, but is "), std::string::npos);
        }
    }
}

TEST(StageRegisters, AxisAddresses)
{
    struct Case {
        uint32_t index, local, block, param, pos, enable, chip, channel;
    };
    // Each block holds four axes. Index 5 is local axis 1 of the second block: parameters at 0x300
    // + 0x80 + 0x20 = 0x3A0, position at 0x300 + 0x40 + 8 = 0x348. Two axes share a DAC chip: 5 /
    // 2 = 2 gives the chip mask 1 << 2 = 4. The even axis starts at channel 1, the odd one at 7.
    const Case cases[] = {
        {0, 0, 0x200, 0x280, 0x240, 0x01, 1, 1}, {1, 1, 0x200, 0x2A0, 0x248, 0x02, 1, 7},
        {3, 3, 0x200, 0x2E0, 0x258, 0x08, 2, 7}, {4, 0, 0x300, 0x380, 0x340, 0x10, 4, 1},
        {5, 1, 0x300, 0x3A0, 0x348, 0x20, 4, 7}, {6, 2, 0x300, 0x3C0, 0x350, 0x40, 8, 1},
        {7, 3, 0x300, 0x3E0, 0x358, 0x80, 8, 7},
    };
    for (const Case& c : cases) {
        const StageAxis a = StageAxisAt(c.index);
        EXPECT_EQ(a.index, c.index);
        EXPECT_EQ(a.local, c.local) << c.index;
        EXPECT_EQ(a.block, c.block) << c.index;
        EXPECT_EQ(a.param_addr, c.param) << c.index;
        EXPECT_EQ(a.pos_addr, c.pos) << c.index;
        EXPECT_EQ(a.enable_mask, c.enable) << c.index;
        // axis_mask counts within the block, enable_mask across both blocks: index 5 has 0x2 and
        // 0x20.
        EXPECT_EQ(a.axis_mask, 1u << c.local) << c.index;
        EXPECT_EQ(a.dac_chip, c.chip) << c.index;
        EXPECT_EQ(a.dac_first_channel, c.channel) << c.index;
    }
    // 0xFFFFFFFF is what StageIndexFromJson() makes of -1.
    for (uint32_t bad : {8u, 9u, 0xFFFFFFFFu}) {
        EXPECT_EQ(CodeOf(Catch([&] { StageAxisAt(bad); })), make_error_code(Errc::invalid_argument)) << bad;
    }
}

TEST(StageRegisters, PulsesRoundHalvesAwayFromZeroAndRefuseWhatDoesNotFit)
{
    struct Case {
        double units, ppu;
        int64_t pulses;
    };
    const Case cases[] = {
        {-2.5, 1.0, -3}, {2.5, 1.0, 3},     {0.0004, 1000.0, 0}, {5.0, 1000.0, 5000},
        {-5.0, 100.0, -500}, {1.5, 1000.0, 1500}, {2147483647.0, 1.0, 2147483647}, {-2147483648.0, 1.0, -2147483648LL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StagePulses32(c.units, c.ppu, "speed"), c.pulses) << c.units;
        EXPECT_EQ(StagePulses64(c.units, c.ppu, "target"), c.pulses) << c.units;
    }
    EXPECT_EQ(StagePulses64(4e18, 1.0, "target"), 4'000'000'000'000'000'000LL);
    EXPECT_EQ(StagePulses64(-9223372036854775808.0, 1.0, "target"), std::numeric_limits<int64_t>::min());

    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 2147483647.5 would round to 2147483648, one more than a signed 32-bit word holds.
    for (double bad : {2147483647.5, -2147483648.5, 1e12, inf, -inf, nan}) {
        EXPECT_EQ(CodeOf(Catch([&] { StagePulses32(bad, 1.0, "speed"); })), make_error_code(Errc::invalid_argument))
            << bad;
    }
    // 2 to the power of 63 is one past the largest value, while its negative, accepted above, is
    // exactly the smallest.
    for (double bad : {9223372036854775808.0, -1e19, inf, nan}) {
        EXPECT_EQ(CodeOf(Catch([&] { StagePulses64(bad, 1.0, "target"); })), make_error_code(Errc::invalid_argument))
            << bad;
    }
    // A finite value times a huge factor is refused as well.
    EXPECT_EQ(CodeOf(Catch([&] { StagePulses32(1e200, 1e200, "speed"); })), make_error_code(Errc::invalid_argument));
}

TEST(StageRegisters, StatusAndPositionWords)
{
    // Each local axis has four status bits, from bit 16 up: axis 1 reads bits 20 to 23, the A. The
    // low half of the word plays no part.
    EXPECT_EQ(StageStatusNibble(0x00A50002, 1), 0xA);
    EXPECT_EQ(StageStatusNibble(0x00A50002, 0), 0x5);
    EXPECT_EQ(StageStatusNibble(0xF0000000, 3), 0xF);
    // The low word comes first and the sign belongs to the joined 64 bits: 0xFFFFFC18 under a high
    // word of all ones is -1000.
    EXPECT_EQ(StagePositionPulses(0xFFFFFC18, 0xFFFFFFFF), -1000);
    EXPECT_EQ(StagePositionPulses(0x00000001, 0x00000001), 0x1'0000'0001LL);
}

} // namespace
} // namespace kz
