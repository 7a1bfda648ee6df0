// The bus client against the simulated instrument on a pseudo-terminal.
#include "kz/avalon.h"
#include "kz/async.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/instrument_sim.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace kz {
namespace {

using namespace std::chrono_literals;
using kz::testing::CodeOf;
using kz::testing::Eventually;
using kz::testing::LogCapture;
using kz::testing::TextOf;
using Words = std::vector<uint32_t>;

// Generous bound for anything that must end "at once" on a loaded machine.
constexpr auto kPrompt = 10s;

// Expected in these tests whenever a transaction meets a link without a usable port: after a
// failed open, after Close and after an unplug.
const std::error_code kNotConnected = std::make_error_code(std::errc::not_connected);

// Runs the task; cancels it and fails when it has not ended within the bound.
asio::awaitable<void> Within(std::chrono::nanoseconds bound, asio::awaitable<void> task)
{
    auto executor = co_await asio::this_coro::executor;
    // Two levels of "nothing" matter here: an empty optional means the task is still running, a
    // held null pointer means it ended without an error.
    std::optional<std::exception_ptr> result;
    asio::cancellation_signal cancel;
    // The handler writes into this coroutine's frame and the slot belongs to the local signal, so
    // this coroutine must not finish before the task does.
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(cancel.slot(), [&result](std::exception_ptr e) { result = e; }));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!result && std::chrono::steady_clock::now() < deadline) {
        co_await AsyncSleep(1ms);
    }
    const bool late = !result;
    if (late) {
        cancel.emit(asio::cancellation_type::all);
    }
    // Has no time limit, even after a cancellation: leaving earlier would destroy result while the
    // handler can still write to it. A task that ignores cancellation therefore hangs the test
    // here.
    while (!result) {
        co_await AsyncSleep(1ms);
    }
    // Being late takes precedence over whatever the cancelled task ended with, so an abort caused
    // by the bound is not mistaken for the task's own error.
    if (late) {
        throw std::runtime_error("did not end in time");
    }
    if (*result) {
        std::rethrow_exception(*result);
    }
}

asio::awaitable<void> Read(std::shared_ptr<Avalon> link, uint32_t address, uint64_t count, Words* out)
{
    *out = co_await link->AsyncRead(address, count);
}

asio::awaitable<void> Write(std::shared_ptr<Avalon> link, uint32_t address, Words words)
{
    // The coroutine owns its copy of the words, so a caller may pass a temporary list.
    co_await link->AsyncWrite(address, std::move(words));
}

asio::awaitable<void> Ping(std::shared_ptr<Avalon> link)
{
    co_await link->AsyncPing();
}

// Writes the words and reads them back.
asio::awaitable<void> RoundTrip(std::shared_ptr<Avalon> link, uint32_t address, Words words)
{
    // Not moved from, unlike in Write, because the words are compared with the reply afterwards.
    co_await link->AsyncWrite(address, words);
    const Words back = co_await link->AsyncRead(address, words.size());
    if (back != words) {
        throw std::runtime_error("read back other words than written");
    }
}

asio::awaitable<void> WaitForRequests(const InstrumentSim* sim, uint64_t count)
{
    // Polls without a limit of its own; a count that is never reached ends only through the bound
    // of the Run around it.
    while (sim->Requests() < count) {
        co_await AsyncSleep(1ms);
    }
}

// Words whose bytes are all special bytes of the framing (the worst case for escaping).
Words SpecialWords(std::size_t count)
{
    Words words;
    for (std::size_t i = 0; i < count; ++i) {
        words.push_back(0x7A7B7C7Du + static_cast<uint32_t>(i % 4) * 0x01010101u - (i % 4 == 3 ? 0x04040404u : 0));
    }
    return words;
}

class AvalonTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The link goes first, so that whatever it does while closing is over before the
        // violations are counted.
        link.reset();
        EXPECT_EQ(sim->Violations(), 0u);
    }

    // A timeout_ms of -1 sets no limit on the wait for a reply. The ASSERT lines leave only this
    // helper when they fail; the calling test goes on.
    void OpenLink(int timeout_ms = -1)
    {
        link = std::make_shared<Avalon>();
        const std::exception_ptr error = link->Open(sim->PortName(), 115200, timeout_ms);
        ASSERT_FALSE(error) << TextOf(error);
        ASSERT_TRUE(link->IsOpen());
    }
    // Blocks the test thread until the task has ended. The result is null on success, so
    // EXPECT_FALSE(Run(...)) reads as "the task succeeded".
    std::exception_ptr Run(asio::awaitable<void> task) { return EventLoop::Run(Within(kPrompt, std::move(task))); }

    // Members are destroyed in reverse order: the link before the simulator it talks to, and both
    // before the event loop they may still need.
    kz::testing::EventLoopScope loop;
    std::unique_ptr<InstrumentSim> sim = std::make_unique<InstrumentSim>();
    std::shared_ptr<Avalon> link;
};

TEST_F(AvalonTest, OpenFailuresLeaveTheLinkClosed)
{
    struct Case {
        std::string port;
        int baud;
        const char* context;
        bool hint;
    };
    // The first two rows fail to open a port at all. The third opens the simulator's port and
    // fails on the baud rate, so the port must be given back afterwards.
    const Case cases[] = {
        {"/dev/kz-no-such-port", 115200, "open", false},
        {"COM1", 115200, "open", true},
        {sim->PortName(), 12345, "set_option", false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto failed = std::make_shared<Avalon>();
        const std::exception_ptr error = failed->Open(c.port, c.baud, -1);
        ASSERT_TRUE(error) << c.port;
        // rfind with position 0 is a prefix test: the error text must begin with the step that
        // failed.
        EXPECT_EQ(TextOf(error).rfind(c.context, 0), 0u) << TextOf(error);
        EXPECT_FALSE(failed->IsOpen());
        EXPECT_EQ(log.CountContaining("\"/device/avalon/port\""), c.hint ? 1 : 0) << c.port;
        // Without a channel a transaction fails before it touches the line.
        EXPECT_EQ(CodeOf(Run(Ping(failed))), kNotConnected);
    }
    // Neither the failed opens nor the pings on closed links may send anything.
    EXPECT_EQ(sim->BytesReceived(), 0u);

    // The port now opens (set_option's failure closed it again).
    OpenLink();
    EXPECT_FALSE(Run(Ping(link)));
}

TEST_F(AvalonTest, OpenIsExclusiveAndCloseIsFinal)
{
    OpenLink();
    // Open on an open link does nothing and sends nothing.
    EXPECT_FALSE(link->Open(sim->PortName(), 115200, -1));
    // A second link object on the same port stands in for another user of the device while the
    // first still holds it.
    auto second = std::make_shared<Avalon>();
    const std::exception_ptr busy = second->Open(sim->PortName(), 115200, -1);
    // Compared with == because std::errc is matched as an error condition, whatever category the
    // code itself has.
    EXPECT_TRUE(CodeOf(busy) == std::errc::device_or_resource_busy) << TextOf(busy);
    EXPECT_FALSE(second->IsOpen());
    EXPECT_EQ(sim->BytesReceived(), 0u);

    link->Close();
    EXPECT_FALSE(link->IsOpen());
    // A repeated Close must be harmless.
    link->Close();
    EXPECT_EQ(CodeOf(Run(Ping(link))), kNotConnected);
    // A returned error is the wanted outcome here: reopening needs a new Avalon object.
    EXPECT_TRUE(link->Open(sim->PortName(), 115200, -1)) << "a closed link stays closed";

    // The port is free again for another link.
    EXPECT_FALSE(second->Open(sim->PortName(), 115200, -1));
    EXPECT_FALSE(Run(Ping(second)));
}

TEST_F(AvalonTest, ReadsWritesAndPings)
{
    OpenLink(5000);
    EXPECT_FALSE(Run(Ping(link)));
    EXPECT_FALSE(Run(RoundTrip(link, 0x100, {1, 0x7B, 0xFFFFFFFF})));
    // Words of a plain write go to addresses 4 apart, so the second of the three lands at 0x104.
    EXPECT_EQ(sim->Registers().Read(0x104), 0x7Bu);

    // FIFO: every word goes to (and comes from) the one register.
    Words fifo;
    // Takes the link and the output as parameters, which the coroutine frame keeps; captures would
    // live in the lambda object instead.
    auto fifo_ops = [](std::shared_ptr<Avalon> link, Words* out) -> asio::awaitable<void> {
        Words words{5, 6, 7};
        co_await link->AsyncWriteFifo(0x120, std::move(words));
        *out = co_await link->AsyncReadFifo(0x120, 2);
    };
    EXPECT_FALSE(Run(fifo_ops(link, &fifo)));
    // 5, 6 and 7 all went to 0x120, so the register ends at 7 and both reads return it. The next
    // register, 0x124, stays 0.
    EXPECT_EQ(fifo, (Words{7, 7}));
    EXPECT_EQ(sim->Registers().Read(0x124), 0u);

    // An empty write is sent (size 0) and acknowledged; an empty read needs no traffic.
    const uint64_t before = sim->Requests();
    EXPECT_FALSE(Run(Write(link, 0x300, {})));
    // Starts with one word in it, so that an empty result proves the read assigned its output.
    Words none{1};
    EXPECT_FALSE(Run(Read(link, 0x300, 0, &none)));
    EXPECT_TRUE(none.empty());
    // One more request for the write and none for the read.
    EXPECT_EQ(sim->Requests(), before + 1);
    const auto log = sim->Transactions();
    EXPECT_EQ(log.back().code, 0x04);
    EXPECT_TRUE(log.back().words.empty());
}

TEST_F(AvalonTest, TransfersUpTo1024Words)
{
    OpenLink(5000);
    EXPECT_FALSE(Run(RoundTrip(link, 0x1000, SpecialWords(1024))));
    // Word 1023 lies at 0x1000 + 4092 = 0x1FFC, the far end of the largest transfer.
    EXPECT_EQ(sim->Registers().Read(0x1000 + 4 * 1023), SpecialWords(1024).back());

    // 1025 words fail at once: no ticket, no traffic; the next transaction runs normally.
    const uint64_t bytes = sim->BytesReceived();
    Words out;
    EXPECT_EQ(CodeOf(Run(Read(link, 0, 1025, &out))), make_error_code(Errc::invalid_argument));
    EXPECT_EQ(CodeOf(Run(Write(link, 0, Words(1025, 1)))), make_error_code(Errc::invalid_argument));
    // The size check comes before any sending: the byte count is the same as before the two calls.
    EXPECT_EQ(sim->BytesReceived(), bytes);
    EXPECT_FALSE(Run(Ping(link)));
}

asio::awaitable<void> ConcurrentWrites(std::shared_ptr<Avalon> link, int count, std::vector<std::error_code>* errors)
{
    auto executor = co_await asio::this_coro::executor;
    // Filled with a code no write is expected to give, so a slot without a result would show up as
    // an error.
    errors->assign(count, make_error_code(Errc::unreachable));
    int pending = count;
    for (int i = 0; i < count; ++i) {
        // The address tells the writes apart: write i goes to 0x400 + 4 * i, which lets the test
        // read the order back from the simulator's log.
        asio::co_spawn(executor, Write(link, 0x400 + 4 * i, {static_cast<uint32_t>(i)}),
                       [errors, i, &pending](std::exception_ptr e) {
                           (*errors)[i] = CodeOf(e);
                           --pending;
                       });
    }
    // Waiting for all of them keeps pending alive for the handlers, which hold it by reference.
    while (pending > 0) {
        co_await AsyncSleep(1ms);
    }
}

TEST_F(AvalonTest, TransactionsRunOneAtATimeInStartOrder)
{
    // The 5 s limit leaves ample room for the 100 ms delay of the first reply.
    OpenLink(5000);
    // The first reply is held back, so the others queue up behind it.
    sim->InjectFault(SimFault::late_reply, 1, 100ms);
    std::vector<std::error_code> errors;
    EXPECT_FALSE(Run(ConcurrentWrites(link, 16, &errors)));
    for (const auto& e : errors) {
        EXPECT_FALSE(e) << e.message();
    }
    const auto log = sim->Transactions();
    ASSERT_EQ(log.size(), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(log[i].address, 0x400 + 4 * i);
    }
    EXPECT_EQ(sim->Overlapping(), 0u);
}

struct FaultCase {
    const char* name;
    SimFault fault;
    std::chrono::milliseconds delay;
    std::string op; // "read2", "write" or "ping"
    std::error_code expected;
};

TEST_F(AvalonTest, EachFaultGivesItsErrorAndTheBusRecovers)
{
    const std::error_code ok;
    const std::error_code timeout = make_error_code(Errc::timeout);
    const std::error_code invalid = make_error_code(Errc::invalid_response);
    // The link's limit below is 200 ms, so a reply held back for 300 ms counts as a time-out. In
    // the rows that expect ok, the noise around the reply must be skipped without an error.
    const FaultCase cases[] = {
        {"dropped reply", SimFault::drop_reply, 0ms, "read2", timeout},
        {"late reply", SimFault::late_reply, 300ms, "write", timeout},
        {"short read reply", SimFault::short_reply, 0ms, "read2", invalid},
        {"fifo ack for a write", SimFault::wrong_ack, 0ms, "write", invalid},
        {"wrong ping ack", SimFault::wrong_ack, 0ms, "ping", invalid},
        {"garbage before the reply", SimFault::garbage, 0ms, "read2", ok},
        {"channel-1 packet before the reply", SimFault::channel_noise, 0ms, "write", ok},
        {"reply between channel-1 packets", SimFault::coalesced, 0ms, "read2", ok},
        {"reply one byte at a time", SimFault::byte_by_byte, 0ms, "read2", ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh simulator for each row gives it its own fault, registers and counters; the
        // violations are checked per row for the same reason.
        sim = std::make_unique<InstrumentSim>();
        // Both values contain a byte that the framing must escape, so the replies exercise the
        // decoder's escape handling as well.
        sim->Registers().Write(0x10, 0x7A000001);
        sim->Registers().Write(0x14, 0x0000007D);
        OpenLink(200);
        sim->InjectFault(c.fault, 1, c.delay);
        Words words;
        std::exception_ptr error;
        if (c.op == "read2") {
            error = Run(Read(link, 0x10, 2, &words));
        } else if (c.op == "write") {
            error = Run(Write(link, 0x20, {0x84}));
        } else {
            error = Run(Ping(link));
        }
        if (c.expected) {
            EXPECT_EQ(CodeOf(error), c.expected) << TextOf(error);
        } else {
            EXPECT_FALSE(error) << TextOf(error);
        }
        if (!error && c.op == "read2") {
            EXPECT_EQ(words, (Words{0x7A000001, 0x7D}));
        }
        // The link stays open and the next transactions read their own replies.
        EXPECT_TRUE(link->IsOpen());
        // A reply left over from the faulty transaction would be read as the answer to one of
        // these.
        EXPECT_FALSE(Run(RoundTrip(link, 0x30, {0x11, 0x7B7B})));
        EXPECT_FALSE(Run(Read(link, 0x10, 2, &words)));
        EXPECT_EQ(words, (Words{0x7A000001, 0x7D}));
        EXPECT_EQ(sim->Violations(), 0u);
        // Let go before the next row replaces the simulator under it.
        link.reset();
    }
}

TEST_F(AvalonTest, VeryLateReplyIsNeverTakenForAnother)
{
    // The reply comes after the next transaction has given up too; both stale replies are dropped.
    sim->Registers().Write(0x40, 0x12345678);
    OpenLink(100);
    // Held for 350 ms against a limit of 100 ms, so the reply arrives long after its write has
    // given up.
    sim->InjectFault(SimFault::late_reply, 1, 350ms);
    EXPECT_EQ(CodeOf(Run(Write(link, 0x50, {0x84}))), make_error_code(Errc::timeout));
    Words words;
    LogCapture log;
    std::exception_ptr error;
    // Attempts may time out while the line is still recovering, but no other error is accepted,
    // and the first success must carry the right word.
    for (int attempt = 0; attempt < 5; ++attempt) {
        error = Run(Read(link, 0x40, 1, &words));
        if (!error) {
            break;
        }
        EXPECT_EQ(CodeOf(error), make_error_code(Errc::timeout));
    }
    ASSERT_FALSE(error) << TextOf(error);
    EXPECT_EQ(words, Words{0x12345678});
    EXPECT_GE(log.CountContaining("Avalon: line resynchronised"), 1);
}

TEST_F(AvalonTest, WithoutLimitASlowReplyStillCompletes)
{
    OpenLink(-1);
    // A 300 ms delay would fail under the 200 ms limit used above; without a limit the ping just
    // waits.
    sim->InjectFault(SimFault::late_reply, 1, 300ms);
    EXPECT_FALSE(Run(Ping(link)));
}

asio::awaitable<void> HangUpWhileWaiting(std::shared_ptr<Avalon> link, InstrumentSim* sim, std::error_code* code)
{
    auto executor = co_await asio::this_coro::executor;
    bool done = false;
    asio::co_spawn(executor, Ping(link), [&](std::exception_ptr e) {
        *code = CodeOf(e);
        done = true;
    });
    // Hanging up before the request has reached the simulator would not test a transaction that is
    // already waiting for its reply.
    co_await WaitForRequests(sim, 1);
    sim->HangUp();
    while (!done) {
        co_await AsyncSleep(1ms);
    }
}

TEST_F(AvalonTest, UnplugFailsPendingAndLaterTransactionsAtOnce)
{
    OpenLink(-1);
    // With the reply dropped and no limit set, only the hang-up can end the ping.
    sim->InjectFault(SimFault::drop_reply);
    LogCapture log;
    std::error_code pending;
    EXPECT_FALSE(Run(HangUpWhileWaiting(link, sim.get(), &pending)));
    EXPECT_EQ(pending, kNotConnected);
    EXPECT_FALSE(link->IsOpen());
    // One report for the loss of the line, not one per affected transaction.
    EXPECT_EQ(log.CountContaining("Avalon: receive failed"), 1);
    EXPECT_EQ(CodeOf(Run(Ping(link))), kNotConnected);
    link->Close();
}

TEST_F(AvalonTest, CloseWakesATransactionWaitingWithoutLimit)
{
    OpenLink(-1);
    sim->InjectFault(SimFault::drop_reply);
    std::optional<std::error_code> result;
    // Spawned directly instead of through Run, which would block this thread until the ping ends,
    // while the Close that ends it has to come from here.
    asio::co_spawn(EventLoop::GetExecutor(), Ping(link), [&](std::exception_ptr e) { result = CodeOf(e); });
    ASSERT_TRUE(Eventually([&] { return sim->Requests() == 1; }));
    link->Close();
    ASSERT_TRUE(Eventually([&] { return result.has_value(); }));
    EXPECT_EQ(result, kNotConnected);
}

asio::awaitable<void> CancelQueued(std::shared_ptr<Avalon> link, std::vector<std::error_code>* codes)
{
    auto executor = co_await asio::this_coro::executor;
    codes->assign(3, make_error_code(Errc::unreachable));
    int pending = 3;
    // Must outlive the second ping, whose slot belongs to it; the loop at the end of this
    // coroutine sees to that.
    asio::cancellation_signal cancel_second;
    for (int i = 0; i < 3; ++i) {
        auto done = [codes, i, &pending](std::exception_ptr e) {
            (*codes)[i] = CodeOf(e);
            --pending;
        };
        // Only the middle ping gets a cancellation slot, so the signal cannot reach the one in
        // progress or the one queued behind.
        if (i == 1) {
            asio::co_spawn(executor, Ping(link), asio::bind_cancellation_slot(cancel_second.slot(), done));
        } else {
            asio::co_spawn(executor, Ping(link), done);
        }
    }
    co_await AsyncSleep(50ms); // the first waits for its late reply, the others for their turn
    cancel_second.emit(asio::cancellation_type::all);
    while (pending > 0) {
        co_await AsyncSleep(1ms);
    }
}

TEST_F(AvalonTest, CancelledQueuedTransactionDoesNotBlockTheOnesBehind)
{
    OpenLink(-1);
    sim->InjectFault(SimFault::late_reply, 1, 200ms);
    std::vector<std::error_code> codes;
    EXPECT_FALSE(Run(CancelQueued(link, &codes)));
    EXPECT_FALSE(codes[0]) << codes[0].message();
    // Either code is accepted for the cancelled ping, as the cancellation may surface from the
    // task or from the operation it waits on.
    EXPECT_TRUE(codes[1] == make_error_code(Errc::terminal) || codes[1] == asio::error::operation_aborted)
        << codes[1].message();
    EXPECT_FALSE(codes[2]) << codes[2].message();
    // The first and third pings. The cancelled one was still in the queue and never reached the
    // line.
    EXPECT_EQ(sim->Requests(), 2u);
}

TEST_F(AvalonTest, CloseAfterTheEventLoopHasGoneDoesNothing)
{
    link = std::make_shared<Avalon>();
    // Takes the loop away while the link still exists, so Close and the destructor run with no
    // loop to post work to.
    EventLoop::Shutdown();
    LogCapture log;
    link->Close();
    EXPECT_FALSE(link->IsOpen());
    link.reset();
    EXPECT_EQ(log.CountContaining("Avalon: destroyed after the event loop"), 1);
    // Brings the loop back for the fixture's members, which are torn down after the test body.
    EventLoop::Init();
}

} // namespace
} // namespace kz
