// The device methods: the stage methods of every stage slot, the four PWM outputs and the DC valve. Each
// handler logs its call, reads its parameters before any device work, logs a failure and passes it on.
#include "kz/devices.h"
#include "kz/error.h"
#include "kz/rpc.h"
#include "kz/stage.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace kz {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Limit of the stand-still waits of "stop" and "wait", and the time limit handed to a home.
constexpr std::chrono::nanoseconds kStandStillLimit = 100s;
// Shared by all four outputs; a request can choose the duty but not the frequency.
constexpr double kPwmFrequencyHz = 50000.0;

// Each name needs a branch in AsyncStageMethod. One added only here would be registered, but its
// calls would fail with "stage method not known".
const std::vector<std::string> kStageMethods = {"move_rel", "move_abs", "home", "jog", "stop", "wait", "set_speed"};

// Params as they are logged: compact, never failing on bytes that are not UTF-8.
std::string Compact(const json& params)
{
    return params.dump(-1, ' ', false, json::error_handler_t::replace);
}

double Number(const json& params, const char* key)
{
    // Raises when the key is missing, when params is not an object (null if the request had none)
    // or when the value is not a number. An integer is accepted and converted.
    return params.at(key).get<double>();
}

json Success()
{
    json result;
    result["status"] = "success";
    return result;
}

// Takes params by value so that they live in the coroutine's frame across the suspension; a
// reference could dangle once the calling lambda has returned.
asio::awaitable<json> AsyncSetPwm(int channel, json params)
{
    spdlog::info("dc.pwm{}.set called with params: {}", channel, Compact(params));
    try {
        const double value = Number(params, "value");
        // NaN needs the finite test, since it compares false against both limits. The ends 0.0 and
        // 1.0 are valid. The check sits inside the try block, so a refused value is logged like a
        // device failure.
        if (!std::isfinite(value) || value < 0.0 || value > 1.0) {
            ThrowError(make_error_code(Errc::invalid_argument),
                       fmt::format("PWM duty {} is not a fraction within 0..1", value));
        }
        co_await Devices::AsyncSetPwm(static_cast<uint32_t>(channel), kPwmFrequencyHz, value);
        spdlog::info("dc.pwm{}.set completed: freq_hz={}, value={}", channel, kPwmFrequencyHz, value);
        json result = Success();
        result["value"] = value;
        result["which"] = channel;
        co_return result;
    } catch (const std::exception& e) {
        spdlog::error("dc.pwm{}.set error: {}", channel, e.what());
        // Passed on so that the dispatcher can answer with kMethodFailed and the error's text;
        // swallowing it here would give the caller a success reply.
        throw;
    }
}

asio::awaitable<json> AsyncSetValve(json params)
{
    spdlog::info("dc.valve.set called with params: {}", Compact(params));
    try {
        // Only a JSON boolean: the library raises its type error for any other kind.
        const bool enable = params.at("enable").get<bool>();
        co_await Devices::AsyncSetValve(enable);
        spdlog::info("dc.valve.set completed: enable={}", enable);
        json result;
        result["enable"] = enable;
        result["status"] = "success";
        co_return result;
    } catch (const std::exception& e) {
        spdlog::error("dc.valve.set error: {}", e.what());
        throw;
    }
}

} // namespace

asio::awaitable<json> RPC::AsyncStageMethod(std::weak_ptr<State> weak, std::string stage, std::string method,
                                            json params)
{
    spdlog::info("stage.{}.{} called with params: {}", stage, method, Compact(params));
    std::shared_ptr<Stage> device;
    // The state is held only for the lookup. The copied device pointer then keeps the stage alive
    // over the awaits below, whatever happens to the state.
    if (const std::shared_ptr<State> state = weak.lock()) {
        const auto& names = StageNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == stage) {
                device = state->stages[i];
            }
        }
    }
    json result = Success();
    try {
        // Reached when the slot is empty, as it is for t_pump, so "stage.t_pump.home" is a known
        // method that answers with this error. An expired state ends here too.
        if (!device) {
            throw std::runtime_error("stage not found: " + stage);
        }
        if (method == "move_rel" || method == "move_abs") {
            const double speed = Number(params, "speed");
            // Both values are read before the move starts, so a request without "pos" fails with
            // the stage still at rest.
            const double pos = Number(params, "pos");
            if (method == "move_rel") {
                co_await device->AsyncMoveRel(speed, pos, false);
            } else {
                co_await device->AsyncMoveAbs(speed, pos, false);
            }
        } else if (method == "home") {
            const double speed = Number(params, "speed");
            co_await device->AsyncHome(speed, false, kStandStillLimit);
        } else if (method == "jog") {
            const double speed = Number(params, "speed");
            co_await device->AsyncJog(speed, false);
        } else if (method == "stop" || method == "wait") {
            // The two methods differ only in the Stop call, which has to come before the wait.
            // Both then wait for standstill within the limit and call AsyncEnable(false); if the
            // wait raises, that call is not reached.
            if (method == "stop") {
                device->Stop();
            }
            co_await device->AsyncWaitStopped(kStandStillLimit);
            co_await device->AsyncEnable(false);
        } else if (method == "set_speed") {
            const double speed = Number(params, "speed");
            co_await device->AsyncSetSpeed(speed);
        } else {
            throw std::runtime_error(fmt::format("stage method not known: {}", method));
        }
    } catch (const std::exception& e) {
        spdlog::error("stage.{}.{} error: {}", stage, method, e.what());
        throw;
    }
    // Only "wait" answers with the stage's state instead of the plain success object; it returns
    // before the completion line is logged.
    if (method == "wait") {
        const StageState& state = device->GetState();
        json status;
        // Each flag is one bit of the status word: a status of 0x6 gives home and lower as true,
        // alarm and upper as false.
        status["alarm"] = (state.status & 0x8) != 0;
        status["home"] = (state.status & 0x2) != 0;
        status["lower"] = (state.status & 0x4) != 0;
        status["pos"] = state.position;
        status["upper"] = (state.status & 0x1) != 0;
        co_return status;
    }
    spdlog::info("stage.{}.{} completed", stage, method);
    co_return result;
}

void RPC::RegisterMethods()
{
    // Seven stages with seven methods each make 49 entries, whether or not a slot holds a stage;
    // the four PWM outputs and the valve bring the table to 54.
    for (const std::string& stage : StageNames()) {
        RegisterStageInstanceMethods(stage, kStageMethods);
    }
    RegisterDCMotorMethods();
}

void RPC::RegisterStageInstanceMethods(const std::string& stage, const std::vector<std::string>& methods)
{
    for (const std::string& method : methods) {
        std::string name = fmt::format("stage.{}.{}", stage, method);
        spdlog::info("Registered: {}", name);
        // The handler is stored inside the state it refers to, so a shared pointer here would form
        // a cycle and the state would never be freed. The lambda is no coroutine itself: it copies
        // stage and method into the coroutine's parameters, which therefore do not depend on the
        // lambda's lifetime.
        AddMethod(std::move(name), [state = std::weak_ptr<State>(state_), stage, method](json params) {
            return AsyncStageMethod(state, stage, method, std::move(params));
        });
    }
}

void RPC::RegisterDCMotorMethods()
{
    for (int channel = 0; channel < 4; ++channel) {
        std::string name = fmt::format("dc.pwm{}.set", channel);
        spdlog::info("Registered: {}", name);
        // The channel is captured by value because the handler runs long after the loop variable
        // is gone.
        AddMethod(std::move(name), [channel](json params) { return AsyncSetPwm(channel, std::move(params)); });
    }
    spdlog::info("Registered: dc.valve.set");
    AddMethod("dc.valve.set", [](json params) { return AsyncSetValve(std::move(params)); });
}

} // namespace kz
