// The fill check: sample layout, band scores against an independent least-squares solution, flags on
// synthetic channel images, settings and their refusals, width changes.

#include "failure_code.h"
#include "kz/camera_scene.h"
#include "kz/error.h"
#include "kz/frame.h"
#include "kz/frame_builder.h"
#include "kz/res.h"
#include "kz/testing/test_env.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace kz {
namespace {

// NarrowWidthIsRefusedOnceAndFrameKeepsItsState compares this with what FailureCode extracts, so a
// failure that is no system error cannot match it.
const std::error_code kInvalid = make_error_code(Errc::invalid_argument);

// The fill check of the base class with the builder operations left out.
class CheckOnly : public FrameBuilder {
public:
    // The co_return is what makes this empty body a coroutine; it finishes as soon as it is
    // awaited.
    asio::awaitable<void> AsyncSetBlank(const cv::Mat&) override { co_return; }
    asio::awaitable<void> AsyncMakeFrame(std::shared_ptr<Frame>, std::shared_ptr<Frame>, bool) override
    {
        co_return;
    }
};

// Runs the fill check of one frame on a context of its own; returns its failure.
std::exception_ptr Flag(FrameBuilder& builder, const std::shared_ptr<Frame>& frame)
{
    // A context per call keeps calls independent, so several threads may run Flag on one shared
    // builder, as ConcurrentChecksOfANewWidthAgree does.
    asio::io_context context;
    std::exception_ptr error;
    bool done = false;
    // The handler gets a null pointer when the coroutine ended normally. It may capture locals by
    // reference because run() below executes it before this function returns.
    asio::co_spawn(context, builder.AsyncFlag(frame), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    context.run();
    // A null error alone could also mean that the handler never ran; done tells the two apart.
    EXPECT_TRUE(done);
    return error;
}

// Sets the quarter image and leaves the other fields at their defaults. Copying a cv::Mat shares
// its pixels, so frames made from the same image read one buffer.
std::shared_ptr<Frame> FrameWithQuarter(cv::Mat quarter)
{
    auto frame = std::make_shared<Frame>();
    frame->quarter_host = std::move(quarter);
    return frame;
}

// A quarter-size view of the flow channel: liquid rows show a smooth illumination profile with sensor
// noise; air rows darken linearly towards both walls by ramp_depth over ramp_fraction of the width.
struct Channel {
    // 360 x 270 is a 1440 x 1080 image halved twice, the same size that SimulatedCameraPhases
    // produces.
    int width = 360;
    int height = 270;
    // In grey levels, taken off in full at the outermost column.
    double ramp_depth = 40.0;
    // 0.03 of 360 columns is 10.8, so columns 0 to 10 on each side darken, well inside the 30 edge
    // columns scored by default.
    double ramp_fraction = 0.03;
    // Fixed, so images of equal size carry identical noise and differ in nothing but their air
    // ramps.
    unsigned seed = 7;
};

cv::Mat Render(const Channel& c, bool top_air, bool bottom_air)
{
    std::mt19937 random(c.seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    cv::Mat image(c.height, c.width, CV_8UC1);
    const double ramp_cols = c.ramp_fraction * c.width;
    for (int r = 0; r < c.height; ++r) {
        // With 270 rows the top half is rows 0 to 134. The bands taken from either end of the
        // image therefore never mix the two states.
        const bool air = r < c.height / 2 ? top_air : bottom_air;
        for (int col = 0; col < c.width; ++col) {
            // Maps the first column to -1 and the last to +1; a width of 1 would divide by zero.
            const double x = -1.0 + 2.0 * col / (c.width - 1);
            // 180 in the centre and 150 at the walls before noise. The noise is drawn for air and
            // liquid pixels alike, so the random sequence does not depend on the air arguments.
            double v = 180.0 - 30.0 * x * x + noise(random);
            const double from_wall = std::min(col, c.width - 1 - col);
            if (air && from_wall < ramp_cols) {
                // With the defaults, column 0 loses 40 levels, column 5 about 21.5 and column 10
                // about 3.
                v -= c.ramp_depth * (1.0 - from_wall / ramp_cols);
            }
            // Rounds to the nearest level and clamps to 0..255, where a plain cast would truncate.
            image.at<uchar>(r, col) = cv::saturate_cast<uchar>(v);
        }
    }
    return image;
}

// The score computed independently: least squares by QR through OpenCV on the Vandermonde matrices.
std::vector<double> FitByQr(const std::vector<double>& x, const std::vector<double>& y, int degree)
{
    cv::Mat v(static_cast<int>(x.size()), degree + 1, CV_64F);
    cv::Mat b(static_cast<int>(y.size()), 1, CV_64F);
    for (int i = 0; i < v.rows; ++i) {
        for (int j = 0; j <= degree; ++j) {
            // Highest power first, so element 0 of the solution is the leading coefficient.
            // ReferenceScore relies on this order in its Horner loop and in its result.
            v.at<double>(i, j) = std::pow(x[i], degree - j);
        }
        b.at<double>(i) = y[i];
    }
    cv::Mat p;
    // The system has more rows than unknowns; with DECOMP_QR, solve returns the least-squares
    // solution.
    EXPECT_TRUE(cv::solve(v, b, p, cv::DECOMP_QR));
    return {p.begin<double>(), p.end<double>()};
}

// Fits a quartic to every pixel of the band, subtracts it from the edge pixels, and fits a
// parabola to what remains there. The score is the size of that parabola's quadratic coefficient:
// smooth illumination is absorbed by the quartic, while a sharp drop at the walls is not.
double ReferenceScore(const cv::Mat& band, int edges)
{
    const int w = band.cols;
    std::vector<double> ex, ey, x, y;
    for (int r = 0; r < band.rows; ++r) {
        for (int c = 0; c < w; ++c) {
            const double u = -1.0 + 2.0 * c / (w - 1);
            const double v = band.at<uchar>(r, c);
            x.push_back(u);
            y.push_back(v);
            // For a width of 360 and 30 edges these are columns 0 to 29 and 330 to 359. Edge
            // pixels enter both fits.
            if (c < edges || c >= w - edges) {
                ex.push_back(u);
                ey.push_back(v);
            }
        }
    }
    const std::vector<double> p4 = FitByQr(x, y, 4);
    for (size_t i = 0; i < ex.size(); ++i) {
        double f = 0.0;
        for (double coefficient : p4) {
            // Horner's scheme, starting from the highest power as FitByQr delivers it.
            f = f * ex[i] + coefficient;
        }
        ey[i] -= f;
    }
    // The absolute value drops the direction of the curvature, so edges that bend up or down score
    // alike.
    return std::abs(FitByQr(ex, ey, 2)[0]);
}

TEST(FillFlag, SampleOrderIsEdgeBlockThenInteriorBlock)
{
    const int w = 9, rows = 3, e = 2;
    const arma::vec x = FrameBuilder::InitProfileModel(w, rows, e);
    // An assertion that stops the test, because the loop below indexes x up to the expected
    // length.
    ASSERT_EQ(x.n_elem, static_cast<arma::uword>(w * rows));
    // With nine columns the positions step by 0.25: the edge columns give -1, -0.75, 0.75 and 1,
    // the interior -0.5 to 0.5.
    auto u = [&](int c) { return -1.0 + 2.0 * c / (w - 1); };
    std::vector<double> expected;
    // Within each block the samples run row by row: 3 x 4 edge samples, then 3 x 5 interior ones,
    // 27 in all.
    for (int k = 0; k < rows; ++k) {
        for (int c : {0, 1, 7, 8}) {
            expected.push_back(u(c));
        }
    }
    for (int k = 0; k < rows; ++k) {
        for (int c = 2; c <= 6; ++c) {
            expected.push_back(u(c));
        }
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(x(i), expected[i], 1e-12) << "sample " << i;
    }
    // Edge blocks that fill the whole band leave no interior block.
    EXPECT_EQ(FrameBuilder::InitProfileModel(6, 2, 3).n_elem, 12u);
}

TEST(FillFlag, ScoreMatchesIndependentLeastSquares)
{
    const Channel channel;
    struct Case {
        const char* name;
        cv::Mat band;
        int edges;
    };
    cv::Mat random_band(10, 120, CV_8UC1);
    // The upper bound is exclusive, so values cover 0 to 255. Noise without any channel shape
    // tests the arithmetic away from realistic profiles.
    cv::randu(random_band, 0, 256);
    // rowRange shares the rendered image's reference-counted pixels, so the bands outlive the
    // temporaries. Two edge columns per side give four distinct positions, enough for a parabola,
    // which needs three.
    const std::vector<Case> cases{
        {"liquid", Render(channel, false, false).rowRange(0, 10), 30},
        {"air", Render(channel, true, true).rowRange(0, 10), 30},
        {"random pixels", random_band, 7},
        {"two edge columns", Render(channel, true, true).rowRange(100, 104), 2},
    };
    for (const Case& c : cases) {
        // The positions must be built with the same width, row count and edge count as the band
        // being scored.
        const arma::vec x = FrameBuilder::InitProfileModel(c.band.cols, c.band.rows, c.edges);
        const double score = FrameBuilder::ProfileScore(c.band, x, c.edges);
        const double reference = ReferenceScore(c.band, c.edges);
        // The tolerance is relative for references above 1 and absolute below, so a score near
        // zero does not demand an impossible precision.
        EXPECT_NEAR(score, reference, 1e-7 * std::max(1.0, reference)) << c.name;
    }
}

// A quartic reproduces a constant exactly, so the edge residuals vanish up to rounding.
TEST(FillFlag, UniformBandScoresZero)
{
    const cv::Mat band(10, 360, CV_8UC1, cv::Scalar(137));
    const arma::vec x = FrameBuilder::InitProfileModel(360, 10, 30);
    EXPECT_NEAR(FrameBuilder::ProfileScore(band, x, 30), 0.0, 1e-9);
}

TEST(FillFlag, FlagTableWithThresholdBoundary)
{
    struct Case {
        double top, bot;
        FrameFlag flag;
    };
    const double t = 20.0;
    // A score must exceed the threshold to count as air: exactly 20 is liquid, 20.000001 is air.
    // Air at the top alone means entering, at the bottom alone exiting.
    const Case cases[] = {
        {25.0, 25.0, FrameFlag::empty},    {25.0, 3.0, FrameFlag::entering}, {3.0, 3.0, FrameFlag::filled},
        {3.0, 25.0, FrameFlag::exiting},   {20.0, 20.0, FrameFlag::filled},  {20.000001, 20.0, FrameFlag::entering},
        {20.0, 20.000001, FrameFlag::exiting},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FrameBuilder::FlagOf(c.top, c.bot, t), c.flag) << c.top << " / " << c.bot;
    }
}

// Bands of air and liquid land on both sides of the threshold and give the four fill states.
TEST(FillFlag, SyntheticChannelGivesEachFillState)
{
    CheckOnly builder;
    struct Case {
        bool top_air, bottom_air;
        FrameFlag flag;
    };
    const Case cases[] = {
        {true, true, FrameFlag::empty},
        {true, false, FrameFlag::entering},
        {false, false, FrameFlag::filled},
        {false, true, FrameFlag::exiting},
    };
    for (const Case& c : cases) {
        auto frame = FrameWithQuarter(Render(Channel{}, c.top_air, c.bottom_air));
        // The returned exception pointer converts to false when it is null, so this asserts
        // success.
        ASSERT_FALSE(Flag(builder, frame));
        EXPECT_EQ(frame->flag, c.flag);
        // Checking each score against the threshold shows which band is wrong when the flag is.
        EXPECT_EQ(frame->top > builder.flag_threshold(), c.top_air) << "top " << frame->top;
        EXPECT_EQ(frame->bot > builder.flag_threshold(), c.bottom_air) << "bot " << frame->bot;
    }
}

// Frames of the simulated camera in each fill phase: the air bands darken towards the walls by
// air_ramp_depth, which puts their scores above or below the threshold.
TEST(FillFlag, SimulatedCameraPhases)
{
    using camsim::LiquidSpan;
    struct Case {
        const char* name;
        LiquidSpan liquid;  // fractions of the height from the bottom edge
        double air_ramp_depth;
        FrameFlag flag;
    };
    // The start lies above the end, so no height falls inside; the next span overshoots the image
    // at both edges and covers it all.
    const LiquidSpan none{2.0, -1.0};
    const LiquidSpan full{-1.0, 2.0};
    const LiquidSpan lower_half{-1.0, 0.5};
    const LiquidSpan upper_half{0.5, 2.0};
    // The check sees wall shading, not air itself: an empty channel with faint walls is expected
    // to read as filled.
    const Case cases[] = {
        {"empty", none, 45.0, FrameFlag::empty},
        {"entering", lower_half, 45.0, FrameFlag::entering},
        {"filled", full, 45.0, FrameFlag::filled},
        {"exiting", upper_half, 45.0, FrameFlag::exiting},
        {"empty, faint walls", none, 4.0, FrameFlag::filled},
        {"entering, faint walls", lower_half, 4.0, FrameFlag::filled},
        {"empty, walls just below the threshold", none, 8.0, FrameFlag::filled},
        {"empty, walls just above the threshold", none, 16.0, FrameFlag::empty},
        {"empty, dark walls", none, 90.0, FrameFlag::empty},
    };
    CheckOnly builder;
    for (const Case& c : cases) {
        camsim::SceneConfig config;
        config.air_ramp_depth = c.air_ramp_depth;
        const camsim::SceneGenerator scene(config, 1440, 1080);
        camsim::RenderSettings settings;
        settings.liquid = c.liquid;
        cv::Mat full_image, half;
        scene.Render(100, settings, full_image);
        auto frame = std::make_shared<Frame>();
        // Each pyrDown halves both sides: 1440 x 1080 becomes 720 x 540, then 360 x 270.
        cv::pyrDown(full_image, half);
        cv::pyrDown(half, frame->quarter_host);
        ASSERT_FALSE(Flag(builder, frame)) << c.name;
        EXPECT_EQ(frame->flag, c.flag) << c.name << ": scores " << frame->top << " / " << frame->bot;
    }
}

// A shallow wall shading scores below the threshold, a deep one above: the threshold separates them.
TEST(FillFlag, RampDepthCrossesTheThreshold)
{
    CheckOnly builder;
    // Below any possible score, since scores are absolute values; the first comparison therefore
    // passes.
    double previous = -1.0;
    bool crossed = false;
    for (double depth : {0.0, 2.0, 5.0, 20.0, 40.0, 60.0}) {
        Channel channel;
        channel.ramp_depth = depth;
        auto frame = FrameWithQuarter(Render(channel, true, true));
        ASSERT_FALSE(Flag(builder, frame));
        // The noise is the same at each depth, so a rise in the score comes from the ramp.
        EXPECT_GT(frame->top, previous) << "depth " << depth;
        previous = frame->top;
        if (depth <= 5.0) {
            EXPECT_EQ(frame->flag, FrameFlag::filled) << "depth " << depth << " scores " << frame->top;
        }
        // Both bands are air, so crossing shows as empty. The test does not fix at which of the
        // deeper ramps it happens.
        crossed = crossed || frame->flag == FrameFlag::empty;
    }
    EXPECT_TRUE(crossed);
}

TEST(FillFlag, Settings)
{
    struct Case {
        nlohmann::json lines, edges, threshold;
        int want_lines, want_edges;
        double want_threshold;
    };
    // A null setting yields the defaults 10, 30 and 20. A threshold of -20 reads back as 20, while
    // 0 is accepted as it stands.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 10, 30, 20.0},
        {4, 12, 35.5, 4, 12, 35.5},
        {nullptr, nullptr, -20.0, 10, 30, 20.0},
        {1, 2, 0.0, 1, 2, 0.0},
    };
    for (const Case& c : cases) {
        // The settings must be in place before the builder is constructed, as its constructor
        // reads and checks them.
        Res::Set(c.lines, "/frame_builder/flag_lines");
        Res::Set(c.edges, "/frame_builder/flag_edges");
        Res::Set(c.threshold, "/frame_builder/flag_threshold");
        CheckOnly builder;
        EXPECT_EQ(builder.flag_lines(), c.want_lines);
        EXPECT_EQ(builder.flag_edges(), c.want_edges);
        EXPECT_EQ(builder.flag_threshold(), c.want_threshold);
    }
}

TEST(FillFlag, SettingsThatCannotWorkAreRefused)
{
    struct Case {
        int lines, edges;
    };
    // One edge column per side leaves two distinct positions, too few to determine a parabola.
    const Case cases[] = {{0, 30}, {-1, 30}, {10, 0}, {10, -5}, {10, 1}};
    for (const Case& c : cases) {
        Res::Set(c.lines, "/frame_builder/flag_lines");
        Res::Set(c.edges, "/frame_builder/flag_edges");
        try {
            CheckOnly builder;
            // Reached when the constructor did not throw.
            ADD_FAILURE() << "accepted " << c.lines << " lines and " << c.edges << " edges";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument)) << e.what();
        }
    }
    Res::Set("ten", "/frame_builder/flag_lines");
    // The loop left the edge count at 1; a valid value makes the text in flag_lines the sole
    // reason for the failure.
    Res::Set(30, "/frame_builder/flag_edges");
    EXPECT_THROW(CheckOnly{}, nlohmann::json::type_error);
}

// The sample positions follow the frame's width: a region change does not make every frame fail.
TEST(FillFlag, WidthChangeRebuildsTheSamplePositions)
{
    CheckOnly builder;
    // Coming back to 360 after 300 covers both a shrinking and a growing width on the same
    // builder.
    for (int width : {360, 300, 360, 240}) {
        Channel channel;
        channel.width = width;
        auto frame = FrameWithQuarter(Render(channel, true, false));
        ASSERT_FALSE(Flag(builder, frame)) << "width " << width;
        EXPECT_EQ(frame->flag, FrameFlag::entering) << "width " << width;
        const cv::Mat quarter = frame->quarter_host;
        const arma::vec x = FrameBuilder::InitProfileModel(width, 10, 30);
        // The 10 lines and 30 edges above are the builder's defaults. Positions left over from
        // another width would not fit: 360 columns need 3600 samples, 300 need 3000.
        EXPECT_DOUBLE_EQ(frame->top, FrameBuilder::ProfileScore(quarter.rowRange(0, 10), x, 30));
    }
}

// A width too narrow for the edge columns is refused with one error line, however many frames come.
TEST(FillFlag, NarrowWidthIsRefusedOnceAndFrameKeepsItsState)
{
    CheckOnly builder;
    testing::LogCapture log;
    for (int i = 0; i < 3; ++i) {
        // Two edge blocks of 30 columns need 60; the 40 rows are ample for the 10-line bands.
        auto frame = FrameWithQuarter(cv::Mat(40, 59, CV_8UC1, cv::Scalar(100)));
        EXPECT_EQ(testing::FailureCode(Flag(builder, frame)), kInvalid);
        EXPECT_EQ(frame->flag, FrameFlag::unknown);
        EXPECT_EQ(frame->top, 0.0);
        EXPECT_EQ(frame->bot, 0.0);
    }
    // The message is logged for each of the three frames, but the count below allows the error
    // level once.
    EXPECT_EQ(log.CountContaining("60 wide, got 59"), 3);
    int errors = 0;
    for (const auto& line : log.lines()) {
        errors += line.level == spdlog::level::err ? 1 : 0;
    }
    EXPECT_EQ(errors, 1);
    // The smallest width that fits works.
    auto frame = FrameWithQuarter(cv::Mat(40, 60, CV_8UC1, cv::Scalar(100)));
    // At 60 columns the edge blocks fill the band with no interior left. The same builder recovers
    // after its refusals, and the uniform image scores as liquid.
    EXPECT_FALSE(Flag(builder, frame));
    EXPECT_EQ(frame->flag, FrameFlag::filled);
}

// Nine rows cannot supply a band of 10 lines. The failure arrives as OpenCV's own exception, and
// the frame's flag stays unknown.
TEST(FillFlag, BandTallerThanImageFails)
{
    CheckOnly builder;
    auto frame = FrameWithQuarter(cv::Mat(9, 360, CV_8UC1, cv::Scalar(100)));
    const std::exception_ptr error = Flag(builder, frame);
    // Must stop the test on null, because rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), cv::Exception);
    EXPECT_EQ(frame->flag, FrameFlag::unknown);
}

// Frames of a new width checked at once on several threads all see complete sample positions.
TEST(FillFlag, ConcurrentChecksOfANewWidthAgree)
{
    CheckOnly builder;
    const cv::Mat quarter = Render(Channel{}, false, true);
    auto expected = FrameWithQuarter(quarter);
    {
        // A separate builder computes the expected scores, so the shared one has not yet met this
        // width when the threads start.
        CheckOnly alone;
        ASSERT_FALSE(Flag(alone, expected));
    }
    std::vector<std::shared_ptr<Frame>> frames;
    for (int i = 0; i < 8; ++i) {
        frames.push_back(FrameWithQuarter(quarter));
    }
    std::vector<std::thread> threads;
    for (auto& frame : frames) {
        // The frame pointer is copied because the loop variable changes; the builder is borrowed,
        // which the joins below make valid.
        threads.emplace_back([&builder, frame] { EXPECT_FALSE(Flag(builder, frame)); });
    }
    for (auto& thread : threads) {
        // Joining before the comparison makes the scores written by the threads visible here.
        thread.join();
    }
    for (const auto& frame : frames) {
        EXPECT_EQ(frame->flag, FrameFlag::exiting);
        // Exact equality is intended: the same pixels and positions must give the same result on
        // every thread.
        EXPECT_EQ(frame->top, expected->top);
        EXPECT_EQ(frame->bot, expected->bot);
    }
}

} // namespace
} // namespace kz
