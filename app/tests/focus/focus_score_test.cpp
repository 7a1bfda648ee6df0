// The pure parts of the focus sweep: the sharpness score, the scoring regions, the sweep's steps and start,
// the running best, the score table and the region preview.
#include "kz/testing/test_env.h"
#include "kz/ui/focus_score.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <locale>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>

namespace kz::ui {
namespace {

namespace fs = std::filesystem;

// Width and height are fractions of the image. Each corner's offset is an (x, y) fraction measured
// inwards from that corner, so a positive x moves an upper right region to the left.
FocusRoiConfig Roi(double w, double h, cv::Point2d ul, cv::Point2d ur, cv::Point2d ll, cv::Point2d lr)
{
    FocusRoiConfig roi;
    roi.width = w;
    roi.height = h;
    roi.upper_left = ul;
    roi.upper_right = ur;
    roi.lower_left = ll;
    roi.lower_right = lr;
    return roi;
}

// A width and height of 0 fall back to the smallest region, 8 by 8, so the cases built with this
// show the effect of the offsets alone.
FocusRoiConfig Offsets(double f)
{
    return Roi(0.0, 0.0, {f, f}, {f, f}, {f, f}, {f, f});
}

TEST(FocusRegions, FromTheFractionsOfTheImage)
{
    struct Case {
        const char* name;
        cv::Size image;
        FocusRoiConfig roi;
        FocusRegionRects expected; // UL, UR, LL, LR
    };
    // With 612 by 512 most fractions give no whole pixel count, which makes the rounding visible:
    // 0.05 x 612 = 30.6 must come out as 30, and 0.05 x 512 = 25.6 as 25.
    const cv::Size q(612, 512);
    // Sizes and offsets are cut to whole pixels first and then subtracted from the far side. For a
    // tenth of the image with 5 % offsets the width is 61 and the offset 30, so the right regions
    // start at 612 - 61 - 30 = 521. A start outside the image is clamped: half the width with an
    // offset of 0.75 would start at 459, but 306 is the last start that fits, and on the right 612
    // - 306 - 459 is negative and becomes 0.
    const Case cases[] = {
        {"defaults: the four 8 by 8 corners", q, FocusRoiConfig{},
         {cv::Rect(0, 0, 8, 8), cv::Rect(604, 0, 8, 8), cv::Rect(0, 504, 8, 8), cv::Rect(604, 504, 8, 8)}},
        {"a tenth of the image, offsets of 5 %", q, Roi(0.1, 0.1, {0.05, 0.05}, {0.05, 0.05}, {0.05, 0.05}, {0.05, 0.05}),
         {cv::Rect(30, 25, 61, 51), cv::Rect(521, 25, 61, 51), cv::Rect(30, 436, 61, 51), cv::Rect(521, 436, 61, 51)}},
        {"each corner its own offsets", q, Roi(0.25, 0.5, {0.1, 0.0}, {0.0, 0.2}, {0.5, 0.1}, {0.2, 0.0}),
         {cv::Rect(61, 0, 153, 256), cv::Rect(459, 102, 153, 256), cv::Rect(306, 205, 153, 256),
          cv::Rect(337, 256, 153, 256)}},
        {"offsets of 1.5 count as 1: each region pushed to the opposite side", q, Offsets(1.5),
         {cv::Rect(604, 504, 8, 8), cv::Rect(0, 504, 8, 8), cv::Rect(604, 0, 8, 8), cv::Rect(0, 0, 8, 8)}},
        {"offsets of -0.2 count as 0", q, Offsets(-0.2),
         {cv::Rect(0, 0, 8, 8), cv::Rect(604, 0, 8, 8), cv::Rect(0, 504, 8, 8), cv::Rect(604, 504, 8, 8)}},
        {"a size of 1.5 is the whole image", q, Roi(1.5, 1.5, {0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}),
         {cv::Rect(0, 0, 612, 512), cv::Rect(0, 0, 612, 512), cv::Rect(0, 0, 612, 512), cv::Rect(0, 0, 612, 512)}},
        {"a negative size is the smallest region", q, Roi(-0.2, -1.0, {}, {}, {}, {}),
         {cv::Rect(0, 0, 8, 8), cv::Rect(604, 0, 8, 8), cv::Rect(0, 504, 8, 8), cv::Rect(604, 504, 8, 8)}},
        {"a region reaching past the image is moved inside it", q,
         Roi(0.5, 0.5, {0.75, 0.75}, {0.75, 0.0}, {0.0, 0.75}, {0.75, 0.75}),
         {cv::Rect(306, 256, 306, 256), cv::Rect(0, 0, 306, 256), cv::Rect(0, 0, 306, 256), cv::Rect(0, 0, 306, 256)}},
        {"an image under 8 pixels: the image wins", cv::Size(5, 6), FocusRoiConfig{},
         {cv::Rect(0, 0, 5, 6), cv::Rect(0, 0, 5, 6), cv::Rect(0, 0, 5, 6), cv::Rect(0, 0, 5, 6)}},
        {"an image under 8 pixels with offsets", cv::Size(7, 3), Offsets(0.5),
         {cv::Rect(0, 0, 7, 3), cv::Rect(0, 0, 7, 3), cv::Rect(0, 0, 7, 3), cv::Rect(0, 0, 7, 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FocusRegionRects regions = FocusRegions(c.image, c.roi);
        // The expected rectangles must stand in the order of the region indexes, since they are
        // compared by index.
        for (int i = 0; i < kFocusRegions; ++i) {
            EXPECT_EQ(regions[i], c.expected[i]) << FocusRegionLabel(i);
        }
    }
}

TEST(FocusScore, MeanOfTheSquaredGradient)
{
    // A vertical edge from 0 to 100 in 16 columns: the 3x3 Sobel gives 4 x 100 on the two columns beside the
    // edge and 0 elsewhere (the border is mirrored), so the mean is 2 x 400^2 / 16.
    cv::Mat edge(10, 16, CV_8UC1, cv::Scalar(0));
    // The end of a column range is exclusive, so columns 8 to 15 are set and the edge lies between
    // columns 7 and 8.
    edge.colRange(8, 16).setTo(100);
    cv::Mat edge_across;
    // Transposing turns the horizontal gradient into a vertical one. Equal scores show that both
    // directions count alike.
    cv::transpose(edge, edge_across);
    struct Case {
        const char* name;
        cv::Mat image;
        double expected;
    };
    // The view has one column with a gradient of 400 among its 8, hence 400^2 / 8 = 20000. The
    // clone owns its pixels and has no neighbours outside, so it is a uniform 100 and scores 0.
    // The same pixels can therefore score differently as a view and as a copy.
    const Case cases[] = {
        {"uniform", cv::Mat(20, 20, CV_8UC1, cv::Scalar(93)), 0.0},
        {"a vertical step edge", edge, 20000.0},
        {"the same edge across", edge_across, 20000.0},
        // A view's border takes the pixels around it in its image: its first column still sees the edge.
        {"a view of the edge's right half", edge(cv::Rect(8, 0, 8, 10)), 160000.0 / 8},
        {"a copy of the edge's right half", edge(cv::Rect(8, 0, 8, 10)).clone(), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(FocusScore(c.image), c.expected);
    }
}

TEST(FocusScore, AnImageOfThreeChannelsIsRefused)
{
    const cv::Mat colour(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
    try {
        FocusScore(colour);
        // Reached only if nothing was thrown. Without it the test would pass when the colour image
        // is scored.
        ADD_FAILURE() << "scored a colour image";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, -215);
        // The text of the failed condition is compared as well as the code, so rewording the
        // condition in the score function fails this test.
        EXPECT_EQ(e.err, "gray.channels() == 1");
    }
}

TEST(FocusSteps, CountAndStepOfASweep)
{
    struct Case {
        const char* name;
        int numofstep;
        double focus_step;
        bool coarse;
        double step_factor;
        double count_factor;
        int count;
        double step;
    };
    // The count is raised to at least 1 before the factor and again after rounding. So -3 with a
    // factor of 4 gives 1 x 4 = 4, not -12, and 4 x 0.1 = 0.4 rounds to 0 and is raised to 1. The
    // step is only multiplied and keeps its sign: -0.02 x 3 = -0.06.
    const Case cases[] = {
        {"fine defaults: the factors do not apply", 60, 0.005, false, 3.0, 4.0, 60, 0.005},
        {"coarse defaults", 60, 0.005, true, 3.0, 4.0, 240, 0.015},
        {"a count of 0 counts as 1", 0, 0.005, false, 1.0, 1.0, 1, 0.005},
        {"a negative count counts as 1", -3, 0.005, false, 1.0, 1.0, 1, 0.005},
        {"a negative count, coarse: 1 times the factor", -3, 0.005, true, 3.0, 4.0, 4, 0.015},
        {"a coarse count rounding to 0 gives 1", 4, 0.01, true, 2.0, 0.1, 1, 0.02},
        {"a coarse count of 0.5 rounds up", 4, 0.01, true, 1.0, 0.125, 1, 0.01},
        {"a coarse count of 1.5 rounds up", 3, 0.01, true, 1.0, 0.5, 2, 0.01},
        {"the focus step scaled as given", 4, -0.02, true, 3.0, 4.0, 16, -0.06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FocusSweepSteps s = FocusSteps(c.numofstep, c.focus_step, c.coarse, c.step_factor, c.count_factor);
        EXPECT_EQ(s.count, c.count);
        // Products such as 0.005 x 3 need not equal the literal 0.015 bit for bit, so the steps
        // are compared with a tolerance of a few units in the last place.
        EXPECT_DOUBLE_EQ(s.step, c.step);
    }
}

TEST(FocusSteps, TheScoredPositionsLieSymmetricAroundTheCentre)
{
    struct Case {
        int count;
        double step;
        double first;  // after the first step, relative to the centre
        double last;
    };
    // The start offset is one step above the first scored position: every step moves by -step first.
    for (const Case& c : {Case{60, 0.005, 0.1475, -0.1475}, Case{240, 0.015, 1.7925, -1.7925},
                          Case{4, 0.005, 0.0075, -0.0075}, Case{2, 0.01, 0.005, -0.005}, Case{1, 0.005, -0.005, -0.005}}) {
        SCOPED_TRACE(c.count);
        const double d = FocusStartOffset(c.count, c.step);
        // For 4 steps of 0.005 the start offset is 0.0125, and the scored positions are 0.0075,
        // 0.0025, -0.0025 and -0.0075. A count of 1 differs: its start offset is 0, so its one
        // position lies a step below the centre.
        EXPECT_NEAR(d - c.step, c.first, 1e-12);
        EXPECT_NEAR(d - c.count * c.step, c.last, 1e-12);
    }
    EXPECT_EQ(FocusStartOffset(0, 0.005), 0.0);
}

TEST(FocusTracker, TheFirstOfEqualScoresStaysBest)
{
    // The combined score is set apart from the region scores and need not be their mean, so each
    // best can be steered on its own.
    const auto scores = [](double combined, double ul, double ur, double ll, double lr) {
        FocusScores s;
        s.combined = combined;
        s.region = {ul, ur, ll, lr};
        return s;
    };
    FocusTracker best;
    // The combined best takes any first score, even 0.0, while a region's best needs a score above
    // 0. After this call the upper left and lower left regions still have no best.
    best.Add(0, 0.3, scores(0.0, 0.0, 1.0, 0.0, 2.0));
    EXPECT_EQ(best.combined.index, 0) << "a combined 0.0 is better than none";
    EXPECT_EQ(best.combined.pos, 0.3);
    // Index 1 is left out, as when a step gave no frame: the tracker keeps the index it is given
    // and doesn't count calls.
    best.Add(2, 0.2, scores(5.0, 0.0, 1.0, 3.0, 2.0));
    // The combined 5.0 only equals the best, so index 2 stays, while the upper right region rises
    // from 1.0 to 4.0 and takes index 3. In the next call its 4.0 is a tie again and changes
    // nothing.
    best.Add(3, 0.1, scores(5.0, 0.0, 4.0, 3.0, 1.0));
    best.Add(4, 0.0, scores(4.0, 0.0, 4.0, 3.0, 7.0));
    EXPECT_EQ(best.combined.index, 2);
    EXPECT_EQ(best.combined.pos, 0.2);
    EXPECT_EQ(best.combined.score, 5.0);
    EXPECT_EQ(best.region[kUpperLeft].index, -1) << "a region at 0 everywhere has no best";
    EXPECT_EQ(best.region[kUpperLeft].pos, 0.0);
    EXPECT_EQ(best.region[kUpperRight].index, 3);
    EXPECT_EQ(best.region[kLowerLeft].index, 2);
    EXPECT_EQ(best.region[kLowerRight].index, 4);
    EXPECT_EQ(best.region[kLowerRight].score, 7.0);
}

// A locale whose decimal point is "," and which groups thousands.
struct CommaPoint : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Grouping sizes are given as character values, not digits, so "\3" means groups of three.
    // Under this locale 1234.5 would be printed as 1.234,5, and the extra comma would split a CSV
    // field.
    std::string do_grouping() const override { return "\3"; }
};

// Changes the process-wide locale for one scope. The destructor puts the old one back even when an
// ASSERT leaves the test early, so later tests aren't affected.
class ScopedGlobalLocale {
public:
    // std::locale::global installs the new locale and returns the one it replaces, so one call
    // does both the switch and the saving.
    explicit ScopedGlobalLocale(const std::locale& l) : previous_(std::locale::global(l)) {}
    ~ScopedGlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

std::string ReadAll(const fs::path& file)
{
    // Opened in binary mode so that line ends are compared byte for byte. A missing or empty file
    // gives an empty string.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FocusScoreTable, RowsAndFooterWithAPointWhateverTheGlobalLocale)
{
    const fs::path file = kz::testing::DevRoot() / "focus_table_test.csv";
    // The temporary stream is closed at the end of this statement, before the table opens the same
    // path. The old line must be gone afterwards, so opening has to truncate and not append.
    std::ofstream(file) << "an older table\n";
    {
        // Installed before the table exists, because a stream picks up the global locale when it
        // is constructed. The locale owns the facet and deletes it with its last copy, so the bare
        // new doesn't leak.
        ScopedGlobalLocale comma(std::locale(std::locale::classic(), new CommaPoint));
        FocusScoreTable table;
        ASSERT_TRUE(table.Open(file));
        FocusTracker best;
        FocusScores s;
        s.combined = 1234.5;
        // The mean of these four is 1309.5, not 1234.5, so the file shows that the table writes
        // the combined score it is given and doesn't work it out again.
        s.region = {1000.0, 2000.0, 0.0, 2238.0};
        best.Add(0, 0.1475, s);
        table.Row(0, 0.1475, s);
        s.combined = 0.25;
        s.region = {0.0, 1.0, 0.0, 0.0};
        // Lower than the first entry in the combined score and in every region, so the footer must
        // still name index 0. The lower left region never rises above 0 and is written with index
        // -1 and position 0.
        best.Add(2, -0.0025, s);
        table.Row(2, -0.0025, s);
        table.Finish(best);
        EXPECT_FALSE(table.good()) << "closed";
        // A row after the footer must be dropped. The comparison of the whole file below would
        // show it.
        table.Row(3, 0.0, s);
    }
    EXPECT_EQ(ReadAll(file),
              "index,pos,s_combined,s_ul,s_ur,s_ll,s_lr\n"
              "0,0.147500000,1234.500000000,1000.000000000,2000.000000000,0.000000000,2238.000000000\n"
              "2,-0.002500000,0.250000000,0.000000000,1.000000000,0.000000000,0.000000000\n"
              "\n"
              "# best_is_mean,1\n"
              "# best_combined_index,0\n"
              "# best_combined_pos,0.147500000\n"
              "# best_combined_score,1234.500000000\n"
              "# best_ul_index,0\n"
              "# best_ul_pos,0.147500000\n"
              "# best_ul_score,1000.000000000\n"
              "# best_ur_index,0\n"
              "# best_ur_pos,0.147500000\n"
              "# best_ur_score,2000.000000000\n"
              "# best_ll_index,-1\n"
              "# best_ll_pos,0.000000000\n"
              "# best_ll_score,0.000000000\n"
              "# best_lr_index,0\n"
              "# best_lr_pos,0.147500000\n"
              "# best_lr_score,2238.000000000\n");
    fs::remove(file);
}

TEST(FocusScoreTable, AFileThatCannotBeOpenedWritesNothing)
{
    FocusScoreTable table;
    // The parent folder is missing and opening must not create it, which the last check of this
    // test confirms.
    EXPECT_FALSE(table.Open(kz::testing::DevRoot() / "no such folder" / "af_scores.csv"));
    EXPECT_FALSE(table.good());
    // A sweep may go on calling these after a failed open, so both have to do nothing on a table
    // that isn't open.
    table.Row(0, 0.0, FocusScores{});
    table.Finish(FocusTracker{});
    EXPECT_FALSE(fs::exists(kz::testing::DevRoot() / "no such folder"));
}

TEST(DrawFocusRegions, EachRegionOutlinedInItsColour)
{
    cv::Mat gray(512, 612, CV_8UC1, cv::Scalar(128));
    // A quarter of the image is 153 by 128 pixels, set in by 30 and 25. The left regions end at
    // column 182 and the right ones begin at 429, so no outline is drawn over another.
    const FocusRegionRects regions = FocusRegions(gray.size(), Roi(0.25, 0.25, {0.05, 0.05}, {0.05, 0.05},
                                                                    {0.05, 0.05}, {0.05, 0.05}));
    const cv::Mat overlay = DrawFocusRegions(gray, regions);
    ASSERT_EQ(overlay.type(), CV_8UC3);
    ASSERT_EQ(overlay.size(), gray.size());
    // OpenCV keeps the channels in the order blue, green, red, so these are green, yellow, blue
    // and magenta. The order follows the region indexes.
    const cv::Vec3b colours[kFocusRegions] = {{0, 255, 0}, {0, 255, 255}, {255, 0, 0}, {255, 0, 255}};
    for (int i = 0; i < kFocusRegions; ++i) {
        SCOPED_TRACE(FocusRegionLabel(i));
        // br() lies one past the last row and column, hence the -1 on the lower and right edges
        // below.
        const cv::Rect& r = regions[i];
        // The middle of each edge.
        for (cv::Point p : {cv::Point(r.x + r.width / 2, r.y), cv::Point(r.x + r.width / 2, r.br().y - 1),
                            cv::Point(r.x, r.y + r.height / 2), cv::Point(r.br().x - 1, r.y + r.height / 2)}) {
            EXPECT_EQ(overlay.at<cv::Vec3b>(p), colours[i]) << p;
        }
        // The label (smoothed): pixels nearer the region's colour than the gray, inside near its top left.
        const cv::Mat label = overlay(cv::Rect(r.x + 4, r.y + 4, 24, 14));
        int coloured = 0;
        for (int y = 0; y < label.rows; ++y) {
            for (int x = 0; x < label.cols; ++x) {
                const cv::Vec3b v = label.at<cv::Vec3b>(y, x);
                bool near = true;
                for (int ch = 0; ch < 3; ++ch) {
                    // The channels are promoted to int before the subtraction, so a difference
                    // can't wrap. The background of 128 is at least 127 away from both 0 and 255
                    // and never counts as near.
                    near = near && std::abs(v[ch] - colours[i][ch]) < 64;
                }
                coloured += near;
            }
        }
        EXPECT_GT(coloured, 10);
        // The middle of the region is left gray.
        EXPECT_EQ(overlay.at<cv::Vec3b>(r.y + r.height / 2, r.x + r.width / 2), cv::Vec3b(128, 128, 128));
    }
    // The comparison gives a mask that is non-zero where a pixel differs, so a count of 0 means
    // that the drawing went to a separate image.
    EXPECT_EQ(cv::countNonZero(gray != 128), 0) << "the gray image is left as it was";
}

} // namespace
} // namespace kz::ui
