// Request to reply text through the dispatcher's table, with stub handlers.
#include "kz/async.h"
#include "kz/rpc.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"
#include "rpc_test_util.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kz {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Call;
using testing::Eventually;
using testing::Idle;
using testing::PendingCall;

// Hands the params back unchanged, so the reply's "result" shows what the dispatcher passed in: a
// request without "params" comes back as null.
asio::awaitable<json> Echo(json params)
{
    co_return params;
}

// The tag is taken by value because an asio awaitable starts suspended: the body runs only when
// awaited, when a temporary passed by reference would already be gone.
asio::awaitable<json> Tagged(std::string tag)
{
    co_return json(tag);
}

asio::awaitable<json> Fail(json)
{
    throw std::runtime_error("boom");
    // This line is never reached, but the co_return makes the function a coroutine. Without it the
    // throw would happen in the call itself, before there was an awaitable to await.
    co_return json();
}

asio::awaitable<json> FailOddly(json)
{
    // An int is not a std::exception, so there is no what() to report; the table below expects the
    // fixed text "unknown exception" for it.
    throw 7;
    co_return json();
}

// Reads a number the way the device methods do.
asio::awaitable<json> NeedPos(json params)
{
    const double pos = params.at("pos").get<double>();
    co_return json(pos);
}

// Yields once the gate opens.
asio::awaitable<json> Gated(std::shared_ptr<bool> open, json params)
{
    // The flag is a plain bool because the test thread both sets it and drives the loop this runs
    // on. The sleep suspends on every round, which gives control back to the test so that it can
    // open the gate.
    while (!*open) {
        co_await AsyncSleep(1ms);
    }
    co_return params;
}

// The loop is declared before the dispatcher, so it is constructed first and destroyed last.
struct DispatchTest : ::testing::Test {
    testing::EventLoopScope loop;
    RPC rpc;

    DispatchTest()
    {
        // The lambdas are ordinary functions that call a coroutine, not coroutines themselves. The
        // params move into the stub's own frame, so a running call needs nothing from the lambda
        // object.
        rpc.AddMethod("echo", [](json p) { return Echo(std::move(p)); });
        rpc.AddMethod("fail", [](json p) { return Fail(std::move(p)); });
        rpc.AddMethod("fail.oddly", [](json p) { return FailOddly(std::move(p)); });
        rpc.AddMethod("need.pos", [](json p) { return NeedPos(std::move(p)); });
    }
};

// Replies are compared as whole strings. That works because the JSON library keeps object keys
// sorted and dumps without spaces: params {"b":1,"a":2} return as {"a":2,"b":1}, and "error" comes
// before "id", which comes before "result". A whole number read as double prints with a fraction,
// so pos 5 gives 5.0.
TEST_F(DispatchTest, RequestsGiveTheExactReplyText)
{
    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        // The id is echoed as it came, null when absent.
        {R"({"id":7,"method":"nope"})", R"({"error":{"code":-32601,"message":"method not found"},"id":7})"},
        {R"({"method":"echo"})", R"({"id":null,"result":null})"},
        {R"({"id":null,"method":"echo","params":1})", R"({"id":null,"result":1})"},
        {R"({"id":"a-1","method":"echo","params":"x"})", R"({"id":"a-1","result":"x"})"},
        {R"({"id":2.5,"method":"echo","params":true})", R"({"id":2.5,"result":true})"},
        {R"({"id":-3,"method":"echo","params":[1,{"b":1,"a":2}]})", R"({"id":-3,"result":[1,{"a":2,"b":1}]})"},
        {R"({"id":{"z":1,"a":[2]},"method":"echo"})", R"({"id":{"a":[2],"z":1},"result":null})"},
        {R"({"id":[1,"2"],"params":{"b":1,"a":2},"method":"echo","extra":0})",
         R"({"id":[1,"2"],"result":{"a":2,"b":1}})"},
        // Method names are compared byte for byte.
        {R"({"id":1,"method":"Echo"})", R"({"error":{"code":-32601,"message":"method not found"},"id":1})"},
        {R"({"id":1,"method":"echo "})", R"({"error":{"code":-32601,"message":"method not found"},"id":1})"},
        {R"({"id":1,"method":""})", R"({"error":{"code":-32601,"message":"method not found"},"id":1})"},
        // A failing handler: its text unchanged, no "result".
        {R"({"id":1,"method":"fail"})", R"({"error":{"code":-32603,"message":"boom"},"id":1})"},
        {R"({"id":1,"method":"fail.oddly"})", R"({"error":{"code":-32603,"message":"unknown exception"},"id":1})"},
        // Parameter errors with the JSON library's texts.
        {R"({"id":4,"method":"need.pos","params":{"pos":5}})", R"({"id":4,"result":5.0})"},
        {R"({"id":4,"method":"need.pos"})",
         R"({"error":{"code":-32603,"message":"[json.exception.type_error.304] cannot use at() with null"},"id":4})"},
        {R"({"id":4,"method":"need.pos","params":[1]})",
         R"({"error":{"code":-32603,"message":"[json.exception.type_error.304] cannot use at() with array"},"id":4})"},
        {R"({"id":4,"method":"need.pos","params":{"speed":1}})",
         R"({"error":{"code":-32603,"message":"[json.exception.out_of_range.403] key 'pos' not found"},"id":4})"},
        {R"({"id":4,"method":"need.pos","params":{"pos":"5"}})",
         R"({"error":{"code":-32603,"message":"[json.exception.type_error.302] type must be number, but is string"},"id":4})"},
        {R"({"id":4,"method":"need.pos","params":{"pos":true}})",
         R"({"error":{"code":-32603,"message":"[json.exception.type_error.302] type must be number, but is boolean"},"id":4})"},
    };
    // One dispatcher serves the whole table, so the cases after a failing handler also show that
    // it still answers.
    for (const Case& c : cases) {
        EXPECT_EQ(Call(rpc, c.request), c.reply) << c.request;
    }
}

// These requests are valid JSON but name no method as a string. They raise out of the dispatch and
// Call rethrows, whereas an unknown method or a failing handler produces an error reply. A null
// request is reported like an empty object, as a missing key.
TEST_F(DispatchTest, UnreadableRequestsRaiseAndTheNextIsAnswered)
{
    struct Case {
        const char* request;
        // Only the start of the exception text, so the 305 cases give just the library's error
        // number.
        const char* error;
    };
    const Case cases[] = {
        {R"([{"method":"echo"}])", "[json.exception.type_error.305]"},
        {R"("echo")", "[json.exception.type_error.305]"},
        {"3", "[json.exception.type_error.305]"},
        {"true", "[json.exception.type_error.305]"},
        {"null", "[json.exception.out_of_range.403] key 'method' not found"},
        {"{}", "[json.exception.out_of_range.403] key 'method' not found"},
        {R"({"id":1})", "[json.exception.out_of_range.403] key 'method' not found"},
        {R"({"id":1,"method":5})", "[json.exception.type_error.302] type must be string, but is number"},
        {R"({"id":1,"method":null})", "[json.exception.type_error.302] type must be string, but is null"},
        {R"({"id":1,"method":["echo"]})", "[json.exception.type_error.302] type must be string, but is array"},
    };
    for (const Case& c : cases) {
        try {
            const std::string reply = Call(rpc, c.request);
            ADD_FAILURE() << c.request << " answered " << reply;
        } catch (const std::exception& e) {
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means the text begins with the expected error.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.request << ": " << e.what();
        }
        EXPECT_EQ(Call(rpc, R"({"id":9,"method":"echo","params":9})"), R"({"id":9,"result":9})");
    }
}

// "b" is registered between the two "a" handlers, so the test would notice if the second "a"
// disturbed its neighbour.
TEST_F(DispatchTest, RegistrationReplacesTheHandlerOfThatNameOnly)
{
    rpc.AddMethod("a", [](json) { return Tagged("first a"); });
    rpc.AddMethod("b", [](json) { return Tagged("b"); });
    rpc.AddMethod("a", [](json) { return Tagged("second a"); });
    EXPECT_EQ(Call(rpc, R"({"id":1,"method":"a"})"), R"({"id":1,"result":"second a"})");
    EXPECT_EQ(Call(rpc, R"({"id":1,"method":"b"})"), R"({"id":1,"result":"b"})");
}

TEST_F(DispatchTest, AFailedCallLeavesNothingBehind)
{
    EXPECT_EQ(Call(rpc, R"({"id":1,"method":"fail"})"), R"({"error":{"code":-32603,"message":"boom"},"id":1})");
    EXPECT_EQ(Call(rpc, R"({"id":2,"method":"echo","params":2})"), R"({"id":2,"result":2})");
}

// The dispatcher dies in the inner block while its handler is still polling the gate. The
// handler's frame holds its own copies of the flag and the params, so the call can finish
// afterwards with the full reply.
TEST(DispatchLifetime, ADispatchInFlightOutlivesTheDispatcher)
{
    testing::EventLoopScope loop;
    testing::LogCapture log;
    auto open = std::make_shared<bool>(false);
    // Optional because the call needs the dispatcher to start, yet must be declared outside the
    // block to outlive it.
    std::optional<PendingCall> call;
    {
        RPC rpc;
        rpc.AddMethod("slow", [open](json p) { return Gated(open, std::move(p)); });
        call.emplace(rpc, R"({"id":3,"method":"slow","params":{"k":1}})");
        Idle();
        // The call has to be unfinished here, otherwise the dispatcher would not be destroyed with
        // a dispatch in flight.
        EXPECT_FALSE(call->done());
    }
    EXPECT_EQ(log.Count(spdlog::level::info, "RPC: Shutting down"), 1);
    *open = true;
    ASSERT_TRUE(Eventually([&] { return call->done(); }));
    EXPECT_FALSE(call->outcome->error);
    EXPECT_EQ(call->outcome->reply, R"({"id":3,"result":{"k":1}})");
}

} // namespace
} // namespace kz
