#include <cmath>

#include <gtest/gtest.h>

#include "kz/chart/scale.h"

namespace kz::chart {
namespace {

TEST(ChartScale, NiceStepIsTheSmallestOneTwoFiveStepNotBelowTheRawStep)
{
    const struct {
        double raw, step;
    } cases[] = {{1.0, 1.0}, {1.01, 2.0}, {2.0, 2.0}, {2.5, 5.0}, {7.0, 10.0}, {0.03, 0.05}, {0.0004, 0.0005},
        {1500.0, 2000.0}, {0.0, 1.0}, {-3.0, 1.0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(NiceStep(c.raw), c.step) << c.raw;
}

TEST(ChartScale, TicksEndsAndLabelsPerSpanLengthAndRounding)
{
    const struct {
        double lo, hi, step;
        bool round;
        double length;
        double min, max, tickStep;
        std::size_t ticks;
        int decimals;
    } cases[] = {
        // exact ends kept, ticks inside them only
        {13, 37, 0, false, 880, 13, 37, 5, 5, 0},
        {0, 3, 0, false, 155, 0, 3, 1, 4, 0},
        {10.5, 34.5, 0, false, 880, 10.5, 34.5, 5, 4, 0},
        // default rounding: ends out to the next tick
        {0.3, 9.2, 0, true, 400, 0, 10, 2, 6, 0},
        {-0.37, 0.81, 0, true, 500, -0.4, 1.0, 0.2, 8, 1},
        {1.02, 1.07, 0, true, 300, 1.02, 1.07, 0.01, 6, 2},
        // a short axis gets a coarser step
        {0, 100, 0, true, 100, 0, 100, 50, 3, 0},
        {0, 100, 0, true, 1000, 0, 100, 10, 11, 0},
        // fixed step
        {0, 1, 0.25, true, 400, 0, 1, 0.25, 5, 2},
        // zero-width spans are widened by half a unit each way
        {5, 5, 0, false, 400, 4.5, 5.5, 0.2, 5, 1},
        {0, 0, 0, true, 400, -0.6, 0.6, 0.2, 7, 1},
        // reversed spans are swapped
        {37, 13, 0, false, 880, 13, 37, 5, 5, 0},
        // non-finite ends
        {NAN, 4, 0, false, 400, 0, 1, 0.2, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi << " step " << c.step << " round " << c.round
                                        << " over " << c.length);
        const Scale s = MakeScale(c.lo, c.hi, c.step, c.round, c.round, c.length, c.length > 600 ? 80 : 50);
        EXPECT_NEAR(s.min, c.min, 1e-9);
        EXPECT_NEAR(s.max, c.max, 1e-9);
        EXPECT_NEAR(s.step, c.tickStep, 1e-12);
        EXPECT_EQ(s.ticks.size(), c.ticks);
        EXPECT_EQ(s.decimals, c.decimals);
        for (double t : s.ticks) {
            EXPECT_GE(t, s.min - 1e-9);
            EXPECT_LE(t, s.max + 1e-9);
        }
    }
}

TEST(ChartScale, RoundingOneEndOnly)
{
    const Scale s = MakeScale(0.3, 9.2, 0, false, true, 400, 50);
    EXPECT_DOUBLE_EQ(s.min, 0.3);
    EXPECT_DOUBLE_EQ(s.max, 10.0);
    EXPECT_DOUBLE_EQ(s.ticks.front(), 2.0);
}

TEST(ChartScale, LabelsUseTheFewestDecimalsAndNoNegativeZero)
{
    EXPECT_EQ(LabelDecimals({0, 0.5, 1.0}), 1);
    EXPECT_EQ(LabelDecimals({0, 0.25, 0.5}), 2);
    EXPECT_EQ(LabelDecimals({10, 20, 30}), 0);
    EXPECT_EQ(LabelDecimals({0.1 + 0.2}), 1); // 0.30000000000000004 reads 0.3
    const Scale s = MakeScale(-0.37, 0.81, 0, true, true, 500, 50);
    std::vector<std::string> labels;
    for (double t : s.ticks)
        labels.push_back(FormatNumber(t, s.decimals));
    EXPECT_EQ(labels, (std::vector<std::string> {"-0.4", "-0.2", "0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}));
    EXPECT_EQ(FormatNumber(-0.0001, 1), "0.0");
    EXPECT_EQ(FormatNumber(-2.5, 1), "-2.5");
}

TEST(ChartScale, AutoRangeTakesInZeroWhenNearAndExtendsTheFreeEnds)
{
    const struct {
        double lo, hi, top, bottom, zero;
        double outLo, outHi;
    } cases[] = {
        {1, 6, 0.05, 0.05, 0.8, 0, 6.3}, // 1 <= 0.8 * 6: starts at zero, top extended by 5 % of 6
        {5, 6, 0.05, 0.05, 0.8, 4.95, 6.05}, // 5 > 4.8: zero too far, both ends extended by 5 % of 1
        {-6, -1, 0.1, 0.1, 0.8, -6.6, 0}, // negative data ends at zero
        {-2, 3, 0.1, 0.1, 0.8, -2.5, 3.5}, // data across zero
        {4, 4, 0.1, 0.1, 0.0, 4, 4}, // zero width stays for the scale to widen
        {0, 10, 0.1, 0.2, 0.8, 0, 11},
    };
    for (const auto& c : cases) {
        const auto [lo, hi] = AutoRange(c.lo, c.hi, c.top, c.bottom, c.zero);
        EXPECT_NEAR(lo, c.outLo, 1e-9) << c.lo << ".." << c.hi;
        EXPECT_NEAR(hi, c.outHi, 1e-9) << c.lo << ".." << c.hi;
    }
}

} // namespace
} // namespace kz::chart
