// The device registry against the simulated instrument on a pseudo-terminal.
#include "kz/avalon.h"
#include "kz/devices.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/instrument_sim.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using kz::testing::CodeOf;
using kz::testing::LogCapture;
using kz::testing::TextOf;
using Words = std::vector<uint32_t>;

// Transaction code by which Writes() tells register writes from the other traffic in the
// simulator's log.
constexpr uint8_t kWrite = 0x04;

// One register write as the simulator served it. Equality is member by member, so two writes match
// only if the address, the number of words and each word agree.
struct Written {
    uint32_t address;
    Words words;
    bool operator==(const Written&) const = default;
};

// Lets a failed comparison print the writes readably, such as "0x130: 0x1 0x10" for address 0x130
// with words 1 and 16.
std::ostream& operator<<(std::ostream& out, const Written& w)
{
    out << std::hex << "0x" << w.address << ":";
    for (uint32_t word : w.words) {
        out << " 0x" << word;
    }
    // The hex flag stays on the stream, so it is set back; numbers printed later in the same
    // message would otherwise come out in hex.
    return out << std::dec;
}

// What Init writes with the default settings, in this order: strobe intensity, strobe timing, then
// the four PWM outputs. Timing words are ticks at 32 MHz less one: 50 ms is 1600000 ticks, written
// as 1599999, and 10.001 ms gives 320031. The upper half of a PWM word is the period less one,
// 0x027F = 639 for 640 ticks or 50 kHz; the lower half is the on time, here 0. Tests skip the
// first two entries to get the PWM part alone, so the order matters.
const Written kStartup[] = {
    {0x120, {0x00E4FFFF}},
    {0x130, {1599999, 63999, 319999, 320031}},
    {0x110, {0x027F0000}},
    {0x114, {0x027F0000}},
    {0x118, {0x027F0000}},
    {0x11C, {0x027F0000}},
};

// Hands the header out through a pointer, because the tests only get an error back from
// EventLoop::Run. The array must outlive the run.
asio::awaitable<void> ReadHeader(std::array<uint32_t, 2>* out)
{
    *out = co_await Devices::AsyncReadHeader();
}

// Counts lines at error level and above, so a critical line counts too while a warning does not.
int ErrorLines(const LogCapture& log)
{
    int count = 0;
    for (const auto& line : log.lines()) {
        count += line.level >= spdlog::level::err ? 1 : 0;
    }
    return count;
}

// Each test gets its own simulated instrument and event loop. The usual path is UseSim, then
// Devices::Init, then an operation run on the loop, then a look at what the simulator recorded
// with Writes() or Outputs(). The registry is static state shared by the tests, so TearDown has to
// bring it down each time.
class DevicesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs even when the test has already shut the registry down, so a repeated Shutdown has
        // to be harmless. It comes before the checks below so that the traffic of shut-down is
        // covered by them as well.
        Devices::Shutdown();
        EXPECT_FALSE(Devices::IsInitialized());
        EXPECT_EQ(sim->Violations(), 0u);
        // Compared with an empty list rather than tested for emptiness, so a failure prints the
        // violations themselves.
        EXPECT_EQ(sim->Outputs().violations, std::vector<std::string>{});
        // The settings a test made are dropped: the next test starts from the stored configuration.
        Res::LoadConfig();
    }

    // The registry on the simulated instrument.
    void UseSim(int timeout_ms = -1)
    {
        Res::Set(sim->PortName(), "/device/avalon/port");
        Res::Set(timeout_ms, "/device/avalon/timeout_us");
    }

    // The writes the instrument has served, from the given one on.
    std::vector<Written> Writes(std::size_t from = 0) const
    {
        // The starting index counts all transactions, not just writes. Callers therefore take it
        // from sim->Transactions().size(); the size of an earlier Writes() result would point to
        // the wrong place once the log holds anything else.
        std::vector<Written> out;
        const auto log = sim->Transactions();
        for (std::size_t i = from; i < log.size(); ++i) {
            if (log[i].code == kWrite) {
                out.push_back({log[i].address, log[i].words});
            }
        }
        return out;
    }

    // The port is free again: the registry's link has let it go.
    void ExpectPortReleased()
    {
        // Opening the port a second time serves as the probe: it succeeds only if the registry's
        // link no longer holds it. Call this after Shutdown, or after a start-up that gave the
        // instrument up.
        Avalon other;
        EXPECT_FALSE(other.Open(sim->PortName(), 115200, -1)) << "the registry still holds the port";
    }

    // Declared before the simulator, so it is destroyed after it.
    kz::testing::EventLoopScope loop;
    // Held by pointer so that a test running several cases can put a fresh instrument in place
    // between them. The tests do so only after Shutdown, when the registry no longer uses the old
    // port.
    std::unique_ptr<InstrumentSim> sim = std::make_unique<InstrumentSim>();
};

// Start-up with default settings: the exact writes, what they mean on the outputs, and that a
// second Init sends nothing.
TEST_F(DevicesTest, InitProgramsStrobeAndPwmOutputs)
{
    UseSim();
    LogCapture log;
    EXPECT_FALSE(Devices::IsInitialized());
    Devices::Init();
    EXPECT_TRUE(Devices::IsInitialized());
    EXPECT_EQ(Writes(), std::vector<Written>(std::begin(kStartup), std::end(kStartup)));
    // As many requests as writes: start-up reads nothing and repeats nothing.
    EXPECT_EQ(sim->Requests(), std::size(kStartup));

    const SimOutputs out = sim->Outputs();
    EXPECT_EQ(out.strobe_level, 65535u);
    // Checks the timing words from the instrument's side: 1599999 + 1 ticks at 32 MHz are 50 ms,
    // and 319999 + 1 are 10 ms.
    EXPECT_DOUBLE_EQ(out.StrobeMs(0, 32e6), 50.0);
    EXPECT_DOUBLE_EQ(out.StrobeMs(2, 32e6), 10.0);
    for (const SimPwm& pwm : out.pwm) {
        EXPECT_DOUBLE_EQ(pwm.FrequencyHz(), 50000.0);
        EXPECT_EQ(pwm.on_ticks, 0u);
    }
    EXPECT_EQ(out.control_writes, 0u) << "start-up leaves the control register alone";

    // A second Init does nothing.
    Devices::Init();
    EXPECT_EQ(sim->Requests(), std::size(kStartup));
    EXPECT_EQ(ErrorLines(log), 0);

    std::array<uint32_t, 2> header{};
    EXPECT_FALSE(EventLoop::Run(ReadHeader(&header)));
    EXPECT_EQ(header, kSimHeader);
}

// The settings must be in place before Init, which turns them into words. At 16 MHz, 20 ms is
// 320000 ticks and is written as 319999. The second timing word has no setting here: it is a fixed
// 2 ms, so it follows the clock alone and becomes 31999. Intensity 0.25 gives 16383.75, rounded to
// 0x4000.
TEST_F(DevicesTest, InitFollowsTheStrobeConfiguration)
{
    UseSim();
    Res::Set(16000000, "/device/strobe/clock_hz");
    Res::Set(0.25, "/device/strobe/intensity");
    Res::Set(20.0, "/device/strobe/period_ms");
    Res::Set(5.0, "/device/strobe/ontime_ms");
    Res::Set(4.0, "/device/strobe/offtime_ms");
    Devices::Init();
    const auto writes = Writes();
    ASSERT_EQ(writes.size(), std::size(kStartup));
    EXPECT_EQ(writes[0], (Written{0x120, {0x00E44000}}));
    EXPECT_EQ(writes[1], (Written{0x130, {319999, 31999, 79999, 63999}}));
}

// A period of 0 ms cannot be encoded. The strobe is refused as a whole, so even its valid
// intensity is not written, and start-up moves on to the PWM outputs.
TEST_F(DevicesTest, StrobeThatDoesNotFitIsLoggedAndStartUpGoesOn)
{
    UseSim();
    Res::Set(0.0, "/device/strobe/period_ms");
    LogCapture log;
    Devices::Init();
    EXPECT_TRUE(Devices::IsInitialized());
    // Nothing of the strobe is written; the PWM outputs are.
    EXPECT_EQ(Writes(), std::vector<Written>(std::begin(kStartup) + 2, std::end(kStartup)));
    EXPECT_EQ(log.CountContaining(fmt::format("Devices: setting the strobe on '{}' failed", sim->PortName())), 1);
}

// Set and clear operations change a copy of the register kept by the host and write the whole
// word. The rows build on each other, so their order matters: after 0x004 is set, opening the
// valve adds 0x100 and writes 0x104, and closing it goes back to 0x004.
TEST_F(DevicesTest, ControlRegisterIsWrittenFromItsShadow)
{
    UseSim();
    Devices::Init();
    const std::size_t from = sim->Transactions().size();
    struct Step {
        // A function rather than a ready awaitable, so each operation is created only when its
        // turn comes.
        std::function<asio::awaitable<void>()> op;
        uint32_t written;
        bool valve;
    };
    const Step steps[] = {
        // The first write carries only the bits set since start-up.
        {[] { return Devices::AsyncSetControlBits(0x100); }, 0x100, true},
        {[] { return Devices::AsyncClearControlBits(0x001); }, 0x100, true},
        {[] { return Devices::AsyncClearControlBits(0x100); }, 0x000, false},
        // A stage enables axis 2; the valve leaves its bit alone.
        {[] { return Devices::AsyncSetControlBits(0x004); }, 0x004, false},
        {[] { return Devices::AsyncSetValve(true); }, 0x104, true},
        {[] { return Devices::AsyncSetValve(true); }, 0x104, true},
        {[] { return Devices::AsyncSetValve(false); }, 0x004, false},
    };
    std::vector<Written> expected;
    for (const Step& step : steps) {
        EXPECT_FALSE(EventLoop::Run(step.op()));
        // One write is expected for every step, even if the word is unchanged: opening the open
        // valve writes 0x104 again.
        expected.push_back({0x108, {step.written}});
        EXPECT_EQ(sim->Outputs().valve, step.valve) << "after writing " << step.written;
    }
    EXPECT_EQ(Writes(from), expected);
    EXPECT_EQ(sim->Outputs().axis_enables, 0x04u);
}

// Channels 0 to 3 each have an output. Channels 4 and 5 are accepted without an error but write
// nothing, whereas a frequency or duty that cannot be encoded is refused before any write. For 1
// kHz the period is 32000 ticks, written as 0x7CFF, and a quarter of it is 8000 = 0x1F40; 100 Hz
// would need 320000 ticks, too many for the 16-bit field.
TEST_F(DevicesTest, PwmOutputs)
{
    UseSim();
    Devices::Init();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        uint32_t channel;
        double freq_hz;
        double duty;
        std::error_code error;
        std::vector<Written> written;
    };
    const std::error_code refused = make_error_code(Errc::invalid_argument);
    const Case cases[] = {
        {0, 50000.0, 0.5, {}, {{0x110, {0x027F0140}}}},
        {1, 50000.0, 1.0, {}, {{0x114, {0x027F0280}}}},
        {3, 1000.0, 0.25, {}, {{0x11C, {0x7CFF1F40}}}},
        {4, 50000.0, 0.5, {}, {}},
        {5, 50000.0, 0.5, {}, {}},
        {2, 100.0, 0.5, refused, {}},
        {2, 50000.0, kNaN, refused, {}},
        {2, 50000.0, -0.5, refused, {}},
    };
    for (const Case& c : cases) {
        const std::size_t from = sim->Transactions().size();
        const std::exception_ptr error = EventLoop::Run(Devices::AsyncSetPwm(c.channel, c.freq_hz, c.duty));
        EXPECT_EQ(CodeOf(error), c.error) << "channel " << c.channel << " " << c.freq_hz << " Hz duty " << c.duty;
        EXPECT_EQ(Writes(from), c.written) << "channel " << c.channel;
    }
    const SimOutputs out = sim->Outputs();
    EXPECT_DOUBLE_EQ(out.pwm[0].Duty(), 0.5);
    EXPECT_DOUBLE_EQ(out.pwm[1].Duty(), 1.0);
    // Channel 2 saw only refused calls, so it still has the zero duty from start-up.
    EXPECT_DOUBLE_EQ(out.pwm[2].Duty(), 0.0);
    EXPECT_DOUBLE_EQ(out.pwm[3].FrequencyHz(), 1000.0);
}

// Only the off time is bad in the first call, yet the valid intensity must not reach the
// instrument either: all values are encoded before the first write. The second call shows the good
// case, where 4 ms becomes 127999.
TEST_F(DevicesTest, StrobeIsCheckedBeforeAnythingIsWritten)
{
    UseSim();
    Devices::Init();
    const std::size_t from = sim->Transactions().size();
    EXPECT_EQ(CodeOf(EventLoop::Run(Devices::AsyncSetStrobe(0.5, 50.0, 10.0, -4.0))),
              make_error_code(Errc::invalid_argument));
    EXPECT_EQ(Writes(from), std::vector<Written>{});
    EXPECT_FALSE(EventLoop::Run(Devices::AsyncSetStrobe(0.5, 50.0, 10.0, 4.0)));
    EXPECT_EQ(Writes(from), (std::vector<Written>{{0x120, {0x00E48000}}, {0x130, {1599999, 63999, 319999, 127999}}}));
}

// Shut-down writes 0 to 0x200 and then to 0x300 while the link is still open, and only then
// releases the port. The port has to be free for the second Init, which opens it again with the
// same settings.
TEST_F(DevicesTest, ShutdownStopsBothMotorBlocksThenClosesTheLink)
{
    UseSim();
    Devices::Init();
    const std::size_t from = sim->Transactions().size();
    Devices::Shutdown();
    EXPECT_FALSE(Devices::IsInitialized());
    EXPECT_EQ(Writes(from), (std::vector<Written>{{0x200, {0}}, {0x300, {0}}}));
    ExpectPortReleased();
    // A registry made afterwards starts from a fresh shadow.
    Devices::Init();
    EXPECT_FALSE(EventLoop::Run(Devices::AsyncClearControlBits(0x001)));
    EXPECT_EQ(Writes().back(), (Written{0x108, {0}}));
}

// The registry comes up without a link. Instrument operations then fail with not_connected, and
// shut-down has nothing to stop and logs nothing.
TEST_F(DevicesTest, PortThatDoesNotOpenIsLoggedAndStartUpGoesOn)
{
    // No port configured: the default, a Windows name.
    LogCapture log;
    Devices::Init();
    EXPECT_TRUE(Devices::IsInitialized());
    EXPECT_GE(log.CountContaining("'COM1'"), 1);
    // Taken after Init, so the later comparison leaves out whatever the failed open logged.
    const int lines = ErrorLines(log);
    EXPECT_EQ(CodeOf(EventLoop::Run(Devices::AsyncSetValve(true))), std::make_error_code(std::errc::not_connected));
    Devices::Shutdown();
    EXPECT_FALSE(Devices::IsInitialized());
    EXPECT_EQ(ErrorLines(log), lines + 1) << "only the failed valve operation is logged after start-up";
    EXPECT_EQ(sim->Requests(), 0u);
}

// When the first write gets no reply, one ping decides whether the instrument is there. With no
// answer to that either, the remaining steps are skipped and the port is released, so start-up
// does not wait out a limit for every step. Runs once without a configured limit and once with
// one.
TEST_F(DevicesTest, InstrumentThatDoesNotAnswerIsReportedOnceAndLetGo)
{
    for (const int timeout_ms : {-1, 300}) {
        SCOPED_TRACE(timeout_ms);
        UseSim(timeout_ms);
        // Far more dropped replies than the two requests expected, so the instrument stays silent
        // for the whole case.
        sim->InjectFault(SimFault::drop_reply, 1000);
        const uint64_t before = sim->Requests();
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        Devices::Init();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "start-up must not wait for the instrument";
        EXPECT_TRUE(Devices::IsInitialized());
        EXPECT_EQ(log.CountContaining(fmt::format("Devices: the instrument on '{}' does not answer", sim->PortName())),
                  1);
        if (timeout_ms < 0) {
            EXPECT_EQ(ErrorLines(log), 1);
        }
        // The unanswered request and the ping that found the instrument silent; nothing after them,
        // shut-down included.
        Devices::Shutdown();
        EXPECT_EQ(sim->Requests(), before + 2);
        ExpectPortReleased();
        // The old simulator still has dropped replies pending; the next case needs one without
        // them.
        sim = std::make_unique<InstrumentSim>();
    }
}

// An instrument that goes silent after start-up, with a stage whose axis is running: shut-down lets go
// of it after a bounded wait (the stage's close included), reports it once and closes the link.
TEST_F(DevicesTest, ShutdownLetsGoOfAnInstrumentThatStoppedAnswering)
{
    for (const int timeout_ms : {-1, 300}) {
        SCOPED_TRACE(timeout_ms);
        UseSim(timeout_ms);
        Res::Set(nlohmann::json{{"index", 1}, {"poll_interval_ms", 1}}, "/device/stages/x");
        Devices::Init();
        std::shared_ptr<Stage> stage = Devices::GetStage("x");
        ASSERT_TRUE(stage && stage->IsReady());
        // Leaves the axis running, so that shut-down has a stage to stop. The jog needs replies,
        // which is why the fault is injected only afterwards.
        ASSERT_FALSE(EventLoop::Run(stage->AsyncJog(1.0, false)));
        // The test's own reference would otherwise keep the stage alive through Shutdown.
        stage.reset();

        sim->InjectFault(SimFault::drop_reply, 1000000);
        const uint64_t before = sim->Requests();
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        Devices::Shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the exit must not wait for the instrument";
        EXPECT_FALSE(Devices::IsInitialized());
        EXPECT_EQ(log.CountContaining(fmt::format("Devices: the instrument on '{}' does not answer (stopping stage 'x')",
                                                  sim->PortName())),
                  1);
        // Matches any line of the registry, so together with the check above it shows that the
        // silence is its only message.
        EXPECT_EQ(log.CountContaining("Devices:"), 1);
        if (timeout_ms < 0) {
            EXPECT_EQ(ErrorLines(log), 1) << "nothing else is reported";
        }
        // The stage's first status read and the ping; the motor blocks are not written to a silent instrument.
        EXPECT_EQ(sim->Requests(), before + 2);
        ExpectPortReleased();
        sim = std::make_unique<InstrumentSim>();
    }
}

// One reply that comes too late at start-up, from an instrument that is there: the step is logged, the
// link stays open and the registry works.
TEST_F(DevicesTest, SlowReplyAtStartUpKeepsTheLink)
{
    struct Case {
        int timeout_ms;
        std::chrono::milliseconds delay;
    };
    // The reply comes half a second after the limit (a second of silence when none is configured), and the
    // stale reply and the ping's answer come well within the limit of the ping that follows.
    for (const Case c : {Case{1000, 1500ms}, Case{-1, 1500ms}}) {
        SCOPED_TRACE(c.timeout_ms);
        UseSim(c.timeout_ms);
        sim->InjectFault(SimFault::late_reply, 1, c.delay);
        LogCapture log;
        Devices::Init();
        EXPECT_TRUE(Devices::IsInitialized());
        EXPECT_EQ(log.CountContaining("does not answer"), 0);
        EXPECT_EQ(log.CountContaining(fmt::format("Devices: setting the strobe on '{}' failed", sim->PortName())), 1);
        EXPECT_EQ(log.CountContaining("Devices:"), 1);
        if (c.timeout_ms < 0) {
            EXPECT_EQ(ErrorLines(log), 1) << "nothing else is reported";
        }
        // The steps after it went through.
        for (const SimPwm& pwm : sim->Outputs().pwm) {
            EXPECT_DOUBLE_EQ(pwm.FrequencyHz(), 50000.0);
        }
        EXPECT_FALSE(EventLoop::Run(Devices::AsyncSetValve(true)));
        EXPECT_TRUE(sim->Outputs().valve);
        std::array<uint32_t, 2> header{};
        EXPECT_FALSE(EventLoop::Run(ReadHeader(&header)));
        EXPECT_EQ(header, kSimHeader);
        Devices::Shutdown();
        // 0x300 is the last address shut-down writes, so finding it at the end shows that the
        // whole stop sequence went through. It must be read before the simulator is replaced.
        EXPECT_EQ(Writes().back(), (Written{0x300, {0}})) << "shut-down reached the instrument";
        sim = std::make_unique<InstrumentSim>();
    }
}

// Without Init, the operations report not_connected through the event loop. GetCamera is an
// ordinary call and throws directly, hence the try block. Shutdown without a registry sends
// nothing.
TEST_F(DevicesTest, OperationsNeedTheRegistry)
{
    EXPECT_FALSE(Devices::IsInitialized());
    const std::error_code not_connected = std::make_error_code(std::errc::not_connected);
    EXPECT_EQ(CodeOf(EventLoop::Run(Devices::AsyncSetValve(true))), not_connected);
    EXPECT_EQ(CodeOf(EventLoop::Run(Devices::AsyncSetPwm(0, 50000.0, 0.5))), not_connected);
    EXPECT_EQ(CodeOf(EventLoop::Run(Devices::AsyncStopMotors())), not_connected);
    try {
        Devices::GetCamera("main");
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), not_connected);
    }
    Devices::Shutdown();
    EXPECT_EQ(sim->Requests(), 0u);
}

} // namespace
} // namespace kz
