// The fill state of a frame: the builder's flag when set, otherwise the variation of the top and bottom
// bands of the quarter image.
#include "kz/frame.h"

#include "kz/error.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <opencv2/core.hpp>
#include <system_error>

namespace kz {
namespace {

constexpr int kBand = 31;
constexpr double kThreshold = 0.1;
constexpr double kUntouched = -7.0;

// Rows alternating between 0 and 200: a variation of 1.
cv::Mat Striped(int rows, int cols)
{
    cv::Mat m(rows, cols, CV_8UC1, cv::Scalar(0));
    for (int r = 0; r < rows; r += 2) {
        m.row(r).setTo(200);
    }
    return m;
}

// A quarter image whose top and bottom bands are quiet (uniform) or busy (striped); the rows between are
// busy so that only the bands decide.
cv::Mat Quarter(int rows, bool top_quiet, bool bottom_quiet, int band = kBand)
{
    cv::Mat m = Striped(rows, 40);
    if (top_quiet) {
        m.rowRange(0, band).setTo(120);
    }
    if (bottom_quiet) {
        m.rowRange(rows - band, rows).setTo(120);
    }
    return m;
}

TEST(FrameFillState, ABuilderFlagIsTakenWithoutLookingAtTheImage)
{
    for (FrameFlag flag : {FrameFlag::empty, FrameFlag::entering, FrameFlag::filled, FrameFlag::exiting}) {
        SCOPED_TRACE(FrameFlagName(flag));
        Frame frame;
        frame.flag = flag;
        // Bands that would read otherwise, and an image too small for any band.
        frame.quarter_host = Quarter(100, flag != FrameFlag::filled, flag != FrameFlag::filled);
        double top = kUntouched;
        double bottom = kUntouched;
        EXPECT_EQ(frame.FillState(kBand, kThreshold, &top, &bottom), flag);
        EXPECT_EQ(top, kUntouched);
        EXPECT_EQ(bottom, kUntouched);
        frame.quarter_host = cv::Mat();
        EXPECT_EQ(frame.FillState(kBand, kThreshold, &top, &bottom), flag);
        EXPECT_EQ(frame.FillState(0, kThreshold), flag) << "no band is looked at";
    }
}

TEST(FrameFillState, BandsOfTheQuarterImageDecideWhenTheFlagIsUnknown)
{
    struct Case {
        const char* name;
        cv::Mat quarter;
        FrameFlag expected;
        bool scored;
    };
    const Case cases[] = {
        {"no quarter image", cv::Mat(), FrameFlag::empty, false},
        {"61 rows (quiet) are too few for two bands", cv::Mat(61, 40, CV_8UC1, cv::Scalar(120)), FrameFlag::empty,
         false},
        {"62 rows (quiet) give two bands", cv::Mat(62, 40, CV_8UC1, cv::Scalar(120)), FrameFlag::filled, true},
        {"both bands quiet", Quarter(128, true, true), FrameFlag::filled, true},
        {"top quiet only", Quarter(128, true, false), FrameFlag::exiting, true},
        {"bottom quiet only", Quarter(128, false, true), FrameFlag::entering, true},
        {"neither quiet", Quarter(128, false, false), FrameFlag::empty, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.quarter_host = c.quarter;
        double top = kUntouched;
        double bottom = kUntouched;
        EXPECT_EQ(frame.FillState(kBand, kThreshold, &top, &bottom), c.expected);
        EXPECT_EQ(frame.FillState(kBand, kThreshold), c.expected) << "outputs are optional";
        EXPECT_EQ(frame.FillState(kBand, kThreshold, &top, nullptr), c.expected);
        EXPECT_EQ(frame.FillState(kBand, kThreshold, nullptr, &bottom), c.expected);
        if (!c.scored) {
            EXPECT_EQ(top, kUntouched);
            EXPECT_EQ(bottom, kUntouched);
            continue;
        }
        const int rows = c.quarter.rows;
        EXPECT_DOUBLE_EQ(top, BandVariation(c.quarter.rowRange(0, kBand)));
        EXPECT_DOUBLE_EQ(bottom, BandVariation(c.quarter.rowRange(rows - kBand, rows)));
    }
}

TEST(FrameFillState, TheBandsAreExactlyTheFirstAndLastRows)
{
    // 62 rows: a busy row just inside either band makes it busy, one just outside does not.
    struct Case {
        int busy_row;
        FrameFlag expected;
    };
    for (const Case& c : {Case{30, FrameFlag::entering}, Case{31, FrameFlag::exiting}, Case{0, FrameFlag::entering},
                          Case{61, FrameFlag::exiting}}) {
        SCOPED_TRACE(c.busy_row);
        Frame frame;
        frame.quarter_host = cv::Mat(62, 40, CV_8UC1, cv::Scalar(120));
        frame.quarter_host.row(c.busy_row).setTo(0);
        EXPECT_EQ(frame.FillState(kBand, kThreshold), c.expected);
    }
}

TEST(FrameFillState, AScoreEqualToTheThresholdIsNotBelowIt)
{
    Frame frame;
    frame.quarter_host = Quarter(100, false, false);
    // Rows of 90 and 110: a mean of 100 and a deviation of 10, a score of 0.1 less the guard of the mean.
    cv::Mat band = frame.quarter_host.rowRange(0, kBand);
    for (int r = 0; r < kBand; ++r) {
        band.row(r).setTo(r % 2 == 0 ? 90 : 110);
    }
    frame.quarter_host.rowRange(69, 100).setTo(120);
    band.rowRange(kBand - 1, kBand).setTo(100); // an odd band: one row at the mean
    double top = 0.0;
    frame.FillState(kBand, kThreshold, &top, nullptr);
    EXPECT_NEAR(top, 0.1, 0.01);
    EXPECT_EQ(frame.FillState(kBand, top), FrameFlag::entering) << "at the threshold the top is not quiet";
    EXPECT_EQ(frame.FillState(kBand, std::nextafter(top, 1.0)), FrameFlag::filled);
}

TEST(FrameFillState, ABandOfNoRowsIsRefused)
{
    Frame frame;
    frame.quarter_host = Quarter(100, true, true);
    for (int band : {0, -1}) {
        try {
            frame.FillState(band, kThreshold);
            ADD_FAILURE() << "band " << band << " accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument));
        }
    }
}

TEST(BandVariation, DeviationOverMeanOfTheFirstChannel)
{
    struct Case {
        const char* name;
        cv::Mat region;
        double expected;
    };
    cv::Mat three(4, 4, CV_8UC3, cv::Scalar(100, 0, 255));
    three.row(0).setTo(cv::Scalar(50, 0, 255));
    three.row(1).setTo(cv::Scalar(150, 0, 0));
    const Case cases[] = {
        {"uniform", cv::Mat(8, 8, CV_8UC1, cv::Scalar(77)), 0.0},
        {"all zero", cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)), 0.0},
        {"rows of 0 and 200 (population deviation)", Striped(8, 8), 100.0 / (100.0 + 1e-9)},
        {"three channels: the first only", three, std::sqrt(1250.0) / (100.0 + 1e-9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(BandVariation(c.region), c.expected, 1e-12);
    }
}

} // namespace
} // namespace kz
