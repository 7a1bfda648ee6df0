// Stage configuration, initialisation over the bus, and the registry's stage getter.
#include "stage_fixture.h"

#include "kz/avalon.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/testing/test_env.h"

#include <asio/post.hpp>

#include <stdexcept>

namespace kz {
namespace {

using testing::R;
using testing::Served;
using testing::W;
using json = nlohmann::json;

// What a configuration error is: "json:<id>", "kz:<code>", or the standard type and text.
std::string Kind(const std::function<void()>& f)
{
    // A json::out_of_range derives from json::exception and not from the standard type, so it is
    // reported by its id.
    try {
        f();
    } catch (const json::exception& e) {
        return "json:" + std::to_string(e.id);
    } catch (const std::system_error& e) {
        return "kz:" + std::to_string(e.code().value());
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument:") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range:") + e.what();
    } catch (...) {
        return "other";
    }
    return "";
}

class StageConfigTest : public testing::StageFixture {};

TEST_F(StageConfigTest, InitialisationWritesTheAxisSetupThenWaitsForTheAxis)
{
    struct Case {
        const char* name;
        json cfg;
        std::vector<Served> served;
    };
    // Each list is the exact bus traffic in order. Case a is axis 2, with parameters from 0x2C0: a
    // speed of 5 at 0.001 per pulse is written as 5000, an acceleration of 50 as 50000. In the
    // 0x10C words the top digit is the chip, the next the channel and the last two the voltage,
    // scaled so that 3.3 V is 0xFF. In case c, 1.65 V gives 127.5, rounded to 0x80; 5.0 is held at
    // 0xFF and -1.0 at 0; true counts as 1 V and gives 0x4D.
    const Case cases[] = {
        {"a",
         {{"index", 2}, {"unit_per_pulse", 0.001}, {"init_speed", 5}, {"accel", 50}, {"unit", "mm"}},
         {W(0x108, {0}), W(0x10C, {0x21E8}), W(0x10C, {0x229B}), W(0x10C, {0x2300}), W(0x10C, {0x2400}),
          W(0x10C, {0x2500}), W(0x10C, {0x269B}), W(0x2C0, {0x800F8421}), W(0x2D0, {5000}), W(0x2CC, {50000}),
          R(0x200, 1), R(0x250, 2)}},
        // "dac" given: M0 defaults to 3.3 V; zero pulses of initial speed and acceleration go as 1 and 1000.
        {"b",
         {{"index", 7}, {"unit_per_pulse", 0.001}, {"init_speed", 0}, {"accel", 0.0004}, {"config", "0X1234"},
          {"dac", json::object()}},
         {W(0x108, {0}), W(0x10C, {0x87FF}), W(0x10C, {0x889B}), W(0x10C, {0x8900}), W(0x10C, {0x8A00}),
          W(0x10C, {0x8B00}), W(0x10C, {0x8C9B}), W(0x3E0, {0x1234}), W(0x3F0, {1}), W(0x3EC, {1000}),
          R(0x300, 1), R(0x358, 2)}},
        {"c",
         {{"index", 0}, {"dac", {{"M0", 1.65}, {"M1", 5.0}, {"DECAY0", -1.0}, {"TOFF", true}, {"VREF", 3.3}}}},
         {W(0x108, {0}), W(0x10C, {0x1180}), W(0x10C, {0x12FF}), W(0x10C, {0x1300}), W(0x10C, {0x1400}),
          W(0x10C, {0x154D}), W(0x10C, {0x16FF}), W(0x280, {0x800F8421}), W(0x290, {1}), W(0x28C, {1}),
          R(0x200, 1), R(0x240, 2)}},
    };
    InitDevices();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted after the registry is up, so that only this stage's own traffic is compared.
        const std::size_t before = ServedCount();
        auto stage = Configure(c.name, c.cfg);
        ASSERT_TRUE(stage);
        EXPECT_EQ(Log(before), c.served);
        const StageState& s = stage->GetState();
        EXPECT_EQ(s.name, c.name);
        EXPECT_TRUE(s.ready);
        EXPECT_FALSE(s.offline);
        EXPECT_TRUE(s.stop_requested) << "the initialisation's stop stays pending";
        EXPECT_EQ(s.status, kStageHomeSwitch) << "the axis stands at its home switch";
        EXPECT_EQ(s.position, 0.0);
        EXPECT_TRUE(stage->IsReady());
    }
    EXPECT_EQ(Devices::GetStage("a")->GetState().unit, "mm");
}

TEST_F(StageConfigTest, ConfigurationErrorsRaiseAndLeaveTheStageOffline)
{
    struct Case {
        json cfg;
        std::string kind;
    };
    // A configuration that is no object fails with 304 and a missing index with 403; 302 is a
    // value of the wrong type, 306 a lookup with a default in something that is no object. An
    // index of -1.5 is cut to -1 and wraps to 0xFFFFFFFF, so it is refused like 8, by the axis
    // range.
    const Case cases[] = {
        {"x", "json:304"},
        {json::object(), "json:403"},
        {{{"index", 8}}, "kz:100"},
        {{{"index", -1}}, "kz:100"},
        {{{"index", -1.5}}, "kz:100"},
        {{{"index", 1e300}}, "kz:100"},
        {{{"index", "2"}}, "json:302"},
        {{{"index", 1}, {"config", 5}}, "json:302"},
        {{{"index", 1}, {"config", "0x"}}, "invalid_argument:invalid stoul argument"},
        {{{"index", 1}, {"config", "0x1FFFFFFFF"}}, "out_of_range:stoul argument out of range"},
        {{{"index", 1}, {"unit_per_pulse", true}}, "json:302"},
        {{{"index", 1}, {"init_speed", "1"}}, "json:302"},
        {{{"index", 1}, {"accel", nullptr}}, "json:302"},
        {{{"index", 1}, {"poll_interval_ms", "10"}}, "json:302"},
        {{{"index", 1}, {"poll_interval_ms", 1e30}}, "kz:100"},
        {{{"index", 1}, {"unit", 3}}, "json:302"},
        {{{"index", 1}, {"dac", json::array()}}, "json:306"},
        {{{"index", 1}, {"dac", {{"M0", "3"}}}}, "json:302"},
    };
    InitDevices(false); // nothing reaches the instrument either way
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg.dump());
        // Built directly, because Devices::GetStage turns a bad configuration into an empty
        // pointer and a log line, which would hide the exception.
        Stage stage("t", std::make_shared<Avalon>());
        EXPECT_EQ(Kind([&] { stage.Config(c.cfg); }), c.kind);
        EXPECT_TRUE(stage.GetState().offline);
        EXPECT_FALSE(stage.GetState().ready);
        EXPECT_FALSE(stage.IsReady());
    }
    EXPECT_EQ(sim->Requests(), 0u);
}

TEST_F(StageConfigTest, ClosedLinkLeavesTheStageNotReadyAndMotionsRefused)
{
    InitDevices(false);
    kz::testing::LogCapture log;
    auto stage = Configure("x", {{"index", 1}});
    // Unlike a bad configuration, a failed initialisation still yields a stage, so callers have to
    // look at ready or IsReady().
    ASSERT_TRUE(stage);
    EXPECT_FALSE(stage->GetState().ready);
    EXPECT_TRUE(stage->GetState().offline);
    EXPECT_GE(log.CountContaining("Stage x: initialisation failed"), 1);

    // EventLoop::Run hands back the task's exception instead of throwing it, so the refusals can
    // be gathered first and checked together.
    const std::exception_ptr moves[] = {
        EventLoop::Run(stage->AsyncMoveAbs(1.0, 1.0, true)),
        EventLoop::Run(stage->AsyncMoveRel(1.0, 1.0, false)),
        EventLoop::Run(stage->AsyncJog(1.0, false)),
        EventLoop::Run(stage->AsyncHome(1.0, true, Stage::kLongWait)),
    };
    for (const std::exception_ptr& e : moves) {
        EXPECT_EQ(kz::testing::CodeOf(e), make_error_code(Errc::not_ready));
        EXPECT_NE(kz::testing::TextOf(e).find("[kz:203]"), std::string::npos);
    }
    EXPECT_TRUE(stage->GetState().offline);
    EXPECT_FALSE(stage->GetState().stop_requested);
    EXPECT_EQ(sim->Requests(), 0u);
}

TEST_F(StageConfigTest, RegistryMakesEachStageOnceAndRetriesFailedOnes)
{
    InitDevices();
    // Nothing configured: nothing made, nothing cached, no bus traffic.
    const std::size_t start = ServedCount();
    EXPECT_FALSE(Devices::GetStage("t_pump"));
    EXPECT_FALSE(Devices::GetStage("t_pump"));
    EXPECT_EQ(ServedCount(), start);

    // A configuration that fails gives nothing and is read again next time.
    {
        kz::testing::LogCapture log;
        EXPECT_FALSE(Configure("pump", {{"index", 9}}));
        EXPECT_EQ(log.CountContaining("Devices: stage 'pump'"), 1);
    }
    EXPECT_EQ(ServedCount(), start);
    // The same name works now because the failed attempt was not cached.
    auto pump = Configure("pump", {{"index", 4}});
    ASSERT_TRUE(pump);
    EXPECT_TRUE(pump->IsReady());
    EXPECT_EQ(pump->Index(), 4u);

    // Cached: the same stage, no second initialisation.
    const std::size_t configured = ServedCount();
    EXPECT_EQ(Devices::GetStage("pump"), pump);
    EXPECT_EQ(ServedCount(), configured);
}

TEST_F(StageConfigTest, RequestDuringConfigurationGetsTheSameStage)
{
    InitDevices();
    // Set directly and not through Configure(), which would ask for the stage at once, before the
    // handler below is queued.
    Res::Set(json{{"index", 3}}, "/device/stages/y");
    std::shared_ptr<Stage> inner;
    bool ran = false;
    // Runs while the outer request blocks in the stage's initialisation.
    asio::post(EventLoop::GetExecutor(), [&] {
        inner = Devices::GetStage("y");
        ran = true;
    });
    auto outer = Devices::GetStage("y");
    ASSERT_TRUE(ran);
    ASSERT_TRUE(outer);
    EXPECT_EQ(inner, outer);
    EXPECT_TRUE(outer->IsReady());
    int config_writes = 0;
    for (const Served& s : Writes()) {
        // 0x2E0 is the configuration word of axis 3 (0x280 + 3 × 0x20), written once per
        // initialisation, so a second initialisation would make the count 2.
        config_writes += s.address == 0x2E0 ? 1 : 0;
    }
    EXPECT_EQ(config_writes, 1);
}

TEST_F(StageConfigTest, SmallUnitPerPulseFallsBackToOnePulsePerUnit)
{
    InitDevices();
    kz::testing::LogCapture log;
    // The inverse of 1e-6 would be 1000000 pulses per unit; the stage logs this and uses 1
    // instead.
    auto stage = Configure("f", {{"index", 5}, {"unit_per_pulse", 1e-6}, {"poll_interval_ms", 1}});
    ASSERT_TRUE(stage);
    EXPECT_EQ(log.CountContaining("Stage f: unit_per_pulse"), 1);
    EXPECT_EQ(stage->PulsePerUnit(), 1.0);
    // Moves count one pulse per unit while positions still read pulses × unit_per_pulse.
    const std::size_t before = ServedCount();
    ASSERT_FALSE(EventLoop::Run(stage->AsyncMoveAbs(100.0, 30.0, true)));
    // Writes 0 and 1 are the enable and the speed; the third is the target at 0x3A0 + 0x18. 30
    // units become 30 pulses, low word first, and read back as 30 × 1e-6.
    EXPECT_EQ(Writes(before).at(2), W(0x3B8, {30, 0}));
    EXPECT_EQ(sim->Motors().Axis(5).position, 30);
    EXPECT_NEAR(stage->GetState().position, 30e-6, 1e-12);
}

} // namespace
} // namespace kz
