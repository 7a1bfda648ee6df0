// Stage motions, waits and stops end to end over the pseudo-terminal against the simulated motor axes.
#include "stage_fixture.h"

#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/testing/test_env.h"

#include <cmath>
#include <limits>

namespace kz {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;
using testing::Served;
using testing::W;
using json = nlohmann::json;

// Stage "x": index 1 (block 0x200, local 1, parameters at 0x2A0, position at 0x248), 1000 pulses per mm.
constexpr int kAxis = 1;
// Offsets from here, as the tests below expect them: +0x08 mode (0 jog, 1 relative, 2 absolute, 4
// home), +0x14 signed speed, +0x18 target as two words, low word first.
constexpr uint32_t kParam = 0x2A0;

// Gives each test a ready stage and a record of the states it publishes. Motions take mm and mm/s,
// and 1 mm is 1000 pulses in the registers.
class StageMotionTest : public testing::StageFixture {
protected:
    void SetUp() override
    {
        InitDevices();
        stage = Configure("x", {{"index", kAxis}, {"unit_per_pulse", 0.001}, {"unit", "mm"}, {"poll_interval_ms", 1}});
        ASSERT_TRUE(stage);
        ASSERT_TRUE(stage->IsReady());
        // Subscribed only after the initialisation, so published starts with the test's own
        // motions. It stores copies, which keep their values when the stage moves on.
        token = stage->Subscribe([this](const Stage& s) { published.push_back(s.GetState()); });
    }
    void TearDown() override
    {
        // The test's reference goes before the base TearDown shuts the registry down, so no stage
        // is still held here at that point.
        stage.reset();
        StageFixture::TearDown();
    }

    void SetupAxis(const SimAxisSetup& setup) { sim->Motors().Setup(kAxis, setup); }
    // Counts the stops sent to this axis. Start and stop share register 0x204: the start bit is 1
    // << 1 = 0x2 and the stop bit sits eight places higher, at 0x200, so starts are not counted.
    int StopCommands(std::size_t from) const
    {
        int n = 0;
        for (const Served& s : Writes(from)) {
            n += s == W(0x204, {0x200}) ? 1 : 0;
        }
        return n;
    }

    std::shared_ptr<Stage> stage;
    Pub<Stage>::Token token;
    std::vector<StageState> published;
};

TEST_F(StageMotionTest, MovesReachTheirPositionAndDisableTheAxis)
{
    struct Case {
        const char* name;
        bool relative;
        double speed, value;
        std::vector<uint32_t> target;
        double end;
    };
    // The cases run in order on one axis, each from where the last one ended: 0 to 5, back to 3,
    // to -1.25, and stay. Targets are 64-bit two's complement in two words: -2.0 mm is -2000
    // pulses, low word 0xFFFFF830, high word all ones. A relative move sends the distance, not the
    // end position.
    const Case cases[] = {
        {"absolute", false, 10.0, 5.0, {5000, 0}, 5.0},
        {"relative back", true, 10.0, -2.0, {0xFFFFF830, 0xFFFFFFFF}, 3.0},
        {"absolute, negative speed", false, -20.0, -1.25, {0xFFFFFB1E, 0xFFFFFFFF}, -1.25},
        {"relative by nothing", true, 10.0, 0.0, {0, 0}, -1.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        published.clear();
        const std::size_t before = ServedCount();
        asio::awaitable<void> task = c.relative ? stage->AsyncMoveRel(c.speed, c.value, true)
                                                : stage->AsyncMoveAbs(c.speed, c.value, true);
        ASSERT_FALSE(EventLoop::Run(std::move(task)));
        const std::vector<Served> writes = Writes(before);
        // The iterator arithmetic below needs at least five writes, so a shorter list has to end
        // the test here.
        ASSERT_GE(writes.size(), 6u);
        // A negative speed goes out as a 32-bit two's complement word: -20 mm/s becomes -20000, or
        // 0xFFFFB1E0.
        const uint32_t speed = static_cast<uint32_t>(static_cast<int32_t>(std::lround(c.speed * 1000)));
        const std::vector<Served> start = {W(0x108, {0x2}), W(kParam + 0x14, {speed}), W(kParam + 0x18, c.target),
                                           W(kParam + 0x08, {c.relative ? 1u : 2u}), W(0x204, {0x2})};
        EXPECT_EQ(std::vector<Served>(writes.begin(), writes.begin() + 5), start);
        EXPECT_EQ(writes.back(), W(0x108, {0})) << "disabled after the wait";
        EXPECT_EQ(writes.size(), 6u) << "no stop command";

        EXPECT_DOUBLE_EQ(stage->GetState().position, c.end);
        EXPECT_EQ(stage->GetState().status, 0);
        EXPECT_FALSE(stage->GetState().stop_requested);
        EXPECT_FALSE(stage->TimedOut());
        const SimAxisView axis = sim->Motors().Axis(kAxis);
        EXPECT_FALSE(axis.busy);
        EXPECT_FALSE(axis.enabled);
        EXPECT_EQ(axis.position, std::llround(c.end * 1000));
        // Published at the start, on busy polls and once at the end with the final position.
        ASSERT_GE(published.size(), 2u);
        EXPECT_DOUBLE_EQ(published.back().position, c.end);
        EXPECT_FALSE(published.back().offline);
    }
}

TEST_F(StageMotionTest, HomingGoesToTheSwitchAndTheConfiguredOffset)
{
    struct Case {
        const char* name;
        json offset;
        std::vector<uint32_t> target;
        double end;
        uint8_t status;
    };
    // After homing, the switch is position 0, so without an offset the axis ends there with the
    // home bit set; an offset moves it off the switch and the bit clears. -0.25 mm is -250 pulses,
    // low word 0xFFFFFF06.
    const Case cases[] = {
        {"no offset", nullptr, {0, 0}, 0.0, kStageHomeSwitch},
        {"empty offset", json::object(), {0, 0}, 0.0, kStageHomeSwitch},
        {"offset", 1.5, {1500, 0}, 1.5, 0},
        {"negative offset", -0.25, {0xFFFFFF06, 0xFFFFFFFF}, -0.25, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stage was configured in SetUp, so this takes effect only because AsyncHome reads the
        // offset when it is called.
        Res::Set(c.offset, "/device/stages/x/home_offset");
        SetupAxis({.home_switch = -700});
        // Moves away to 0.8 mm first, so that homing has a distance to cover.
        ASSERT_FALSE(EventLoop::Run(stage->AsyncMoveAbs(50.0, 0.8, true)));
        const std::size_t before = ServedCount();
        ASSERT_FALSE(EventLoop::Run(stage->AsyncHome(20.0, true, Stage::kLongWait)));
        const std::vector<Served> writes = Writes(before);
        ASSERT_GE(writes.size(), 4u);
        EXPECT_EQ(writes[1], W(kParam + 0x14, {20000}));
        EXPECT_EQ(writes[2], W(kParam + 0x18, c.target));
        EXPECT_EQ(writes[3], W(kParam + 0x08, {4}));
        EXPECT_TRUE(sim->Motors().Axis(kAxis).homed);
        EXPECT_DOUBLE_EQ(stage->GetState().position, c.end);
        EXPECT_EQ(stage->GetState().status, c.status);
    }

    // An offset that is not a number: refused before anything is written or any flag changes.
    Res::Set(std::string("abc"), "/device/stages/x/home_offset");
    // A stop is left pending on purpose: an accepted motion clears it, so finding it still set
    // shows that the refusal came first.
    stage->Stop();
    const std::size_t before = ServedCount();
    const std::exception_ptr e = EventLoop::Run(stage->AsyncHome(20.0, true, Stage::kLongWait));
    EXPECT_NE(testing::TextOf(e).find("type must be number, but is string"), std::string::npos);
    EXPECT_TRUE(stage->GetState().stop_requested);
    EXPECT_EQ(ServedCount(), before);
}

TEST_F(StageMotionTest, JogRunsUntilAStopIsWaitedFor)
{
    // With a stop latency of 2 the axis stays busy for a while after the first stop, and the wait
    // below ends up sending three.
    SetupAxis({.stop_latency = 2});
    const std::size_t before = ServedCount();
    ASSERT_FALSE(EventLoop::Run(stage->AsyncJog(-5.0, false)));
    // Speed, mode and start, no target, and no polling: the axis runs on, enabled.
    EXPECT_EQ(Writes(before), (std::vector<Served>{W(0x108, {0x2}), W(kParam + 0x14, {static_cast<uint32_t>(-5000)}),
                                                    W(kParam + 0x08, {0}), W(0x204, {0x2})}));
    EXPECT_EQ(Log(before).size(), 4u);
    EXPECT_TRUE(sim->Motors().Axis(kAxis).busy);
    EXPECT_TRUE(sim->Motors().Axis(kAxis).enabled);

    // A stop alone writes nothing, and a start alone does nothing while it is pending.
    stage->Stop();
    ASSERT_FALSE(EventLoop::Run(stage->AsyncStart(kStageModeJog)));
    EXPECT_EQ(Log(before).size(), 4u);

    const std::size_t waiting = ServedCount();
    ASSERT_FALSE(EventLoop::Run(stage->AsyncWaitStopped(Stage::kLongWait)));
    // The disable is asked for separately here, whereas a motion called with wait true does it
    // itself.
    ASSERT_FALSE(EventLoop::Run(stage->AsyncEnable(false)));
    EXPECT_EQ(StopCommands(waiting), 3) << "the stop is repeated on every busy poll";
    EXPECT_FALSE(stage->TimedOut());
    const SimAxisView axis = sim->Motors().Axis(kAxis);
    EXPECT_FALSE(axis.busy);
    EXPECT_FALSE(axis.enabled);
    EXPECT_LT(axis.position, 0);
    EXPECT_DOUBLE_EQ(stage->GetState().position, axis.position * 0.001);

    // The next motion clears the pending stop and starts normally.
    ASSERT_FALSE(EventLoop::Run(stage->AsyncMoveAbs(10.0, 0.0, true)));
    EXPECT_FALSE(stage->GetState().stop_requested);
    EXPECT_DOUBLE_EQ(stage->GetState().position, 0.0);
}

TEST_F(StageMotionTest, WaitLimitStopsTheAxisWithoutAnError)
{
    // A wait of 0 on a busy axis: stops it at the first poll.
    ASSERT_FALSE(EventLoop::Run(stage->AsyncJog(1.0, false)));
    const std::size_t before = ServedCount();
    // Nobody called Stop(): the expired limit itself sets stop_requested and sends the stop.
    // Running out of time is reported through TimedOut() and not as an exception, so the task ends
    // without an error.
    ASSERT_FALSE(EventLoop::Run(stage->AsyncWaitStopped(0ns)));
    EXPECT_TRUE(stage->TimedOut());
    EXPECT_TRUE(stage->GetState().stop_requested);
    EXPECT_EQ(StopCommands(before), 1);
    EXPECT_FALSE(sim->Motors().Axis(kAxis).busy);
    ASSERT_FALSE(EventLoop::Run(stage->AsyncEnable(false)));

    // A waiting home that takes longer than its limit (1 pulse a poll over 500 000 pulses).
    stage->ClearTimedOut();
    SetupAxis({.home_switch = -500000});
    ASSERT_FALSE(EventLoop::Run(stage->AsyncHome(0.001, true, 50ms)));
    EXPECT_TRUE(stage->TimedOut());
    // An expired limit keeps the stage online. The axis is still disabled at the end, and homed
    // stays false because the switch was not reached.
    EXPECT_FALSE(stage->GetState().offline);
    const SimAxisView axis = sim->Motors().Axis(kAxis);
    EXPECT_FALSE(axis.busy);
    EXPECT_FALSE(axis.enabled);
    EXPECT_FALSE(axis.homed);
}

TEST_F(StageMotionTest, LimitsAndAlarmShowInTheState)
{
    SetupAxis({.lower_limit = -1500, .upper_limit = 2000});
    // The target of 5 mm lies beyond the limit at 2000 pulses, so the axis halts at 2.0 mm; the
    // status shows it and no error is raised.
    ASSERT_FALSE(EventLoop::Run(stage->AsyncMoveAbs(10.0, 5.0, true)));
    EXPECT_DOUBLE_EQ(stage->GetState().position, 2.0);
    EXPECT_EQ(stage->GetState().status, kStageUpperLimit);

    // A jog has no target; the wait ends because the lower limit halts the axis at -1500 pulses.
    ASSERT_FALSE(EventLoop::Run(stage->AsyncJog(-10.0, true)));
    EXPECT_DOUBLE_EQ(stage->GetState().position, -1.5);
    EXPECT_EQ(stage->GetState().status, kStageLowerLimit);

    // In alarm the axis ignores its start; the wait sees it standing with the alarm bit.
    SetupAxis({.lower_limit = -1500, .upper_limit = 2000, .alarm = true});
    ASSERT_FALSE(EventLoop::Run(stage->AsyncMoveAbs(10.0, 0.0, true)));
    EXPECT_DOUBLE_EQ(stage->GetState().position, -1.5);
    EXPECT_EQ(stage->GetState().status, kStageLowerLimit | kStageAlarm);
    EXPECT_EQ(published.back().status, kStageLowerLimit | kStageAlarm);
}

TEST_F(StageMotionTest, ValuesThatDoNotFitAreRefusedBeforeAnythingIsWritten)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With a stop pending, a refused call that had already cleared the flag would show in the
    // comparison at the end.
    stage->Stop();
    const StageState was = stage->GetState();
    const std::size_t before = ServedCount();
    const std::size_t publications = published.size();
    std::vector<std::exception_ptr> errors;
    for (double bad : {nan, inf, -inf, 3e6}) { // 3e6 mm/s is 3e9 pulses/s: more than 32 bits
        errors.push_back(EventLoop::Run(stage->AsyncMoveAbs(bad, 1.0, true)));
        errors.push_back(EventLoop::Run(stage->AsyncJog(bad, false)));
        errors.push_back(EventLoop::Run(stage->AsyncSetSpeed(bad)));
        errors.push_back(EventLoop::Run(stage->AsyncSetInitSpeed(bad)));
    }
    for (double bad : {nan, inf, 1e16}) { // 1e16 mm is 1e19 pulses: more than 63 bits
        errors.push_back(EventLoop::Run(stage->AsyncMoveAbs(1.0, bad, false)));
        errors.push_back(EventLoop::Run(stage->AsyncMoveRel(1.0, bad, false)));
        errors.push_back(EventLoop::Run(stage->AsyncSetTarget(bad)));
    }
    Res::Set(1e300, "/device/stages/x/home_offset");
    errors.push_back(EventLoop::Run(stage->AsyncHome(1.0, true, Stage::kLongWait)));
    for (const std::exception_ptr& e : errors) {
        EXPECT_EQ(CodeOf(e), make_error_code(Errc::invalid_argument)) << testing::TextOf(e);
    }
    EXPECT_EQ(ServedCount(), before);
    EXPECT_EQ(published.size(), publications);
    EXPECT_EQ(stage->GetState().stop_requested, was.stop_requested);
    EXPECT_FALSE(sim->Motors().Axis(kAxis).enabled);
}

TEST_F(StageMotionTest, StuckAxisEndsTheWaitWithATimeoutAndCloseDoesNotHang)
{
    SetupAxis({.stuck = true});
    // The wait below is given a long limit; it is this grace after a stop that ends it when the
    // axis stays busy.
    stage->SetStopGrace(100ms);
    ASSERT_FALSE(EventLoop::Run(stage->AsyncJog(1.0, false)));
    stage->Stop();
    kz::testing::LogCapture log;
    const std::exception_ptr e = EventLoop::Run(stage->AsyncWaitStopped(Stage::kLongWait));
    // Unlike an expired wait limit, an axis that does not obey its stop is an error, and it takes
    // the stage offline.
    EXPECT_EQ(CodeOf(e), make_error_code(Errc::timeout));
    EXPECT_TRUE(stage->GetState().offline);
    EXPECT_TRUE(published.back().offline);
    EXPECT_GE(log.CountContaining("the axis is still busy"), 1);
    EXPECT_TRUE(sim->Motors().Axis(kAxis).busy);

    // Closing gives up the same way, and the registry's shut-down stops the block.
    stage->Close();
    stage->Close();
    const std::size_t closed = ServedCount();
    stage.reset();
    EXPECT_EQ(ServedCount(), closed) << "closed once";
    Devices::Shutdown();
    // The stop for the single axis had no effect on the stuck one; the stop of its whole block,
    // block 0, does halt it.
    EXPECT_FALSE(sim->Motors().Axis(kAxis).busy);
    EXPECT_EQ(sim->Motors().BlockStops(0), 1u);
}

TEST_F(StageMotionTest, CloseStopsWaitsAndDisablesOnce)
{
    ASSERT_FALSE(EventLoop::Run(stage->AsyncJog(2.0, false)));
    const std::size_t before = ServedCount();
    stage->Close();
    const std::vector<Served> writes = Writes(before);
    ASSERT_FALSE(writes.empty());
    // Stops may be repeated between the first one and the final disable, so only the two ends are
    // checked.
    EXPECT_EQ(writes.front(), W(0x204, {0x200}));
    EXPECT_EQ(writes.back(), W(0x108, {0}));
    EXPECT_FALSE(sim->Motors().Axis(kAxis).busy);
    const std::size_t closed = ServedCount();
    // A repeated Close() sends nothing more, so the count stays as it was.
    stage->Close();
    stage.reset();
    EXPECT_EQ(ServedCount(), closed);
}

} // namespace
} // namespace kz
