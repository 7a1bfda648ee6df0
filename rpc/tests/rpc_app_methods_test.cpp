// The application's methods with stub callbacks.
#include "kz/async.h"
#include "kz/rpc.h"
#include "kz/run_name.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"
#include "rpc_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Call;
using testing::Eventually;
using testing::Idle;
using testing::PendingCall;

// The RPC is declared after the loop, so it is built once the loop exists and destroyed before the
// loop goes. The callbacks record in calls what ran and in which order.
struct AppMethodsTest : ::testing::Test {
    testing::EventLoopScope loop;
    RPC rpc;
    std::vector<std::string> calls;
};

TEST_F(AppMethodsTest, CameraMethodsCallTheirCallbacksAndYieldNull)
{
    std::vector<json> params;
    rpc.RegisterCameraCallbacks([&](const json& p) { params.push_back(p); }, [&] { calls.push_back("stop"); });

    EXPECT_EQ(Call(rpc, R"({"id":1,"method":"camera.capture","params":{"path":"run 1"}})"), R"({"id":1,"result":null})");
    EXPECT_EQ(Call(rpc, R"({"id":2,"method":"camera.capture"})"), R"({"id":2,"result":null})");
    // Without an id the request is still answered, with id null.
    EXPECT_EQ(Call(rpc, R"({"method":"camera.stop"})"), R"({"id":null,"result":null})");
    EXPECT_EQ(Call(rpc, R"({"id":3,"method":"camera.stop","params":{"x":1}})"), R"({"id":3,"result":null})");

    // The params reach the callback as sent; where the request has none, it gets a null JSON
    // value, not an empty object.
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].dump(), R"({"path":"run 1"})");
    EXPECT_TRUE(params[1].is_null());
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "stop"}));
}

// The application's run start reads "path" with the defaulting read and checks the name before using it.
TEST_F(AppMethodsTest, ARunStartThatRefusesItsParamsIsAFailedMethod)
{
    std::vector<std::string> started;
    rpc.RegisterCameraCallbacks(
        [&](const json& p) {
            // value() falls back to "" just when an object lacks the key. On null it throws
            // type_error 306, and for a number under "path" it throws 302, so both fail before the
            // name check. An empty object gives "", which CheckRunName accepts.
            const std::string path = p.value("path", "");
            CheckRunName(path);
            started.push_back(path);
        },
        [] {});

    EXPECT_EQ(Call(rpc, R"({"id":1,"method":"camera.capture","params":{}})"), R"({"id":1,"result":null})");
    EXPECT_EQ(Call(rpc, R"({"id":2,"method":"camera.capture"})"),
              R"({"error":{"code":-32603,"message":"[json.exception.type_error.306] cannot use value() with null"},"id":2})");
    EXPECT_EQ(Call(rpc, R"({"id":3,"method":"camera.capture","params":{"path":7}})"),
              R"({"error":{"code":-32603,"message":"[json.exception.type_error.302] type must be string, but is number"},"id":3})");

    // The loop in CheckRunName meets the '/' before the search for '..' runs, so this name is
    // refused for its slash. The test looks for the error code in the text, whichever rule spoke.
    const json refused = json::parse(Call(rpc, R"({"id":4,"method":"camera.capture","params":{"path":"../x"}})"));
    EXPECT_EQ(refused["error"]["code"], -32603);
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("[kz:100]"), std::string::npos);
    EXPECT_FALSE(refused.contains("result"));

    EXPECT_EQ(started, (std::vector<std::string>{""}));
}

// Polls the flag every millisecond. The coroutine keeps its own share of the flag, but calls is a
// plain pointer that must stay valid until the coroutine ends.
asio::awaitable<void> FocusUntil(std::shared_ptr<bool> open, std::vector<std::string>* calls)
{
    calls->push_back("focus started");
    while (!*open) {
        co_await AsyncSleep(1ms);
    }
    calls->push_back("focus ended");
}

// Suspends before it throws, so the error comes from a resumed coroutine and not from its first
// step.
asio::awaitable<void> FocusFails()
{
    co_await AsyncSleep(1ms);
    throw std::runtime_error("focus failed");
}

TEST_F(AppMethodsTest, AutoFocusAnswersWhenTheFocusHasEnded)
{
    auto open = std::make_shared<bool>(false);
    rpc.RegisterAutoFocusCallbacks([&] { return FocusUntil(open, &calls); });

    PendingCall call(rpc, R"({"id":5,"method":"autofocus.start","params":{"ignored":true}})");
    Idle();
    EXPECT_FALSE(call.done());
    EXPECT_EQ(calls, (std::vector<std::string>{"focus started"}));

    *open = true;
    // The coroutine sees the flag after its current sleep, so the reply comes a little later.
    // Ending the test here on failure keeps the lines below from reading an outcome that does not
    // exist yet.
    ASSERT_TRUE(Eventually([&] { return call.done(); }));
    EXPECT_FALSE(call.outcome->error);
    EXPECT_EQ(call.outcome->reply, R"({"id":5,"result":{"status":"blank_done"}})");
    EXPECT_EQ(calls, (std::vector<std::string>{"focus started", "focus ended"}));

    rpc.RegisterAutoFocusCallbacks([] { return FocusFails(); });
    EXPECT_EQ(Call(rpc, R"({"id":6,"method":"autofocus.start"})"),
              R"({"error":{"code":-32603,"message":"focus failed"},"id":6})");
}

TEST_F(AppMethodsTest, ASecondCleanRegistrationReplacesTheFirst)
{
    rpc.RegisterCleanCallbacks([&] { calls.push_back("start 1"); }, [&] { calls.push_back("stop 1"); });
    rpc.RegisterCleanCallbacks([&] { calls.push_back("start 2"); }, [&] { calls.push_back("stop 2"); });

    EXPECT_EQ(Call(rpc, R"({"id":1,"method":"clean.start"})"), R"({"id":1,"result":{"status":"started"}})");
    EXPECT_EQ(Call(rpc, R"({"id":2,"method":"clean.stop","params":[1,2]})"), R"({"id":2,"result":{"status":"stopped"}})");
    // No entry ends in 1: the second registration replaced both callbacks, start and stop.
    EXPECT_EQ(calls, (std::vector<std::string>{"start 2", "stop 2"}));
}

TEST_F(AppMethodsTest, FailingOrEmptyCallbacksAreFailedMethods)
{
    // Registering an empty callback is accepted; the failure comes when the method is called, as
    // std::bad_function_call. The expected text is that exception's what(), which is the standard
    // library's own wording.
    rpc.RegisterCleanCallbacks([] { throw std::runtime_error("no dialog"); }, nullptr);
    rpc.RegisterCameraCallbacks(nullptr, nullptr);
    rpc.RegisterAutoFocusCallbacks(nullptr);

    EXPECT_EQ(Call(rpc, R"({"id":1,"method":"clean.start"})"), R"({"error":{"code":-32603,"message":"no dialog"},"id":1})");
    for (const char* method : {"clean.stop", "camera.capture", "camera.stop", "autofocus.start"}) {
        const json request = {{"id", method}, {"method", method}};
        EXPECT_EQ(Call(rpc, request.dump()),
                  json({{"error", {{"code", -32603}, {"message", "bad_function_call"}}}, {"id", method}}).dump());
    }
}

} // namespace
} // namespace kz
