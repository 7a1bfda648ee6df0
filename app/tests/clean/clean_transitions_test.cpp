// The cleaning window's states as the controls show them, from the local and the remote road: status line,
// buttons, the road and stop flags, open or closed, and what the simulated pump was told; the drain against
// the rig's slug seen by the simulated camera; the screenshots of each state.
#include "clean_fixture.h"

#include "kz/camera_sink.h"
#include "kz/frame.h"

#include <gtest/gtest.h>
#include <optional>

namespace kz::ui {
namespace {

using namespace kz::ui::testing;

enum class Op { start, cancel, remote_start, remote_stop };

// Waits until the status shows `when` (empty: at once), and during a count also until the pump jogs, then
// does op.
struct Act {
    Op op;
    std::string when;
};

std::string State(const std::string& status, bool start, bool cancel, bool remote, bool stop)
{
    return fmt::format("'{}' start {} cancel {} remote {} stop {}", status, start ? "on" : "off",
                       cancel ? "on" : "off", remote, stop);
}

const std::string kReady = "Are you ready?";
const std::string kAgain = "Clean again?";
const std::string kDraining = "Draining...";
const std::string kClosed = "closed";

std::string Count(int i)
{
    return fmt::format("Cleaning... {}/3", i);
}

// The states of the window's table.
const std::string kIdle = State(kReady, true, true, false, false);
const std::string kIdleAgain = State(kAgain, true, true, false, false);
std::string LocalRun(int i)
{
    return State(Count(i), false, true, false, false);
}
std::string RemoteRun(int i, bool stop = false)
{
    return State(Count(i), false, false, true, stop);
}
const std::string kDrainingState = State(kDraining, false, false, true, true);

class CleanTransitionTest : public CleanTest {
protected:
    std::string Describe()
    {
        if (!window) {
            return kClosed;
        }
        const Controls c = Find();
        return State(Status(), c.start->IsEnabled(), c.cancel->IsEnabled(), window->remote_started(),
                     window->stop_requested());
    }
    void Do(Op op)
    {
        switch (op) {
        case Op::start: Click(Find().start); break;
        case Op::cancel: Click(Find().cancel); break;
        case Op::remote_start: RemoteStart(); break;
        case Op::remote_stop: RemoteStop(); break;
        }
    }
};

TEST_F(CleanTransitionTest, StatesOfBothRoads)
{
    struct Row {
        const char* what;
        int seconds;
        std::vector<Act> acts;
        std::vector<std::string> states;
        bool jogs;  // the pump was seen jogging at minus the clean speed
        bool drains; // the pump ran on until the camera showed the channel empty
    };
    const Row rows[] = {
        {"local run", 3, {{Op::start, ""}}, {kIdle, LocalRun(1), LocalRun(2), LocalRun(3), kIdleAgain}, true, false},
        {"no seconds", 0, {{Op::start, ""}}, {kIdle, kIdleAgain}, false, false},
        {"Cancel during a local run", 3, {{Op::start, ""}, {Op::cancel, Count(1)}},
         {kIdle, LocalRun(1), kIdleAgain}, true, false},
        {"remote start", 3, {{Op::remote_start, ""}}, {kIdle, RemoteRun(1), RemoteRun(2), RemoteRun(3), kClosed}, true, false},
        {"remote stop in a remote run", 3, {{Op::remote_start, ""}, {Op::remote_stop, Count(1)}},
         {kIdle, RemoteRun(1), RemoteRun(1, true), kDrainingState, kClosed}, true, true},
        // Asked for during the last second, the drain still follows.
        {"remote stop in the last second", 3, {{Op::remote_start, ""}, {Op::remote_stop, Count(3)}},
         {kIdle, RemoteRun(1), RemoteRun(2), RemoteRun(3), RemoteRun(3, true), kDrainingState, kClosed}, true, true},
        {"a second remote stop while draining", 3,
         {{Op::remote_start, ""}, {Op::remote_stop, Count(1)}, {Op::remote_stop, kDraining}},
         {kIdle, RemoteRun(1), RemoteRun(1, true), kDrainingState, kClosed}, true, true},
        {"remote stop on a local run", 3, {{Op::start, ""}, {Op::remote_stop, Count(1)}},
         {kIdle, LocalRun(1), kIdleAgain}, true, false},
        {"remote stop while idle", 3, {{Op::remote_stop, ""}}, {kIdle, kClosed}, false, false},
        {"Cancel while idle", 3, {{Op::cancel, ""}}, {kIdle, kClosed}, false, false},
        {"remote start after a local run", 3, {{Op::start, ""}, {Op::cancel, Count(1)}, {Op::remote_start, kAgain}},
         {kIdle, LocalRun(1), kIdleAgain, RemoteRun(1), RemoteRun(2), RemoteRun(3), kClosed}, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        NewRig();
        Res::Set(row.seconds, kSecondsKey);
        if (row.drains) {
            // The camera runs from the start, as under the main window. The drain must see only this
            // rig's frames: wait until the newest frame shows its slug in view.
            const std::shared_ptr<CameraSink> sink = Devices::GetCameraSink("main");
            ASSERT_TRUE(sink);
            ASSERT_TRUE(PumpUntil([&] {
                const std::shared_ptr<Frame> last = sink->GetLastFrame();
                return last && last->flag == FrameFlag::filled;
            }, 40s)) << "the camera never showed the slug";
        }
        Open();
        std::vector<std::string> seen;
        bool jogging = false;
        bool jogged = false;
        const auto sample = [&] {
            const std::string state = Describe();
            if (seen.empty() || seen.back() != state) {
                seen.push_back(state);
            }
            jogging = Jogging();
            jogged = jogged || jogging;
        };
        for (const Act& act : row.acts) {
            ASSERT_TRUE(PumpUntil([&] {
                sample();
                const bool counting = act.when.starts_with("Cleaning...");
                return act.when.empty() || (Status() == act.when && (!counting || jogging));
            })) << "never showed " << act.when;
            Do(act.op);
            sample();
        }
        ASSERT_TRUE(PumpUntil([&] {
            sample();
            return seen.back() == row.states.back() && (!window || !window->running());
        }, 40s)) << "ended in " << seen.back();
        // Nothing follows.
        PumpUntil([&] {
            sample();
            return false;
        }, 300ms);
        EXPECT_EQ(seen, row.states);
        EXPECT_EQ(jogged, row.jogs);
        EXPECT_TRUE(PumpIdle()) << "the pump stands, its axis disabled";
        const SimAxisView pump = Axis();
        if (row.jogs) {
            EXPECT_EQ(pump.speed, kCleanPulses);
            EXPECT_EQ(pump.mode, kJogMode);
            EXPECT_GT(pump.stop_commands, 0u);
        }
        // Without a drain the pump stops with the count (at most 3000 pulses); with it, it runs on until the
        // slug has left the view (beyond 2400 pulses) even though the count stopped after its first second.
        if (row.drains) {
            EXPECT_LE(pump.position, -2400);
            const std::shared_ptr<Frame> last = Devices::GetCameraSink("main")->GetLastFrame();
            ASSERT_TRUE(last);
            EXPECT_EQ(last->flag, FrameFlag::empty);
        }
        if (row.seconds == 0) {
            EXPECT_EQ(pump.position, 0) << "no seconds, no travel";
        }
    }
}

TEST_F(CleanTransitionTest, ScreenshotsOfEachState)
{
    scripted = std::make_unique<kz::testing::ScriptedSink>("main");
    ASSERT_TRUE(WritePicture());
    Open();
    PumpFor(150ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(window, "clean_idle").empty());

    Click(Find().start);
    ASSERT_TRUE(WaitStatus(Count(1)));
    ASSERT_TRUE(PumpUntil([&] { return Jogging(); }));
    ASSERT_TRUE(WaitStatus(Count(2)));
    PumpFor(100ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(window, "clean_counting").empty());
    Click(Find().cancel);
    ASSERT_TRUE(WaitStatus(kAgain));
    PumpFor(150ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(window, "clean_again").empty());

    RemoteStart();
    EXPECT_FALSE(Find().cancel->IsEnabled());
    ASSERT_TRUE(WaitStatus(Count(1)));
    PumpFor(150ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(window, "clean_remote").empty());
    RemoteStop();
    ASSERT_TRUE(WaitStatus(kDraining));
    PumpFor(150ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(window, "clean_draining").empty());
    EXPECT_TRUE(Jogging()) << "the pump runs on while draining";

    kz::testing::FrameScript empty;
    empty.flag = FrameFlag::empty;
    ASSERT_TRUE(PumpUntil([&] {
        scripted->Feed(empty);
        PumpFor(50ms);
        return Gone();
    }));
    EXPECT_TRUE(PumpIdle());
}

} // namespace
} // namespace kz::ui
