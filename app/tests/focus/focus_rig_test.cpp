// Whole auto-focus procedures on the rig: the pump fills and drains the simulated camera's channel and the
// focusing axis blurs its particles away from the rig's best position.
#include "auto_focus_fixture.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace kz::ui {
namespace {

// The table's rows (no header, no footer).
std::vector<std::string> Rows(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::vector<std::string> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        rows.push_back(line);
    }
    return rows;
}

// The whole table, for a failure's message.
std::string Table(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace
} // namespace kz::ui

namespace kz::ui {
namespace {

using namespace testing;

// Whole procedures on the rig: the blur grows by 1 pixel per pulse of y away from the rig's best position.
class FocusRigTest : public AutoFocusTest {
protected:
    explicit FocusRigTest(double focus_best_pulses) : AutoFocusTest(Rig(focus_best_pulses)) {}
    static kz::testing::RigOptions Rig(double focus_best_pulses)
    {
        kz::testing::RigOptions options = kz::testing::QuickFocusRig();
        options.model.focus_best = focus_best_pulses;
        return options;
    }

    // Runs the procedure behind the button to its end, noting the status lines and taking the screenshots
    // named for the first status line that begins with each prefix.
    std::vector<std::string> RunProcedure(const char* button,
                                          const std::vector<std::pair<std::string, std::string>>& screenshots)
    {
        std::vector<std::string> statuses;
        std::vector<bool> taken(screenshots.size(), false);
        Click(Button(button));
        EXPECT_TRUE(PumpNoting(statuses, [&] {
            for (std::size_t i = 0; i < screenshots.size(); ++i) {
                if (!taken[i] && Status().rfind(screenshots[i].first, 0) == 0) {
                    taken[i] = true;
                    EXPECT_FALSE(kz::testing::SaveWindowPng(window, screenshots[i].second).empty());
                }
            }
            return !window->IsRunning();
        }, 240s)) << "last status " << Status();
        return statuses;
    }

    // The statuses hold each expected one (or one beginning with it), in this order.
    static void ExpectInOrder(const std::vector<std::string>& statuses, const std::vector<std::string>& expected)
    {
        std::size_t at = 0;
        for (const std::string& s : statuses) {
            if (at < expected.size() && s.rfind(expected[at], 0) == 0) {
                ++at;
            }
        }
        std::string seen;
        for (const std::string& s : statuses) {
            seen += "[" + s + "] ";
        }
        EXPECT_EQ(at, expected.size()) << "missing \"" << (at < expected.size() ? expected[at] : "") << "\" in "
                                       << seen;
    }

    // Blank made and stored at the camera's size.
    void ExpectBlankMade()
    {
        EXPECT_TRUE(GetTestInfo().blank_made);
        const cv::Mat blank = cv::imread((GetTmpDir() / "blank.bmp").string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(blank.size(), cv::Size(1440, 1080));
        EXPECT_EQ(blank.type(), CV_8UC1);
    }
    // Particles in the frames of the last second.
    bool ParticlesSeen()
    {
        bool seen = false;
        const auto until = std::chrono::steady_clock::now() + 3s;
        PumpUntil([&] {
            const auto frame = Devices::GetCameraSink("main")->GetLastFrame();
            seen = seen || (frame && !frame->particles.empty());
            return std::chrono::steady_clock::now() > until;
        }, 5s);
        return seen;
    }

    // The user layer saved when the window closes holds the home offset.
    void ExpectHomeOffsetSavedOnClosing(double home_offset)
    {
        window->Close();
        ASSERT_TRUE(PumpUntil([&] { return Gone(); }, 30s));
        std::ifstream in(UserFiles().front());
        ASSERT_TRUE(in);
        EXPECT_EQ(nlohmann::json::parse(in).at("device").at("stages").at("focus").at("home_offset"), home_offset);
    }
};

class FullOnTheRigTest : public FocusRigTest {
protected:
    FullOnTheRigTest() : FocusRigTest(10) {}
};

TEST_F(FullOnTheRigTest, CoarseThenFineEndNearTheBestFocus)
{
    Res::Set(0.001, "/device/stages/focus/home_offset");
    // Fine steps of 3 pulses, coarse ones of 9: the coarse sweep stays within 110 pulses of the rig's best
    // position, beyond which the camera's rendering of the blur is slow.
    Res::Set(0.003, "/device/auto_focus/focus_step");
    Open();
    const std::vector<std::string> statuses =
        RunProcedure("Full", {{"Finding focus (fine)...\nStep 2", "auto_focus_mid_sweep"},
                              {"Best index = ", "auto_focus_best_index"}});
    // The coarse sweep's "Best index" line is replaced at once by the next fill check.
    ExpectInOrder(statuses, {"Initializing the stages...", "Checking if the channel is filled...",
                             "Finding focus (coarse)...\nStep 1 of 16", "Finding focus (coarse)...\nStep 16 of 16",
                             "Moving to best focus...", "Finding focus (fine)...\nStep 1 of 4",
                             "Finding focus (fine)...\nStep 4 of 4", "Best index = ", "Make Blank(1/31)",
                             "Make Blank(31/31)", "Draining the water...", "Auto Focus has completed."});
    EXPECT_EQ(Status(), "Auto Focus has completed.");
    EXPECT_TRUE(Button("Full")->IsEnabled());
    EXPECT_TRUE(Button("Quick")->IsEnabled());
    EXPECT_FALSE(window->error());
    // The coarse sweep's best lies within one coarse step, and the fine sweep's within one fine step.
    EXPECT_LE(std::abs(Axis(kY).position - 10), 3) << "within one fine step of the rig's best focus; fine sweep:\n"
                                                   << Table(GetTmpDir() / "af_scores.csv");
    const double home_offset = Res::GetOr(0.0, "/device/stages/focus/home_offset");
    EXPECT_NEAR(home_offset - 0.001, Axis(kY).position / 1000.0, 0.0006) << "grown by the best position";
    EXPECT_EQ(Rows(GetTmpDir() / "af_scores.csv").size(), 4u) << "the fine sweep's table";
    EXPECT_TRUE(fs::exists(GetTmpDir() / "roi_preview_overlay.png"));
    EXPECT_TRUE(PumpUntil([&] { return StandsDisabled(kPump); }, 10s));
    ExpectBlankMade();
    ExpectHomeOffsetSavedOnClosing(home_offset);
}

class QuickOnTheRigTest : public FocusRigTest {
protected:
    QuickOnTheRigTest() : FocusRigTest(3) {}
};

TEST_F(QuickOnTheRigTest, AFineSweepAroundZeroEndsWithinOneFineStepOfTheBestFocus)
{
    Open();
    const std::vector<std::string> statuses = RunProcedure("Quick", {});
    ExpectInOrder(statuses, {"Checking if the channel is filled...", "Finding focus (fine)...\nStep 1 of 4",
                             "Finding focus (fine)...\nStep 4 of 4", "Best index = ", "Make Blank(1/31)",
                             "Make Blank(31/31)", "Draining the water...", "Auto Focus has completed."});
    for (const std::string& s : statuses) {
        EXPECT_NE(s, "Initializing the stages...") << "Quick does not home";
        EXPECT_EQ(s.find("coarse"), std::string::npos);
    }
    EXPECT_EQ(Axis(kX).starts, 0u);
    EXPECT_EQ(Status(), "Auto Focus has completed.");
    EXPECT_TRUE(Button("Full")->IsEnabled());
    EXPECT_LE(std::abs(Axis(kY).position - 3), 5) << "within one fine step of the rig's best focus";
    const double home_offset = Res::GetOr(0.0, "/device/stages/focus/home_offset");
    EXPECT_NEAR(home_offset, Axis(kY).position / 1000.0, 0.0006);
    ExpectBlankMade();
    ExpectHomeOffsetSavedOnClosing(home_offset);
}

// Near the best focus the particles are sharp enough for the frame builder to find against the blank.
TEST_F(QuickOnTheRigTest, TheBlankIsInstalledInTheCameraSink)
{
    Open();
    ASSERT_FALSE(RunInWindow(window->AsyncCheckFilled(window->status_text())));
    EXPECT_FALSE(ParticlesSeen()) << "no background yet: nothing is found";
    ASSERT_FALSE(RunInWindow(window->AsyncMakeBlank(window->status_text())));
    ExpectBlankMade();
    EXPECT_TRUE(ParticlesSeen()) << "the particles of the filled channel are found against the blank";
}

} // namespace
} // namespace kz::ui
