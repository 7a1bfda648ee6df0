// The stage, PWM and valve methods through the dispatcher, on the device registry against the simulated
// instrument (motor axes in deterministic time).
#include "kz/rpc.h"
#include "kz/testing/test_env.h"
#include "rpc_test_util.h"
#include "stage_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kz {
namespace {

using nlohmann::json;
using testing::Call;
using testing::LogCapture;
using testing::W;

// Stage "x": index 1 (block 0x200, local 1, parameters at 0x2A0), 1000 pulses per mm.
constexpr int kAxis = 1;
constexpr uint32_t kParam = 0x2A0;

const char* const kNotFound = R"({"error":{"code":-32601,"message":"method not found"},"id":1})";

// Runs requests through an RPC with the simulated instrument behind it. A test calls Start first,
// then Ask, which builds a request with id 1 and returns the reply as text; Failed gives the exact
// error reply to compare with. Ask must not run before Start, as rpc is empty until then.
class DeviceMethodsTest : public testing::StageFixture {
protected:
    // The registry on the instrument (or an unreachable port) with stage "x" configured, then the dispatcher.
    void Start(bool reachable = true)
    {
        InitDevices(reachable);
        // One pulse is 0.001 mm, so 5 mm in a request is 5000 pulses on the axis.
        Res::Set(json{{"index", kAxis}, {"unit_per_pulse", 0.001}, {"unit", "mm"}, {"poll_interval_ms", 1}},
                 "/device/stages/x");
        // Built last, because the RPC constructor looks for the registry: without one it registers
        // no device methods, and stage x has to be configured by then.
        rpc.emplace();
    }
    void TearDown() override
    {
        // The dispatcher goes before the fixture takes down what it was built on.
        rpc.reset();
        StageFixture::TearDown();
    }

    // Null params leave the key out altogether, so the default argument tests a request without
    // params, not one with an explicit null.
    std::string Request(const std::string& method, const json& params = json()) const
    {
        json request{{"id", 1}, {"method", method}};
        if (!params.is_null()) {
            request["params"] = params;
        }
        return request.dump();
    }
    std::string Ask(const std::string& method, const json& params = json()) { return Call(*rpc, Request(method, params)); }

    // The whole reply for a failed method. It can be compared as text because json writes object
    // keys in sorted order, and its id matches the one Request sends.
    static std::string Failed(const std::string& message)
    {
        return json{{"error", {{"code", -32603}, {"message", message}}}, {"id", 1}}.dump();
    }
    // The message of an error reply (empty for a success).
    static std::string MessageOf(const std::string& reply)
    {
        const json r = json::parse(reply);
        return r.contains("error") ? r["error"]["message"].get<std::string>() : std::string();
    }

    // Optional so that a test can open a LogCapture or set up the registry before construction,
    // which already writes log lines.
    std::optional<RPC> rpc;
};

TEST_F(DeviceMethodsTest, RegistrationFetchesTheStagesAndListsEveryMethodInOrder)
{
    // Opened before Start, since the lines under test are written while the dispatcher is built.
    LogCapture log;
    Start();
    std::vector<std::string> expected = {"RPC: Device initialized successfully", "RPC: Device connect x, y"};
    // Seven stages with seven methods each give 49 lines, whether or not the stage is configured:
    // s_z and t_pump are listed here, yet calls to them answer "stage not found".
    for (const char* stage : {"x", "y", "pump", "s_x", "s_y", "s_z", "t_pump"}) {
        for (const char* method : {"move_rel", "move_abs", "home", "jog", "stop", "wait", "set_speed"}) {
            expected.push_back(std::string("Registered: stage.") + stage + "." + method);
        }
    }
    for (const char* name : {"dc.pwm0.set", "dc.pwm1.set", "dc.pwm2.set", "dc.pwm3.set", "dc.valve.set"}) {
        expected.push_back(std::string("Registered: ") + name);
    }
    std::vector<std::string> seen;
    for (const LogCapture::Line& line : log.lines()) {
        if (line.text.rfind("RPC: ", 0) == 0 || line.text.rfind("Registered: ", 0) == 0) {
            EXPECT_EQ(line.level, spdlog::level::info) << line.text;
            seen.push_back(line.text);
        }
    }
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(sim->Motors().Axis(kAxis).config != 0) << "stage x was initialised over the bus";
}

TEST(DeviceMethodsAbsent, WithoutTheRegistryOnlyApplicationMethodsExist)
{
    // An event loop but no registry: the constructor logs one error and carries on, so application
    // methods still work. The device methods were not registered and answer -32601, unlike a
    // registered method that fails with -32603.
    testing::EventLoopScope loop;
    LogCapture log;
    RPC rpc;
    EXPECT_EQ(log.Count(spdlog::level::err, "RPC: Device initialization failed"), 1);
    EXPECT_EQ(log.CountContaining("Registered: "), 0);
    int stops = 0;
    rpc.RegisterCleanCallbacks([] {}, [&] { ++stops; });
    for (const char* method : {"stage.x.wait", "stage.x.move_abs", "dc.pwm0.set", "dc.valve.set"}) {
        EXPECT_EQ(Call(rpc, json{{"id", 1}, {"method", method}}.dump()), kNotFound) << method;
    }
    EXPECT_EQ(Call(rpc, R"({"id":1,"method":"clean.stop"})"), R"({"id":1,"result":{"status":"stopped"}})");
    EXPECT_EQ(stops, 1);
}

TEST_F(DeviceMethodsTest, AMoveThenAWaitGivesThePosition)
{
    Start();
    LogCapture log;
    EXPECT_EQ(Ask("stage.x.move_abs", {{"speed", 10}, {"pos", 5}}), R"({"id":1,"result":{"status":"success"}})");
    EXPECT_EQ(Ask("stage.x.wait"), R"({"id":1,"result":{"alarm":false,"home":false,"lower":false,"pos":5.0,"upper":false}})");
    EXPECT_EQ(Ask("stage.x.move_rel", {{"speed", 10.0}, {"pos", -1.5}}), R"({"id":1,"result":{"status":"success"}})");
    EXPECT_EQ(Ask("stage.x.wait", {{"ignored", true}}),
              R"({"id":1,"result":{"alarm":false,"home":false,"lower":false,"pos":3.5,"upper":false}})");

    // 5 mm less 1.5 mm is 3.5 mm, and 3.5 / 0.001 is 3500 pulses.
    EXPECT_EQ(sim->Motors().Axis(kAxis).position, 3500);
    EXPECT_FALSE(sim->Motors().Axis(kAxis).enabled);
    // The params are logged as received: 5 stays an integer, and the keys are sorted, so pos comes
    // before speed whatever order was sent.
    EXPECT_EQ(log.Count(spdlog::level::info, R"(stage.x.move_abs called with params: {"pos":5,"speed":10})"), 1);
    EXPECT_EQ(log.Count(spdlog::level::info, "stage.x.wait called with params: null"), 1);
    EXPECT_EQ(log.Count(spdlog::level::info, R"(stage.x.wait called with params: {"ignored":true})"), 1);
    EXPECT_EQ(log.Count(spdlog::level::info, "stage.x.move_abs completed"), 1);
    EXPECT_EQ(log.Count(spdlog::level::info, "stage.x.move_rel completed"), 1);
    EXPECT_EQ(log.CountContaining("stage.x.wait completed"), 0);
}

TEST_F(DeviceMethodsTest, TheWaitResultCarriesTheAxisStatus)
{
    Start();
    struct Case {
        const char* name;
        SimAxisSetup setup;
        std::vector<std::pair<const char*, json>> before;
        const char* result;
    };
    // Limits are in pulses and results in mm. A move to 5 mm would need 5000 pulses, but the limit
    // at 3000 ends it at 3.0; the jog at -20 runs down to -2000, which is -2.0. In the homed case
    // a wait separates the move from the homing.
    const Case cases[] = {
        {"at the home switch", {}, {}, R"({"alarm":false,"home":true,"lower":false,"pos":0.0,"upper":false})"},
        {"alarm", {.alarm = true}, {}, R"({"alarm":true,"home":true,"lower":false,"pos":0.0,"upper":false})"},
        {"upper limit", {.upper_limit = 3000}, {{"stage.x.move_abs", {{"speed", 20}, {"pos", 5}}}},
         R"({"alarm":false,"home":false,"lower":false,"pos":3.0,"upper":true})"},
        {"lower limit", {.lower_limit = -2000}, {{"stage.x.jog", {{"speed", -20}}}},
         R"({"alarm":false,"home":false,"lower":true,"pos":-2.0,"upper":false})"},
        {"homed", {}, {{"stage.x.move_abs", {{"speed", 20}, {"pos", 2}}}, {"stage.x.wait", {}},
                       {"stage.x.home", {{"speed", 20}}}},
         R"({"alarm":false,"home":true,"lower":false,"pos":0.0,"upper":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one axis, so each sets its own alarm and limits before its requests.
        sim->Motors().Setup(kAxis, c.setup);
        for (const auto& [method, params] : c.before) {
            EXPECT_EQ(MessageOf(Ask(method, params)), "");
        }
        EXPECT_EQ(Ask("stage.x.wait"), std::string(R"({"id":1,"result":)") + c.result + "}");
    }
}

TEST_F(DeviceMethodsTest, StopEndsAJogWithoutParams)
{
    Start();
    LogCapture log;
    EXPECT_EQ(Ask("stage.x.jog", {{"speed", 5}}), R"({"id":1,"result":{"status":"success"}})");
    EXPECT_TRUE(sim->Motors().Axis(kAxis).busy);
    // Marks the bus traffic so far, so that Writes(before) holds just what came after the jog had
    // started.
    const std::size_t before = ServedCount();
    EXPECT_EQ(Ask("stage.x.stop"), R"({"id":1,"result":{"status":"success"}})");
    const auto axis = sim->Motors().Axis(kAxis);
    EXPECT_FALSE(axis.busy);
    EXPECT_FALSE(axis.enabled);
    EXPECT_GE(axis.stop_commands, 1u);
    EXPECT_EQ(Writes(before).back(), W(0x108, {0}));
    EXPECT_EQ(log.Count(spdlog::level::info, "stage.x.stop completed"), 1);
}

TEST_F(DeviceMethodsTest, SetSpeedTakesAnIntegerAsANumber)
{
    Start();
    const std::size_t before = ServedCount();
    EXPECT_EQ(Ask("stage.x.set_speed", {{"speed", 5}}), R"({"id":1,"result":{"status":"success"}})");
    // 5 / 0.001 is 5000. Comparing the whole list also shows that this single write, at 0x2B4, is
    // the only one the call makes.
    EXPECT_EQ(Writes(before), (std::vector<testing::Served>{W(kParam + 0x14, {5000})}));
}

TEST_F(DeviceMethodsTest, StageMethodsThatCannotRunTouchNoBus)
{
    Start();
    struct Case {
        const char* method;
        json params;
        const char* message;
    };
    // The stage is looked up before the params are read, so y with a speed of the wrong type still
    // reports the missing stage. A missing key, a null value and params that are not an object
    // fail in different ways: out_of_range 403, type_error 302 and type_error 304.
    const Case cases[] = {
        {"stage.s_z.home", {{"speed", 1}}, "stage not found: s_z"},
        {"stage.t_pump.wait", nullptr, "stage not found: t_pump"},
        {"stage.y.move_rel", {{"speed", "x"}}, "stage not found: y"},
        {"stage.x.move_rel", {{"speed", 1}}, "[json.exception.out_of_range.403] key 'pos' not found"},
        {"stage.x.move_abs", {{"pos", 1}}, "[json.exception.out_of_range.403] key 'speed' not found"},
        {"stage.x.move_rel", {{"speed", "1"}, {"pos", 1}}, "[json.exception.type_error.302] type must be number, but is string"},
        {"stage.x.move_abs", {{"speed", 1}, {"pos", nullptr}}, "[json.exception.type_error.302] type must be number, but is null"},
        {"stage.x.home", nullptr, "[json.exception.type_error.304] cannot use at() with null"},
        {"stage.x.jog", {1, 2}, "[json.exception.type_error.304] cannot use at() with array"},
        {"stage.x.set_speed", {{"speed", true}}, "[json.exception.type_error.302] type must be number, but is boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        LogCapture log;
        const std::size_t before = ServedCount();
        EXPECT_EQ(Ask(c.method, c.params), Failed(c.message));
        EXPECT_EQ(ServedCount(), before);
        const std::string method = c.method;
        EXPECT_EQ(log.Count(spdlog::level::info, method + " called with params: " + c.params.dump()), 1);
        EXPECT_EQ(log.Count(spdlog::level::err, method + " error: " + c.message), 1);
        EXPECT_EQ(log.CountContaining(" completed"), 0);
    }
}

TEST_F(DeviceMethodsTest, StageValuesThatDoNotFitAreRefusedBeforeTheBus)
{
    Start();
    // Each value is finite and valid JSON, but too large once divided by 0.001. The smallest, 3e6,
    // becomes 3e9, above the signed 32-bit maximum of 2147483647; -1e17 becomes -1e20, beyond 64
    // bits too.
    const json cases[] = {
        {"stage.x.move_abs", {{"speed", 10}, {"pos", 1e300}}},
        {"stage.x.move_rel", {{"speed", 10}, {"pos", -1e17}}},
        {"stage.x.move_abs", {{"speed", 1e12}, {"pos", 1}}},
        {"stage.x.jog", {{"speed", -1e12}}},
        {"stage.x.home", {{"speed", 1e300}}},
        {"stage.x.set_speed", {{"speed", 3e6}}},
    };
    for (const json& c : cases) {
        SCOPED_TRACE(c.dump());
        const std::size_t before = ServedCount();
        const std::string reply = Ask(c[0], c[1]);
        EXPECT_NE(MessageOf(reply).find("[kz:100]"), std::string::npos) << reply;
        EXPECT_EQ(ServedCount(), before);
        // The refusal comes before the motor is enabled, so the axis is not left enabled without a
        // move.
        EXPECT_FALSE(sim->Motors().Axis(kAxis).enabled);
    }
}

TEST_F(DeviceMethodsTest, StageErrorsPassOnWithTheirText)
{
    // The dispatcher is built even though the instrument cannot be reached; the failure shows in
    // the reply to the move.
    Start(false);
    const std::string reply = Ask("stage.x.move_abs", {{"speed", 1}, {"pos", 1}});
    // The device code stands in the message text, while the JSON-RPC code stays -32603 for a
    // method that failed.
    EXPECT_NE(MessageOf(reply).find("[kz:203]"), std::string::npos) << reply;
    EXPECT_EQ(json::parse(reply)["error"]["code"], -32603);
}

TEST_F(DeviceMethodsTest, PwmMethodsSetTheirChannelAt50kHz)
{
    Start();
    LogCapture log;
    // The integer 1 is converted, so the reply has 1.0. The call line logs the params as sent, and
    // the completion line prints the converted value as 1 again.
    EXPECT_EQ(Ask("dc.pwm2.set", {{"value", 1}}), R"({"id":1,"result":{"status":"success","value":1.0,"which":2}})");
    EXPECT_EQ(Ask("dc.pwm0.set", {{"value", 0.25}}), R"({"id":1,"result":{"status":"success","value":0.25,"which":0}})");
    const SimOutputs out = sim->Outputs();
    EXPECT_DOUBLE_EQ(out.pwm[2].FrequencyHz(), 50000.0);
    EXPECT_DOUBLE_EQ(out.pwm[2].Duty(), 1.0);
    EXPECT_DOUBLE_EQ(out.pwm[0].FrequencyHz(), 50000.0);
    EXPECT_DOUBLE_EQ(out.pwm[0].Duty(), 0.25);
    EXPECT_EQ(log.Count(spdlog::level::info, R"(dc.pwm2.set called with params: {"value":1})"), 1);
    EXPECT_EQ(log.Count(spdlog::level::info, "dc.pwm2.set completed: freq_hz=50000, value=1"), 1);
}

TEST_F(DeviceMethodsTest, PwmDutiesOutsideAFractionAreRefusedBeforeTheBus)
{
    Start();
    struct Case {
        json params;
        const char* fragment;
    };
    // The duty is a fraction up to 1, so 50 is refused rather than read as a percentage. Values
    // out of range carry the device code; a wrong type, a missing key or absent params fail
    // earlier, with the JSON library's text.
    const Case cases[] = {
        {{{"value", -0.01}}, "[kz:100]"},
        {{{"value", 1.5}}, "[kz:100]"},
        {{{"value", 50}}, "[kz:100]"},
        {{{"value", 1e300}}, "[kz:100]"},
        {{{"value", "0.5"}}, "type must be number, but is string"},
        {{{"duty", 0.5}}, "key 'value' not found"},
        {nullptr, "cannot use at() with null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        LogCapture log;
        const std::size_t before = ServedCount();
        const std::string message = MessageOf(Ask("dc.pwm3.set", c.params));
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        EXPECT_EQ(ServedCount(), before);
        EXPECT_EQ(log.Count(spdlog::level::err, "dc.pwm3.set error: " + message), 1);
    }
}

TEST_F(DeviceMethodsTest, TheValveTakesOnlyABoolean)
{
    Start();
    LogCapture log;
    EXPECT_EQ(Ask("dc.valve.set", {{"enable", true}}), R"({"id":1,"result":{"enable":true,"status":"success"}})");
    EXPECT_TRUE(sim->Outputs().valve);
    EXPECT_EQ(log.Count(spdlog::level::info, "dc.valve.set completed: enable=true"), 1);

    const std::size_t before = ServedCount();
    // The number 1 is not taken as true: the value must be a JSON boolean. Both refused calls
    // leave the valve as the first call set it.
    EXPECT_EQ(Ask("dc.valve.set", {{"enable", 1}}), Failed("[json.exception.type_error.302] type must be boolean, but is number"));
    EXPECT_EQ(Ask("dc.valve.set"), Failed("[json.exception.type_error.304] cannot use at() with null"));
    EXPECT_EQ(ServedCount(), before);
    EXPECT_TRUE(sim->Outputs().valve);
    EXPECT_EQ(log.Count(spdlog::level::err, "dc.valve.set error: [json.exception.type_error.302] type must be boolean, but is number"), 1);

    EXPECT_EQ(Ask("dc.valve.set", {{"enable", false}}), R"({"id":1,"result":{"enable":false,"status":"success"}})");
    EXPECT_FALSE(sim->Outputs().valve);
}

} // namespace
} // namespace kz
