// Binning of the graph data: width from the count and spread of the values, keys at the upper bin edges in the
// order the bins appear, and the cases where the width is zero or a value is not finite.
#include "kz/ui/graph_data.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <utility>

namespace kz::ui {
namespace {

using Bins = std::map<double, int>;

// One row of the binning table. The keys are listed apart from the map because the map sorts them
// and so loses the order of appearance.
struct BinCase {
    const char* what;
    std::vector<double> values;
    double width;
    std::vector<double> keys; // in the order of appearance
    Bins bins;
};

// Keys and bins are compared exactly, which works because widths such as 5 and 0.75 and their
// multiples have exact double values. In the edge case 3 / 0.75 is exactly 4, so 3 goes to (4 + 1)
// * 0.75 = 3.75 and not to 3.
TEST(GraphDataTest, BinningTable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<BinCase> cases = {
        {"three spread values", {10, 20, 30}, 5.0, {15, 25, 35}, {{15, 1}, {25, 1}, {35, 1}}},
        {"keys in order of appearance", {30, 10, 20, 30}, 5.0, {35, 15, 25}, {{15, 1}, {25, 1}, {35, 2}}},
        {"a value on a bin edge goes up", {1, 2, 3, 4}, 0.75, {1.5, 2.25, 3.75, 4.5},
            {{1.5, 1}, {2.25, 1}, {3.75, 1}, {4.5, 1}}},
        {"one value", {100}, 0.0, {0}, {{0, 1}}},
        {"equal values", {7, 7, 7}, 0.0, {0}, {{0, 3}}},
        {"non-finite values are left out", {10, nan, 20, inf, 30, -inf}, 5.0, {15, 25, 35},
            {{15, 1}, {25, 1}, {35, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphData data;
        data.SetValues(c.values);
        EXPECT_DOUBLE_EQ(data.binWidth, c.width);
        EXPECT_EQ(data.binKeys, c.keys);
        EXPECT_EQ(data.bins, c.bins);
    }
}

// Values added in batches end in the bins that binning all of them at once gives, whichever batch moves an
// extreme, changes the bin number, brings the first spread or the first finite value.
TEST(GraphDataTest, ValuesAddedInBatchesBinAsAllAtOnce)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::vector<std::vector<double>> batches;
    };
    std::vector<double> many;
    for (int i = 0; i < 300; ++i) {
        // 37 and 101 share no factor, so the first 101 values already cover all steps from 10 to
        // 35. The first batch of 150 therefore holds both extremes, and the second repeats values.
        many.push_back(10.0 + (i * 37) % 101 * 0.25);
    }
    // The tail must be copied before the resize below cuts those values off.
    std::vector<double> tail(many.begin() + 150, many.end());
    many.resize(150);
    // Adding 25 to three values keeps the bin number at 3 and takes the short path. The other rows
    // reach Rebin by different conditions: a moved extreme, a grown bin number (150 to 300 values
    // goes from 9 to 10), or no finite value so far.
    const std::vector<Case> cases = {
        {"inside the extremes, same bin number", {{10, 30, 20}, {25}, {12, 28}}},
        {"a new low", {{10, 20, 30}, {5}}},
        {"a new high", {{10, 20, 30}, {40}}},
        {"the bin number grows at a power of two", {{10, 20, 30, 15}, {25}, {11, 12, 13, 14}}},
        {"no spread, then spread", {{7, 7}, {7}, {9}}},
        {"non-finite values first", {{nan, inf}, {-inf}, {3, 4}, {nan, 3.5}}},
        {"an empty batch", {{1, 2, 3}, {}, {2.5}}},
        {"hundreds in two batches", {many, tail}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GraphData batched;
        std::vector<double> all;
        for (const auto& batch : c.batches) {
            batched.AddValues(batch);
            all.insert(all.end(), batch.begin(), batch.end());
            // A fresh object is binned after every batch, so a wrong state in between shows up
            // even if a later rebin would hide it.
            GraphData whole;
            whole.SetValues(all);
            ASSERT_EQ(batched.values.size(), all.size());
            // Exact equality, since both routes must run the same arithmetic on the same extremes
            // and count.
            EXPECT_EQ(batched.binWidth, whole.binWidth) << "after " << all.size() << " values";
            EXPECT_EQ(batched.binKeys, whole.binKeys) << "after " << all.size() << " values";
            EXPECT_EQ(batched.bins, whole.bins) << "after " << all.size() << " values";
        }
    }
}

// After Clear or SetValues the next add bins the new list alone.
TEST(GraphDataTest, AddingAfterClearOrSetValuesBinsTheNewList)
{
    GraphData data;
    data.AddValues({1, 2, 3, 4, 5});
    data.Clear();
    data.AddValues({100, 200, 300});
    // The width is 200 / 4 = 50. Had the five cleared values still counted, the extremes and the
    // bin number would be others.
    EXPECT_EQ(data.bins, (Bins{{150, 1}, {250, 1}, {350, 1}}));

    data.SetValues({10, 20, 30});
    // 25 is inside the extremes and four values still give bin number 3, so it is added to the
    // existing bins: 25 / 5 = 5 gives key 30, which comes last in binKeys.
    data.AddValues({25});
    GraphData whole;
    whole.SetValues({10, 20, 30, 25});
    EXPECT_EQ(data.bins, whole.bins);
    EXPECT_EQ(data.binKeys, whole.binKeys);
}

TEST(GraphDataTest, KeysStayOnTheValuesSideWhenTheQuotientLeavesIntRange)
{
    // Spread 1 on values near 1e10: v / width is about 3e10, beyond int.
    GraphData data;
    // Two values give a width of 1 / 3. The quotient is clamped, so both values share one large
    // positive key in place of the result of an undefined conversion.
    data.SetValues({1e10, 1e10 + 1});
    ASSERT_FALSE(data.binKeys.empty());
    for (const double key : data.binKeys) {
        EXPECT_TRUE(std::isfinite(key));
        EXPECT_GT(key, 0.0);
    }
}

TEST(GraphDataTest, OnlyNonFiniteValuesKeepTheWidth)
{
    GraphData data;
    data.SetValues({10, 20, 30});
    // With no finite value, Rebin returns before it computes a width, so the 5 from the first list
    // remains while the bins are emptied.
    data.SetValues({std::numeric_limits<double>::quiet_NaN()});
    EXPECT_TRUE(data.bins.empty());
    EXPECT_TRUE(data.binKeys.empty());
    EXPECT_DOUBLE_EQ(data.binWidth, 5.0);
}

TEST(GraphDataTest, ClearThenAddValueStartsAfresh)
{
    GraphData data;
    data.SetValues({10, 20, 30});
    data.rangeStart = 17.5;
    data.rangeEnd = 27.5;
    data.SetXY({1, 2}, {3, 4});
    data.outlineValid = true;
    data.xParam = SelectGraphParam::Area;

    // Clear drops data, range and box, but leaves the width and the chosen parameters as they
    // were.
    data.Clear();
    EXPECT_TRUE(data.values.empty());
    EXPECT_TRUE(data.bins.empty());
    EXPECT_TRUE(data.binKeys.empty());
    EXPECT_TRUE(data.xs.empty());
    EXPECT_TRUE(data.ys.empty());
    EXPECT_EQ(data.rangeStart, 0.0);
    EXPECT_EQ(data.rangeEnd, 0.0);
    EXPECT_FALSE(data.outlineValid);
    EXPECT_DOUBLE_EQ(data.binWidth, 5.0);
    EXPECT_EQ(data.xParam, SelectGraphParam::Area);

    data.AddValue(5.0);
    EXPECT_EQ(data.values, std::vector<double>{5.0});
    // A lone value sets the width to 0 and lands on key 0. With the width of 5 left from before,
    // the key would have been 10.
    EXPECT_EQ(data.binKeys, std::vector<double>{0.0});
    EXPECT_EQ(data.bins, (Bins{{0.0, 1}}));
}

TEST(GraphDataTest, EmptyValuesEmptyTheHistogramAndKeepTheWidth)
{
    GraphData data;
    data.SetValues({1, 2, 3, 4});
    data.SetValues({});
    EXPECT_TRUE(data.bins.empty());
    EXPECT_TRUE(data.binKeys.empty());
    EXPECT_DOUBLE_EQ(data.binWidth, 0.75);
}

// Each of these adds ends in a full rebin: the first has no finite value before it, and the next
// two raise the high extreme. The key 0 of the first add must be gone at the end.
TEST(GraphDataTest, AddValueBinsAllValues)
{
    GraphData data;
    data.AddValue(10);
    data.AddValue(20);
    data.AddValue(30);
    EXPECT_DOUBLE_EQ(data.binWidth, 5.0);
    EXPECT_EQ(data.binKeys, (std::vector<double>{15, 25, 35}));
}

// Covers a shorter y list, a shorter x list and an empty one, where no points remain.
TEST(GraphDataTest, SetXYPairsToTheShorterListAndDropsTheBox)
{
    const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases = {
        {{1, 2, 3}, {4, 5}},
        {{1, 2}, {4, 5, 6}},
        {{}, {4}},
    };
    for (const auto& [xs, ys] : cases) {
        GraphData data;
        // Set beforehand so that the reset by SetXY can be seen.
        data.outlineValid = true;
        data.SetXY(xs, ys);
        const std::size_t n = std::min(xs.size(), ys.size());
        EXPECT_EQ(data.xs.size(), n);
        EXPECT_EQ(data.ys.size(), n);
        EXPECT_TRUE(std::equal(data.xs.begin(), data.xs.end(), xs.begin()));
        EXPECT_TRUE(std::equal(data.ys.begin(), data.ys.end(), ys.begin()));
        EXPECT_FALSE(data.outlineValid);
    }
}

} // namespace
} // namespace kz::ui
