// The focus sweep of the auto-focus window: scripted frames with y on the simulated instrument (positions,
// ties, missing and empty frames, colour frames, the score table and previews read back by an independent
// reader), and whole procedures on the rig whose blur grows with the distance from its best position.
#include "auto_focus_fixture.h"

#include "kz/error.h"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>

namespace kz::ui {
namespace {

using namespace testing;

// A 64x64 quarter image of 2-pixel checks around 100 with the contrast: sharper with more contrast.
cv::Mat Checker(int contrast, int channels = 1)
{
    // Contrast 40 gives squares of 120 and 80. The gradient grows with the contrast and the score
    // with its square, so contrast 40 scores four times contrast 20. Up to 200 the values fit in a
    // byte. A negative contrast only swaps light and dark.
    cv::Mat m(64, 64, CV_8UC1);
    for (int r = 0; r < m.rows; ++r) {
        for (int c = 0; c < m.cols; ++c) {
            m.at<uchar>(r, c) = static_cast<uchar>(100 + (((r / 2 + c / 2) % 2) ? contrast : -contrast) / 2);
        }
    }
    // The gray value is copied into all three channels, so turning the image back into gray gives
    // the same pixels and the same scores as the one-channel version.
    if (channels == 3) {
        cv::Mat colour;
        cv::cvtColor(m, colour, cv::COLOR_GRAY2BGR);
        return colour;
    }
    return m;
}

// A frame still in flight from a move: sharper than any step's own frame, so it would win if it were scored.
std::shared_ptr<Frame> InFlight(int channels = 1)
{
    // The contrast has to stay above every one scripted through PerStep in this file, of which the
    // highest is 60. Otherwise scoring the wrong frame could go unnoticed.
    return MakeFrame(FrameFlag::filled, Checker(90, channels));
}

// A file that can't be opened gives no lines. Blank lines are kept as empty strings, because the
// blank line before the footer marks the end of the rows.
std::vector<std::string> ReadLines(const fs::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The table's rows (no header, no footer).
std::vector<std::string> Rows(const fs::path& file)
{
    std::vector<std::string> rows;
    const std::vector<std::string> lines = ReadLines(file);
    // Starts after the header and stops at the blank line before the footer. A table without a
    // footer is read to its end, and an empty file gives no rows.
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        rows.push_back(lines[i]);
    }
    return rows;
}

class FocusSweepTest : public AutoFocusTest {
protected:
    // A fine sweep with every output, centred on the centre; frames from the script.
    std::exception_ptr FineSweep(FrameScript& script, double centre, double* best = nullptr)
    {
        // Returns the exception that ended the sweep, or null when it ran to its end, which is why
        // callers wrap it in ASSERT_FALSE. The script belongs to the test, which reads its
        // recorded calls and positions afterwards.
        UseScript(script);
        return RunInWindow(window->AsyncFindFocus(window->status_text(), false, 1.0, 1.0, true, true, true, true,
                                                  best, true, centre));
    }
    fs::path Tmp(const std::string& name) { return GetTmpDir() / name; }
};

TEST_F(FocusSweepTest, SixtyPositionsFromAboveTheCentreDownAsTheSimulatorSawThem)
{
    Res::Set(60, "/device/auto_focus/focus_numofstep");
    Open();
    FrameScript script;
    script.period = 5ms;
    script.frame = PerStep([](int) { return MakeFrame(FrameFlag::filled, Checker(40)); }, [] { return InFlight(); });
    UseScript(script);
    // Of the outputs only the score table is asked for. The centre of 0.0495 plus half the range,
    // 0.1475, puts the first step at 0.197, which is 197 pulses at 1000 pulses per unit.
    ASSERT_FALSE(RunInWindow(window->AsyncFindFocus(window->status_text(), false, 1.0, 1.0, false, false, false, true,
                                                    nullptr, true, 0.0495)));
    // One frame plus 2 x 60. This is an ASSERT because the loop below reads the recordings up to
    // index 2 x 59 + 2 = 120.
    ASSERT_EQ(script.calls, 121) << "the first frame, then two a step";
    for (int k = 0; k < 60; ++k) {
        SCOPED_TRACE(fmt::format("step {}", k));
        // Step k makes calls 2k + 1 and 2k + 2. The first may still show the image from during the
        // move and is passed over, and the second is the one scored. A step of 0.005 is 5 pulses,
        // so the last one stands at 197 - 295 = -98.
        EXPECT_EQ(script.y_pulses[2 * k + 1], 197 - 5 * k) << "both frames of a step are taken after its move";
        EXPECT_EQ(script.y_pulses[2 * k + 2], 197 - 5 * k);
        EXPECT_EQ(script.statuses[2 * k + 2], fmt::format("Finding focus (fine)...\nStep {} of 60", k + 1));
    }
    const std::vector<std::string> rows = Rows(Tmp("af_scores.csv"));
    ASSERT_EQ(rows.size(), 60u);
    // The lengths take in the comma after the position, so all nine decimals are compared: 14
    // characters for index 0, and 16 for index 59 with its minus sign.
    EXPECT_EQ(rows.front().substr(0, 14), "0,0.197000000,");
    EXPECT_EQ(rows.back().substr(0, 16), "59,-0.098000000,");
    // The expected score comes from the same pure functions and the window's own regions, so this
    // checks which frame was scored and shown, not the scoring itself.
    const double score = ScoreFocusRegions(Checker(40), FocusRegions(cv::Size(64, 64), window->roi())).combined;
    EXPECT_EQ(Status(), fmt::format("Best index = 0, score = {:.3e}", score)) << "equal scores: the first stays";
    EXPECT_EQ(Axis(kY).position, 197) << "moved to the best position";
    EXPECT_FALSE(Axis(kY).enabled);
}

TEST_F(FocusSweepTest, ScriptedSweeps)
{
    // Four steps of 0.005 centred on 0.0005: y stands at 8, 3, -2, -7 pulses as the frames are taken.
    struct Case {
        const char* name;
        std::vector<int> contrasts; // the first frame, then the four steps' frames; -1: no frame; 0: empty
        double focus_offset;
        int best_index;             // -1: nothing scored
        std::vector<int> rows;      // table indexes
        double best;                // the best position out
        int64_t y_end;              // pulses
    };
    // The end position is the best one plus the focus offset: -0.002 + 0.004 = 0.002, or 2 pulses.
    // With nothing scored the offset starts from the last step: -7 + 10 = 3. When the loop's first
    // frame is empty y still ends at 3, one step below the 8 where that frame was taken.
    const Case cases[] = {
        {"the sharpest step wins", {40, 10, 30, 40, 20}, 0.0, 2, {0, 1, 2, 3}, -0.002, -2},
        {"equal scores keep the first", {40, 10, 30, 30, 20}, 0.0, 1, {0, 1, 2, 3}, 0.003, 3},
        {"missing frames leave gaps", {40, -1, 30, -1, 20}, 0.0, 1, {1, 3}, 0.003, 3},
        {"the focus offset follows the move to the best", {40, 10, 30, 40, 20}, 0.004, 2, {0, 1, 2, 3}, -0.002, 2},
        {"nothing scored: no move to the best, the offset still moves", {40, -1, -1, -1, -1}, 0.01, -1, {}, 0.0, 3},
        {"an empty frame ends the loop", {40, 10, 30, 0, 40}, 0.0, 1, {0, 1}, 0.003, 3},
        {"an empty first frame of the loop: nothing scored", {40, 0, 30, 40, 20}, 0.0, -1, {}, 0.0, 3},
    };
    const char* home_key = "/device/stages/focus/home_offset";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Res::Set(c.focus_offset, "/device/auto_focus/focus_offset");
        // Set again for each case, because the sweep before has added its best position to it.
        Res::Set(0.25, home_key);
        Open();
        FrameScript script;
        script.frame = PerStep(
            [&c](int step) -> std::shared_ptr<Frame> {
                // Calls can go past the list, since a fine sweep takes another frame for the end
                // image. Those get contrast 40 instead of reading out of range.
                const int contrast = step < static_cast<int>(c.contrasts.size()) ? c.contrasts[step] : 40;
                if (contrast < 0) {
                    return nullptr;
                }
                // An empty image inside a valid frame differs from a null frame: the null one
                // leaves a gap in the table and the sweep goes on, the empty one ends the loop.
                return MakeFrame(FrameFlag::filled, contrast == 0 ? cv::Mat() : Checker(contrast));
            },
            [] { return InFlight(); });
        // A start value that no case expects, so the check below shows that the result is written
        // even when nothing was scored, then as 0.0.
        double best = 123.0;
        kz::testing::LogCapture log;
        ASSERT_FALSE(FineSweep(script, 0.0005, &best));
        if (c.best_index < 0) {
            EXPECT_EQ(Status(), "No valid focus score. Skipping move-to-best.");
        } else {
            const FocusRegionRects regions = FocusRegions(cv::Size(64, 64), window->roi());
            // Shifted by one because entry 0 of the contrasts is the frame taken before the first
            // step.
            const double score = ScoreFocusRegions(Checker(c.contrasts[c.best_index + 1]), regions).combined;
            EXPECT_EQ(Status(), fmt::format("Best index = {}, score = {:.3e}", c.best_index, score));
        }
        EXPECT_DOUBLE_EQ(best, c.best);
        const double home_offset = Res::GetOr(0.0, home_key);
        EXPECT_DOUBLE_EQ(home_offset, 0.25 + c.best) << "the home offset grows by the best position";
        EXPECT_EQ(log.Count(spdlog::level::debug, fmt::format("home_offest: {}", home_offset)), 1);
        std::vector<int> indexes;
        for (const std::string& row : Rows(Tmp("af_scores.csv"))) {
            // std::stoi stops at the first comma, so only the index at the start of the row is
            // read.
            indexes.push_back(std::stoi(row));
        }
        EXPECT_EQ(indexes, c.rows);
        EXPECT_EQ(Axis(kY).position, c.y_end);
        EXPECT_FALSE(Axis(kY).busy);
        const std::vector<std::string> lines = ReadLines(Tmp("af_scores.csv"));
        // A table without rows has 18 lines: the header, the blank line and 16 footer lines, one
        // for the mean and three for each of the five bests. So the footer is found by counting
        // back from the end, however many rows there are.
        ASSERT_GE(lines.size(), 18u);
        EXPECT_EQ(lines[lines.size() - 16], "# best_is_mean,1");
        EXPECT_EQ(lines[lines.size() - 15], fmt::format("# best_combined_index,{}", c.best_index));
        for (int index : c.rows) {
            EXPECT_TRUE(fs::exists(Tmp(fmt::format("{:03d}.png", index)))) << index;
        }
        EXPECT_TRUE(fs::exists(Tmp("best.png")));
        EXPECT_EQ(rig->Sim().Violations(), 0u) << "no axis disabled while it moves";
        // The window has to be gone before the next case opens its own, and the files are cleared
        // so that an image left from this case can't satisfy the next one's checks.
        window->Destroy();
        ASSERT_TRUE(PumpUntil([&] { return Gone(); }));
        CleanFiles();
    }
}

// A coarse sweep asked for every output writes no file and leaves both offsets alone; it only finds the best.
TEST_F(FocusSweepTest, ACoarseSweepWritesNothingAndKeepsTheOffsets)
{
    Res::Set(0.004, "/device/auto_focus/focus_offset");
    Res::Set(0.25, "/device/stages/focus/home_offset");
    Open();
    FrameScript script;
    // The first entry is the frame before the sweep. Calls past the end are held at the last entry
    // by the std::min below.
    const int contrasts[] = {40, 10, 30, 40, 20};
    script.frame = PerStep(
        [&](int step) { return MakeFrame(FrameFlag::filled, Checker(contrasts[std::min(step, 4)])); },
        [] { return InFlight(); });
    UseScript(script);
    double best = 123.0;
    kz::testing::LogCapture log;
    // Four steps of 3 x 0.005 around where y stands.
    ASSERT_FALSE(RunInWindow(window->AsyncFindFocus(window->status_text(), true, 3.0, 1.0, true, true, true, true,
                                                    &best, false, 0.7)));
    // The first frame and two for each of four steps make 9. An end image would have asked for a
    // tenth.
    EXPECT_EQ(script.calls, 9) << "no frame for an end image";
    EXPECT_EQ(script.statuses[2], "Finding focus (coarse)...\nStep 1 of 4");
    const FocusRegionRects regions = FocusRegions(cv::Size(64, 64), window->roi());
    EXPECT_EQ(Status(),
              fmt::format("Best index = 2, score = {:.3e}", ScoreFocusRegions(Checker(40), regions).combined));
    // Call 6 is the second frame of the step with index 2 (2 x 2 + 2), so its recorded position is
    // where the best score was measured.
    EXPECT_EQ(Axis(kY).position, script.y_pulses[6]) << "at the best step, without the focus offset";
    EXPECT_NEAR(best, script.y_pulses[6] / 1000.0, 1e-9);
    // Steps of 0.015 put the four positions at 0.0225, 0.0075, -0.0075 and -0.0225 around the
    // start. The tolerance is one pulse, because -7.5 pulses can't be reached exactly. Around the
    // given centre of 0.7 the result would be near 0.69.
    EXPECT_NEAR(best, -0.0075, 0.001) << "the range is centred on where y stood, not on the centre given";
    EXPECT_EQ(Res::GetOr(0.0, "/device/stages/focus/home_offset"), 0.25);
    EXPECT_EQ(log.CountContaining("home_offest"), 0);
    for (const char* name : {"af_scores.csv", "roi_preview_gray.png", "roi_preview_overlay.png", "000.png", "002.png",
                             "best.png"}) {
        EXPECT_FALSE(fs::exists(Tmp(name))) << name;
    }
}

// Cancelled in the middle, the sweep ends at once: the step under way still ends, y stays enabled and the
// table holds the rows so far, without a footer.
TEST_F(FocusSweepTest, ACancelledSweepLeavesYEnabledAndItsTableClosed)
{
    const double home_offset = Res::GetOr(0.0, "/device/stages/focus/home_offset");
    Open();
    FrameScript script;
    script.frame = PerStep([](int) { return MakeFrame(FrameFlag::filled, Checker(40)); }, [] { return InFlight(); });
    UseScript(script);
    // Shared with the callback, which keeps its own reference, so a callback that runs after an
    // ASSERT has left this test still writes to live memory.
    auto end = std::make_shared<End>();
    // Started directly and not through RunInWindow, because the test needs the handle to cancel
    // the sweep while it runs.
    const TaskGroup::Handle sweep =
        window->Start(window->AsyncFindFocus(window->status_text(), false, 1.0, 1.0, true, true, true, true, nullptr,
                                             true, 0.0005),
                      [end](std::exception_ptr e, std::source_location) {
                          end->error = e;
                          end->done = true;
                      });
    // Five calls are the first frame and both frames of two steps, so the cancellation comes after
    // the sweep has begun to move y.
    ASSERT_TRUE(PumpUntil([&] { return script.calls >= 5; }, 30s)) << Status();
    window->Cancel(sweep);
    ASSERT_TRUE(PumpUntil([&] { return end->done; }, 10s));
    EXPECT_TRUE(end->error) << "ended by the cancellation";
    // The sweep reports its end while a step of y may still be running, so the axis is awaited
    // separately before its state is read.
    ASSERT_TRUE(PumpUntil([&] { return !Axis(kY).busy; }, 10s));
    EXPECT_TRUE(Axis(kY).enabled);
    const std::vector<std::string> lines = ReadLines(Tmp("af_scores.csv"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "index,pos,s_combined,s_ul,s_ur,s_ll,s_lr");
    // rfind with position 0 looks only at the start of the line, which makes it a prefix check.
    // The first position is 0.0005 + 0.0075 = 0.008.
    EXPECT_EQ(lines[1].rfind("0,0.008000000,", 0), 0u) << lines[1];
    for (const std::string& line : lines) {
        EXPECT_NE(line.rfind('#', 0), 0u) << "no footer: " << line;
    }
    EXPECT_EQ(Res::GetOr(0.0, "/device/stages/focus/home_offset"), home_offset);
}

TEST_F(FocusSweepTest, AnEmptyFirstFrameMovesNothing)
{
    Open();
    // Comparing the number of started moves also catches a move that goes away and comes back,
    // which the position alone wouldn't show.
    const uint64_t starts = Axis(kY).starts;
    FrameScript script;
    // Every call gives an empty frame, so a count of one call shows that the sweep stopped at the
    // first and didn't try again.
    script.frame = [](int) { return MakeFrame(FrameFlag::filled); };
    ASSERT_FALSE(FineSweep(script, 0.2));
    EXPECT_EQ(Status(), "Frame is empty");
    EXPECT_EQ(script.calls, 1);
    EXPECT_EQ(Axis(kY).starts, starts);
    EXPECT_FALSE(fs::exists(Tmp("af_scores.csv")));
    EXPECT_FALSE(fs::exists(Tmp("roi_preview_gray.png")));
}

TEST_F(FocusSweepTest, AColourFrameIsScoredAsItsGrayImage)
{
    Open();
    FrameScript script;
    // The highest contrast stands at entry 2, which is the second step and so index 1 in the
    // status and in the file name 001.png.
    const int contrasts[] = {40, 10, 60, 30, 20};
    script.frame = PerStep(
        [&](int step) { return MakeFrame(FrameFlag::filled, Checker(contrasts[std::min(step, 4)], 3)); },
        [] { return InFlight(3); });
    ASSERT_FALSE(FineSweep(script, 0.0005));
    const FocusRegionRects regions = FocusRegions(cv::Size(64, 64), window->roi());
    const FocusScores expected = ScoreFocusRegions(Checker(60), regions);
    EXPECT_EQ(Status(), fmt::format("Best index = 1, score = {:.3e}", expected.combined));
    // Read unchanged, because imread otherwise converts to three channels and would hide whether a
    // one-channel image was saved.
    const cv::Mat saved = cv::imread(Tmp("001.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(saved.channels(), 1);
    EXPECT_EQ(cv::countNonZero(saved != Checker(60)), 0) << "the step's gray quarter image is saved";
}

TEST_F(FocusSweepTest, ATableThatCannotBeOpenedIsAnErrorAndTheSweepGoesOn)
{
    Open();
    fs::create_directories(Tmp("af_scores.csv")); // a folder where the file should be
    FrameScript script;
    // PerStep counts the frame before the sweep as step 0, so step 2 here is index 1 in the
    // status.
    script.frame = PerStep([](int step) { return MakeFrame(FrameFlag::filled, Checker(step == 2 ? 50 : 20)); },
                           [] { return InFlight(); });
    ASSERT_FALSE(FineSweep(script, 0.0005));
    ASSERT_EQ(wx_log->lines.size(), 1u);
    EXPECT_EQ(wx_log->lines[0], "Failed to open csv: " + Tmp("af_scores.csv").string());
    EXPECT_EQ(wx_log->levels[0], wxLOG_Error);
    EXPECT_EQ(Status(), fmt::format("Best index = 1, score = {:.3e}",
                                    ScoreFocusRegions(Checker(50), FocusRegions(cv::Size(64, 64), window->roi())).combined));
}

TEST_F(FocusSweepTest, APreviewThatCannotBeWrittenIsAWarningAndTheSweepGoesOn)
{
    Open();
    // A folder with the overlay's name makes only that write fail. The gray preview must still be
    // written.
    fs::create_directories(Tmp("roi_preview_overlay.png"));
    FrameScript script;
    script.frame = PerStep([](int step) { return MakeFrame(FrameFlag::filled, Checker(step == 3 ? 50 : 20)); },
                           [] { return InFlight(); });
    ASSERT_FALSE(FineSweep(script, 0.0005));
    ASSERT_EQ(wx_log->lines.size(), 1u);
    // Only the start of the message and the file name are checked, so the wording between them is
    // free to change.
    EXPECT_EQ(wx_log->lines[0].rfind("ROI preview save failed: ", 0), 0u) << wx_log->lines[0];
    EXPECT_NE(wx_log->lines[0].find("roi_preview_overlay.png"), std::string::npos) << wx_log->lines[0];
    EXPECT_EQ(wx_log->levels[0], wxLOG_Warning);
    EXPECT_TRUE(fs::exists(Tmp("roi_preview_gray.png")));
    EXPECT_EQ(Status(), fmt::format("Best index = 2, score = {:.3e}",
                                    ScoreFocusRegions(Checker(50), FocusRegions(cv::Size(64, 64), window->roi())).combined));
}

// The files of a sweep read back by an independent reader; the previews are kept with the screenshots.
TEST_F(FocusSweepTest, TheTableAndPreviewsReadBack)
{
    Open();
    FrameScript script;
    // Per step a different sharpness in each quarter of the image, so each region has its own best.
    script.frame = [](int call) {
        cv::Mat quarter(64, 64, CV_8UC1);
        // The scored calls are 2, 4, 6 and 8. The upper left contrast rises through 24, 38, 52 and
        // 66 and is best at the last step. The upper right one runs 32, 14, -4 and -22 and is best
        // at the first, since the sign doesn't matter for the sharpness.
        const int c[4] = {10 + 7 * call, 50 - 9 * call, 20 + 5 * (call % 3), 15 + 11 * (call % 2)};
        Checker(c[0]).colRange(0, 32).rowRange(0, 32).copyTo(quarter(cv::Rect(0, 0, 32, 32)));
        Checker(c[1]).colRange(32, 64).rowRange(0, 32).copyTo(quarter(cv::Rect(32, 0, 32, 32)));
        Checker(c[2]).colRange(0, 32).rowRange(32, 64).copyTo(quarter(cv::Rect(0, 32, 32, 32)));
        Checker(c[3]).colRange(32, 64).rowRange(32, 64).copyTo(quarter(cv::Rect(32, 32, 32, 32)));
        return MakeFrame(FrameFlag::filled, quarter);
    };
    ASSERT_FALSE(FineSweep(script, 0.0005));
    const fs::path expected = Tmp("expected_gray.png");
    // Call 0 is the frame taken before the sweep, and the gray preview is compared with it.
    ASSERT_TRUE(cv::imwrite(expected.string(), script.frame(0)->quarter_host));
    std::string regions;
    for (const cv::Rect& r : FocusRegions(cv::Size(64, 64), window->roi())) {
        // Builds "x,y,w,h" for each region, joined by semicolons in the order of the region
        // indexes.
        regions += fmt::format("{}{},{},{},{}", regions.empty() ? "" : ";", r.x, r.y, r.width, r.height);
    }
    // The quotes keep the semicolons between the regions from ending the shell command, and keep
    // paths with spaces in one piece.
    const std::string command =
        fmt::format("{} {}/check_focus_files.py '{}' 4 '{}' '{}' '{}' '{}'", KZ_PYTHON3, KZ_FOCUS_TEST_DIR,
                    Tmp("af_scores.csv").string(), Tmp("roi_preview_gray.png").string(), expected.string(),
                    Tmp("roi_preview_overlay.png").string(), regions);
    // The script's result arrives as its exit status, where 0 means that all its checks passed. As
    // this is an EXPECT, the previews are still copied below after a mismatch and can be looked
    // at.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    for (const char* name : {"roi_preview_gray.png", "roi_preview_overlay.png"}) {
        fs::create_directories(kz::testing::ScreenshotDir());
        fs::copy_file(Tmp(name), kz::testing::ScreenshotDir() / name, fs::copy_options::overwrite_existing);
    }
}

} // namespace
} // namespace kz::ui
