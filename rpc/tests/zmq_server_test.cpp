// The server transport against clients in the test's own thread: the test thread is the UI thread and
// pumps the UI context while it waits for replies.

#include "kz/zmq_server.h"

#include "kz/async.h"
#include "kz/async_condition.h"
#include "kz/event_loop.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

namespace kz {
namespace {

using nlohmann::json;
using Frames = std::vector<std::string>;
using kz::testing::Eventually;
using kz::testing::LogCapture;

// Nested(2) gives "[[]]". Used as a request's id it sits inside the request object, which adds one
// level of its own.
std::string Nested(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// A method that parks until the test opens the gate, recording its start and end.
struct Gate {
    AsyncCondition condition;
    bool open = false;
    bool started = false;
    // Set only when the method runs past its wait. Together with frame_gone it tells a completed
    // call (both true) from a cancelled one (only frame_gone true).
    bool finished = false;
    bool frame_gone = false;
    std::vector<std::string> events;
};

// The destructor runs however the coroutine frame ends, by returning, by an exception or by being
// destroyed while suspended, so it also records a cancelled call.
struct FrameGuard {
    Gate* gate;
    ~FrameGuard() { gate->frame_gone = true; }
};

// Keeps a bare pointer to the gate, so the gate must outlive the call; the fixture ensures this by
// destroying the server first.
asio::awaitable<json> AsyncGate(Gate* gate, json params)
{
    FrameGuard guard{gate};
    gate->started = true;
    gate->events.push_back("gate begin");
    auto open = [gate] { return gate->open; };
    co_await gate->condition.AsyncWait(open);
    gate->events.push_back("gate end");
    gate->finished = true;
    co_return params;
}

// Records its call in the same list as the gate's events, which lets a test check the order in
// which two requests were served.
asio::awaitable<json> AsyncEcho(std::vector<std::string>* events, json params)
{
    events->push_back("echo");
    co_return params;
}

// The thread is checked when the body runs, not when the handler is called, so the reply tells
// where the dispatch really executes.
asio::awaitable<json> AsyncOnUiThread(json)
{
    co_return json(EventLoop::IsUiThread());
}

// A JSON value may hold these bytes, but dumping it throws because they are not UTF-8. The failure
// therefore comes after the handler has succeeded, when the reply is turned into text.
asio::awaitable<json> AsyncBadText(json)
{
    co_return json(std::string("\xff\xfe"));
}

// The server is the last member and is also reset in TearDown, so it is gone before the gate its
// methods point to, the log and the loop. Sockets are locals of the tests and close before
// client_ctx, whose destructor would otherwise wait for them.
class ZmqServerTest : public ::testing::Test {
protected:
    testing::EventLoopScope loop;
    LogCapture log;
    Gate gate;
    // In the test's temporary root, which goes with the process.
    std::string endpoint = "ipc://" + (testing::DevRoot().parent_path() / "server.sock").string();
    zmq::context_t client_ctx;
    std::unique_ptr<ZmqServer> server;

    void TearDown() override { server.reset(); }

    void Start(const std::string& where)
    {
        server = std::make_unique<ZmqServer>(where);
        Gate* g = &gate;
        server->rpc.AddMethod("test.echo", [g](json p) { return AsyncEcho(&g->events, std::move(p)); });
        server->rpc.AddMethod("test.gate", [g](json p) { return AsyncGate(g, std::move(p)); });
        server->rpc.AddMethod("test.thread", AsyncOnUiThread);
        server->rpc.AddMethod("test.bad_text", AsyncBadText);
    }
    void Start() { Start(endpoint); }

    // Wants exactly one line in the log of the whole test, so it suits only the first server a
    // test starts.
    bool Started() const { return log.CountContaining("ZMQ Server started on ") == 1; }

    // A client may connect before the server has bound: ZeroMQ keeps retrying and queues what is
    // sent meanwhile, so tests need not wait for the start. Zero linger lets a socket close
    // without waiting for undelivered messages.
    zmq::socket_t Connect(zmq::socket_type type)
    {
        zmq::socket_t s(client_ctx, type);
        s.set(zmq::sockopt::linger, 0);
        s.connect(endpoint);
        return s;
    }

    // Every frame but the last carries sndmore, which makes them one message. A failed ASSERT
    // leaves only this function, not the calling test.
    static void Send(zmq::socket_t& s, const Frames& frames)
    {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            ASSERT_TRUE(s.send(zmq::buffer(frames[i]), flags));
        }
    }

    // One whole message, pumping the UI context meanwhile; empty when none came within the bound.
    static std::optional<Frames> Receive(zmq::socket_t& s)
    {
        Frames frames;
        zmq::message_t m;
        // Polls without blocking, because the methods run on this same thread: a blocking receive
        // would stop the loop and the awaited reply could never be produced.
        const bool came = Eventually([&] { return s.recv(m, zmq::recv_flags::dontwait).has_value(); });
        if (!came) {
            return std::nullopt;
        }
        frames.push_back(m.to_string());
        // ZeroMQ delivers a multipart message whole, so once the first frame is here the others
        // can be read with a blocking receive.
        while (m.more()) {
            EXPECT_TRUE(s.recv(m, zmq::recv_flags::none));
            frames.push_back(m.to_string());
        }
        return frames;
    }

    // Sends a well-formed request with this id over a DEALER and returns the reply's id text.
    static std::string AnswerIdAfter(zmq::socket_t& dealer, int id)
    {
        // The doubled braces are fmt escapes: id 5 gives {"id":5,"method":"test.echo"}.
        Send(dealer, {"", "h2", "h3", fmt::format(R"({{"id":{},"method":"test.echo"}})", id)});
        const auto reply = Receive(dealer);
        // A reply has the delimiter, the two header frames and the JSON, four in all. An unwanted
        // reply to an earlier message would be received here first and show up as a wrong id.
        if (!reply || reply->size() != 4) {
            return "no reply";
        }
        return json::parse(reply->at(3)).at("id").dump();
    }
};

// A REQ socket adds the empty delimiter when sending and strips it when receiving, so the client
// handles three frames where a DEALER handles four.
TEST_F(ZmqServerTest, ReqRoundTripsCarryTheHeadersAndTheCompactSortedReply)
{
    struct Case {
        std::string request;
        std::string reply;
    };
    // Begins with an escaped quote, so a depth check that took it for the end of the string would
    // count the brackets that follow.
    const std::string brackets = R"(\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)";
    // One less than the limit because the request object is a level too: with the limit of 64, 63
    // arrays plus the object are just accepted. The refusal test below uses the full limit, which
    // makes 65.
    const std::string deep_id = Nested(ZmqServer::kMaxJsonDepth - 1);
    const std::vector<Case> cases{
        {R"({"id":1,"method":"test.echo","params":{"s":"µm ✓","n":[1,2.5]}})",
         R"({"id":1,"result":{"n":[1,2.5],"s":"µm ✓"}})"},
        {R"({"id":"a","method":"test.thread"})", R"({"id":"a","result":true})"},
        {" \n{\"method\":\"test.thread\"}\t ", R"({"id":null,"result":true})"},
        {R"({"id":7,"method":"no.such"})", R"({"error":{"code":-32601,"message":"method not found"},"id":7})"},
        // Brackets inside strings are no nesting; the deepest accepted nesting is answered.
        {R"({"id":")" + brackets + R"(","method":"test.echo"})", R"({"id":")" + brackets + R"(","result":null})"},
        {R"({"id":)" + deep_id + R"(,"method":"test.echo"})", R"({"id":)" + deep_id + R"(,"result":null})"},
    };
    Start();
    auto req = Connect(zmq::socket_type::req);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Send(req, {"A", "B", c.request});
        const auto reply = Receive(req);
        // A REQ socket may not send again before it has received, so a missing reply has to end
        // the test.
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (Frames{"A", "B", c.reply}));
        // Counting exactly one line works because no two cases have the same reply.
        EXPECT_EQ(log.Count(spdlog::level::info, "Response: " + c.reply), 1);
    }
    EXPECT_EQ(log.Count(spdlog::level::info, "ZMQ Server started on " + endpoint), 1);
    EXPECT_EQ(log.CountContaining("Error processing message"), 0);
}

// The first frame is replaced by an empty one in the reply, while the two header frames come back
// byte for byte, be they empty or binary.
TEST_F(ZmqServerTest, DealerGetsAnEmptyDelimiterWhateverItSent)
{
    Start();
    auto dealer = Connect(zmq::socket_type::dealer);
    Send(dealer, {"not empty", "", "\x01\x02", R"({"id":[3],"method":"test.echo","params":"x"})"});
    const auto reply = Receive(dealer);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Frames{"", "", "\x01\x02", R"({"id":[3],"result":"x"})"}));
}

// Each bad message is followed by a good one on the same socket. Messages are served in order, so
// when the good one is answered the bad one has been dealt with and the log counts can be compared
// with those taken before.
TEST_F(ZmqServerTest, UnreadableMessagesGetNoReplyAndTheNextIsAnswered)
{
    struct Case {
        std::string name;
        Frames frames;   // as the DEALER sends them: the server sees one frame more
        std::string log; // the start of the error line, or empty for none
    };
    const std::string request = R"({"id":0,"method":"test.echo"})";
    Frames many(100, "x");
    // The last frame is a valid request, so only the number of frames is wrong.
    many.back() = request;
    // A good message is five frames at the server: the peer's identity plus the four sent. The
    // first two cases, with three and five sent, arrive as four and six. The "too large" case
    // exceeds kMaxMessageBytes through the JSON around its id and still leaves the peer connected,
    // unlike a frame beyond kMaxFrameBytes.
    const std::vector<Case> cases{
        {"four frames", {"", "h2", request}, ""},
        {"six frames", {"", "h2", "h3", request, request}, ""},
        {"a hundred frames", many, ""},
        {"lone brace", {"", "h2", "h3", "{"}, "Error processing message: [json.exception.parse_error.101]"},
        {"empty request", {"", "h2", "h3", ""}, "Error processing message: [json.exception.parse_error.101]"},
        {"trailing text", {"", "h2", "h3", request + " x"}, "Error processing message: [json.exception.parse_error.101]"},
        {"comment", {"", "h2", "h3", "/* c */" + request}, "Error processing message: [json.exception.parse_error.101]"},
        {"array", {"", "h2", "h3", "[1,2]"}, "Error processing message: [json.exception.type_error."},
        {"numeric method", {"", "h2", "h3", R"({"id":1,"method":5})"}, "Error processing message: [json.exception.type_error.302]"},
        {"no method", {"", "h2", "h3", R"({"id":1})"}, "Error processing message: [json.exception.out_of_range.403]"},
        {"reply not UTF-8", {"", "h2", "h3", R"({"id":1,"method":"test.bad_text"})"},
         "Error processing message: [json.exception.type_error.316]"},
        {"one level too deep", {"", "h2", "h3", R"({"id":)" + Nested(ZmqServer::kMaxJsonDepth) + R"(,"method":"test.echo"})"},
         "Error processing message: JSON nested deeper than 64 levels"},
        {"deeply nested id", {"", "h2", "h3", R"({"id":)" + Nested(100000) + R"(,"method":"test.echo"})"},
         "Error processing message: JSON nested deeper than 64 levels"},
        {"too large", {"", "h2", "h3", R"({"id":")" + std::string(ZmqServer::kMaxMessageBytes, 'x') + R"(","method":"test.echo"})"},
         "Error processing message: message of "},
    };
    Start();
    auto dealer = Connect(zmq::socket_type::dealer);
    int id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int errors = log.CountContaining("Error processing message: ");
        const int replies = log.CountContaining("Response: ");
        // Several cases expect the same error text, parse_error.101 for instance, so the test
        // looks for one more match than before instead of a total of one.
        const int matching = c.log.empty() ? 0 : log.CountContaining(c.log);
        Send(dealer, c.frames);
        ++id;
        EXPECT_EQ(AnswerIdAfter(dealer, id), std::to_string(id));
        // The single new response belongs to the good request; none was logged for the bad one.
        EXPECT_EQ(log.CountContaining("Response: "), replies + 1);
        if (c.log.empty()) {
            EXPECT_EQ(log.CountContaining("Error processing message: "), errors);
        } else {
            EXPECT_EQ(log.CountContaining("Error processing message: "), errors + 1);
            EXPECT_EQ(log.CountContaining(c.log), matching + 1);
        }
    }
    // The dispatcher raised for the unreadable ones: the error lines are at error level.
    for (const auto& line : log.lines()) {
        if (line.text.starts_with("Error processing message: ")) {
            EXPECT_EQ(line.level, spdlog::level::err) << line.text;
        }
    }
}

// One byte over kMaxFrameBytes is enough. A second client is answered afterwards, and its reply is
// the only one logged.
TEST_F(ZmqServerTest, FrameBeyondTheLibraryLimitDropsThatPeerOnly)
{
    Start();
    auto big = Connect(zmq::socket_type::dealer);
    Send(big, {"", "h2", "h3", std::string(static_cast<std::size_t>(ZmqServer::kMaxFrameBytes) + 1, ' ')});
    auto other = Connect(zmq::socket_type::dealer);
    EXPECT_EQ(AnswerIdAfter(other, 5), "5");
    EXPECT_EQ(log.CountContaining("Response: "), 1);
}

TEST_F(ZmqServerTest, LoggedRepliesAreCutAtACharacterBoundary)
{
    Start();
    auto dealer = Connect(zmq::socket_type::dealer);
    // Each µ is two bytes in UTF-8, so the id text is 10001 bytes and the whole reply 10024. The
    // log line must then end in "... (10024 bytes)".
    const std::string id = R"(")" + std::string(1, 'a') + [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) {
            s += "µ";
        }
        return s;
    }() + R"(")";
    Send(dealer, {"", "h2", "h3", R"({"id":)" + id + R"(,"method":"test.echo"})"});
    const auto reply = Receive(dealer);
    ASSERT_TRUE(reply);
    // Only the log line is shortened; the client still gets the complete reply.
    EXPECT_EQ(reply->at(3), R"({"id":)" + id + R"(,"result":null})");

    std::optional<std::string> logged;
    for (const auto& line : log.lines()) {
        if (line.text.starts_with("Response: ")) {
            logged = line.text;
        }
    }
    ASSERT_TRUE(logged);
    // The extra 64 bytes leave room for the "Response: " prefix and the size note at the end, 27
    // bytes together here.
    EXPECT_LE(logged->size(), ZmqServer::kMaxLoggedBytes + 64);
    EXPECT_TRUE(logged->ends_with(fmt::format("... ({} bytes)", reply->at(3).size()))) << *logged;
    EXPECT_NO_THROW((void)json(*logged).dump()); // still valid UTF-8
}

TEST_F(ZmqServerTest, SecondRequestWaitsForTheSlowOne)
{
    Start();
    auto slow = Connect(zmq::socket_type::dealer);
    auto fast = Connect(zmq::socket_type::req);
    Send(slow, {"", "h2", "h3", R"({"id":"slow","method":"test.gate"})"});
    // The two clients use separate connections, so their order of arrival is certain only once the
    // slow method has started.
    ASSERT_TRUE(Eventually([&] { return gate.started; }));
    Send(fast, {"h2", "h3", R"({"id":"fast","method":"test.echo"})"});
    // Give the fast request every chance to overtake if it could.
    testing::Idle(std::chrono::milliseconds(200));
    // No "echo" yet: the second request has not even begun while the first is parked.
    EXPECT_EQ(gate.events, (std::vector<std::string>{"gate begin"}));

    gate.condition.Notify([&] { gate.open = true; });
    const auto first = Receive(slow);
    const auto second = Receive(fast);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->at(3), R"({"id":"slow","result":null})");
    // The JSON is at index 2 here and at 3 above because the REQ socket has stripped the
    // delimiter.
    EXPECT_EQ(second->at(2), R"({"id":"fast","result":null})");
    EXPECT_EQ(gate.events, (std::vector<std::string>{"gate begin", "gate end", "echo"}));
}

// The client closes while its method is parked, so the reply has nowhere to go. It is still logged
// as a response and counts as no error. The other client's answer comes later in the order of
// service, so the log can be checked once it has arrived.
TEST_F(ZmqServerTest, PeerGoneBeforeItsReplyLeavesTheOthersServed)
{
    Start();
    {
        auto gone = Connect(zmq::socket_type::dealer);
        Send(gone, {"", "h2", "h3", R"({"id":"gone","method":"test.gate"})"});
        ASSERT_TRUE(Eventually([&] { return gate.started; }));
    }
    gate.condition.Notify([&] { gate.open = true; });
    auto other = Connect(zmq::socket_type::dealer);
    EXPECT_EQ(AnswerIdAfter(other, 2), "2");
    EXPECT_EQ(log.Count(spdlog::level::info, R"(Response: {"id":"gone","result":null})"), 1);
    EXPECT_EQ(log.CountContaining("Error processing message"), 0);
}

TEST_F(ZmqServerTest, DestroyingStopsServingInOrder)
{
    // The pass that waits must come first: Started() counts over the whole test and would not hold
    // after a second start.
    for (const bool wait_for_start : {true, false}) {
        SCOPED_TRACE(wait_for_start);
        // A fresh capture for each pass, so the lines of the first server are not counted for the
        // second.
        LogCapture lines;
        Start();
        if (wait_for_start) {
            ASSERT_TRUE(Eventually([&] { return Started(); }));
        }
        server.reset();
        const auto all = lines.lines();
        std::vector<std::string> texts;
        for (const auto& l : all) {
            if (l.text.starts_with("ZMQ Server") || l.text.starts_with("RPC: Shutting down")) {
                texts.push_back(l.text);
            }
        }
        // Destroyed before the server thread got to bind, it may never have served: then nothing but the
        // dispatcher's line, and no error.
        if (wait_for_start || texts.size() == 3) {
            // The order matters: the transport reports that it has stopped before the dispatcher
            // shuts down.
            EXPECT_EQ(texts, (std::vector<std::string>{"ZMQ Server started on " + endpoint, "ZMQ Server stopped",
                                                       "RPC: Shutting down"}));
        } else {
            EXPECT_EQ(texts, (std::vector<std::string>{"RPC: Shutting down"}));
        }
    }
}

// The request is parked in the gate, which nobody opens, so destroying the server can return only
// if it cancels the method.
TEST_F(ZmqServerTest, DestroyingWhileAMethodRunsCancelsItAndSendsNothing)
{
    Start();
    auto dealer = Connect(zmq::socket_type::dealer);
    Send(dealer, {"", "h2", "h3", R"({"id":1,"method":"test.gate"})"});
    ASSERT_TRUE(Eventually([&] { return gate.started; }));

    server.reset(); // returns: the method was cancelled while the UI thread waited

    // The frame is gone without the method having passed its wait, so it was cancelled and not
    // completed.
    EXPECT_TRUE(gate.frame_gone);
    EXPECT_FALSE(gate.finished);
    EXPECT_EQ(log.Count(spdlog::level::info, "ZMQ Server stopped"), 1);
    EXPECT_EQ(log.CountContaining("Response: "), 0);
    EXPECT_EQ(log.CountContaining("Error processing message"), 0);
}

// The bind error does not come out of the constructor: Start returns normally and the failure is
// seen only in the log, which is why the test waits for the line.
TEST_F(ZmqServerTest, BindFailureIsLoggedAndNothingIsServed)
{
    zmq::socket_t holder(client_ctx, zmq::socket_type::router);
    holder.set(zmq::sockopt::linger, 0);
    // The wildcard lets the system pick a free port, and last_endpoint then gives the address with
    // the real number, which is certain to be taken while holder lives.
    holder.bind("tcp://127.0.0.1:*");
    const std::string taken = holder.get(zmq::sockopt::last_endpoint);

    Start(taken);
    const std::string line = fmt::format("ZMQ Server: bind {} failed: Address already in use", taken);
    ASSERT_TRUE(Eventually([&] { return log.Count(spdlog::level::err, line) == 1; }));
    server.reset();
    EXPECT_EQ(log.CountContaining("ZMQ Server started"), 0);
    // A server that never started reports no stop either when it is destroyed.
    EXPECT_EQ(log.CountContaining("ZMQ Server stopped"), 0);
}

} // namespace
} // namespace kz
