// The particle parameter table: names, labels and the feature each parameter reads.
#include "kz/ui/graph_params.h"

#include <gtest/gtest.h>
#include <vector>

namespace kz::ui {
namespace {

// A particle whose 31 features hold 1..31 in their stored order, so every feature has its own value.
std::shared_ptr<Particle> NumberedParticle()
{
    // No feature is 0, so a value read from this particle cannot be mistaken for the 0.0 that
    // ParamValue returns when it finds nothing. cx and cy have no row in the table, which leaves
    // 29 of the 31.
    auto p = std::make_shared<Particle>();
    p->cx = 1;
    p->cy = 2;
    p->area = 3;
    p->peri = 4;
    p->AED = 5;
    p->PED = 6;
    p->circularity = 7;
    p->ELL = 8;
    p->ELS = 9;
    p->ELR = 10;
    p->ELA = 11;
    p->MBRL = 12;
    p->MBRS = 13;
    p->MBRR = 14;
    p->MFDL = 15;
    p->MFDS = 16;
    p->MFDR = 17;
    p->compactness = 18;
    p->box_ratio = 19;
    p->extent = 20;
    p->hull_area = 21;
    p->hull_peri = 22;
    p->convexity = 23;
    p->concavity = 24;
    p->solidity = 25;
    p->intensity = 26;
    p->intensity_mean = 27;
    p->intensity_std = 28;
    p->intensity_min = 29;
    p->intensity_max = 30;
    p->sharpness = 31;
    return p;
}

// The expected name, full label and feature number of one parameter. The row's position in the
// list stands for the parameter's enum value.
struct Row {
    const char* name;
    const char* label;
    double value;
};

// Since each feature has its own number, a parameter wired to the wrong member fails here: Extent
// must read 20 and Box Ratio 19, although the two are stored in the opposite order.
TEST(GraphParamsTest, TheTwentyNineParametersInOrder)
{
    const std::vector<Row> rows = {
        {"AED", "AED(\u339B)", 5},
        {"PED", "PED(\u339B)", 6},
        {"Sharpness", "Sharpness", 31},
        {"Area", "Area(\u339B\u00B2)", 3},
        {"Perimeter", "Perimeter(\u339B)", 4},
        {"Circularity", "Circularity", 7},
        {"XB Long", "XB Long(\u339B)", 12},
        {"XB Short", "XB Short(\u339B)", 13},
        {"L/W Ratio", "L/W Ratio", 14},
        {"XFmax", "XFmax(\u339B)", 15},
        {"XFmin", "XFmin(\u339B)", 16},
        {"Aspect Ratio", "Aspect Ratio", 17},
        {"Extent", "Extent", 20},
        {"Box Ratio", "Box Ratio", 19},
        {"Compactness", "Compactness", 18},
        {"Ellipse Major", "Ellipse Major(\u339B)", 8},
        {"Ellipse Minor", "Ellipse Minor(\u339B)", 9},
        {"Ellipse Ratio", "Ellipse Ratio", 10},
        {"Ellipse Theta", "Ellipse Theta(\u00B0)", 11},
        {"Hull Area", "Hull Area(\u339B\u00B2)", 21},
        {"Hull Perimeter", "Hull Perimeter(\u339B)", 22},
        {"Solidity", "Solidity", 25},
        {"Convexity", "Convexity", 23},
        {"Concavity", "Concavity", 24},
        {"Intensity", "Intensity", 26},
        {"Intensity Mean", "Intensity Mean", 27},
        {"Intensity Std", "Intensity Std", 28},
        {"Intensity Min", "Intensity Min", 29},
        {"Intensity Max", "Intensity Max", 30},
    };
    ParamTable table;
    FillParamTable(table);
    const auto particle = NumberedParticle();

    // Must stop the test on a mismatch, because the loop uses a running index into rows.
    ASSERT_EQ(table.size(), rows.size());
    int expected = 0;
    for (const auto& [param, info] : table) {
        SCOPED_TRACE(expected);
        // The table iterates 0..28, the order of the choices the operator sees.
        ASSERT_EQ(static_cast<int>(param), expected);
        const Row& row = rows[static_cast<std::size_t>(expected)];
        EXPECT_EQ(info.name, row.name);
        EXPECT_EQ(ParamLabel(table, param), row.label);
        EXPECT_EQ(ParamValue(table, particle, param), row.value);
        // A null particle gives 0.0 even though the parameter itself is known.
        EXPECT_EQ(ParamValue(table, nullptr, param), 0.0);
        ++expected;
    }
}

TEST(GraphParamsTest, AnAbsentParameterIsUnknownAndZero)
{
    ParamTable table;
    FillParamTable(table);
    // The parameters run from 0 to 28, so this is the first value past the end.
    const auto outside = static_cast<SelectGraphParam>(29);
    EXPECT_EQ(ParamLabel(table, outside), "Unknown");
    EXPECT_EQ(ParamValue(table, NumberedParticle(), outside), 0.0);

    // Shows that the table decides what is known, not the enum: a regular parameter without its
    // entry behaves like one out of range.
    table.erase(SelectGraphParam::AED);
    EXPECT_EQ(ParamLabel(table, SelectGraphParam::AED), "Unknown");
    EXPECT_EQ(ParamValue(table, NumberedParticle(), SelectGraphParam::AED), 0.0);
}

TEST(GraphParamsTest, FillingAgainOverwritesChangedEntries)
{
    ParamTable table;
    // Starts with a wrong name, unit and member. If the old entry survived, the value would be 1
    // from cx and the label "x(y)".
    table[SelectGraphParam::Extent] = ParamInfo{"x", "y", &Particle::cx};
    FillParamTable(table);
    EXPECT_EQ(ParamLabel(table, SelectGraphParam::Extent), "Extent");
    EXPECT_EQ(ParamValue(table, NumberedParticle(), SelectGraphParam::Extent), 20.0);
    // Still 29, so the entry was replaced and not added a second time.
    EXPECT_EQ(table.size(), 29u);
}

} // namespace
} // namespace kz::ui
