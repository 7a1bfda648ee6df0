// The live feeds of the patch list and the chart on scripted frames of the registry's sink "main": the
// switches, the frames that add nothing, a run of 1200 particles taken a frame at a time, destruction while
// waiting, a sink without frames that must leave the UI loop running; and both views on the simulated
// camera while the pump fills the channel.
#include "kz/async.h"
#include "kz/blank_builder.h"
#include "kz/camera_sink.h"
#include "kz/devices.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "kz/stage.h"
#include "kz/task_group.h"
#include "kz/testing/gui.h"
#include "kz/testing/rig.h"
#include "kz/testing/scripted_frames.h"
#include "kz/testing/test_env.h"
#include "kz/ui/camera_patch_list_panel.h"
#include "kz/ui/patch_graph_panel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/timer.h>

namespace kz::ui {
namespace {

using namespace std::chrono_literals;
using kz::testing::FrameScript;

// A filled frame (or of another flag) with n particles of 8 x 8 pixels and diameters first, first + 1, ...
std::shared_ptr<Frame> MakeFrame(FrameFlag flag, int n, double first = 10.0)
{
    FrameScript s;
    s.flag = flag;
    s.full = cv::Mat(400, 400, CV_8UC1, cv::Scalar(200));
    for (int i = 0; i < n; ++i) {
        const cv::Rect r((i % 40) * 10, (i / 40) * 10, 8, 8);
        cv::circle(s.full, (r.tl() + r.br()) / 2, 3, cv::Scalar(40), cv::FILLED);
        s.particles.push_back(r);
    }
    auto frame = kz::testing::MakeFrame(s);
    for (int i = 0; i < n; ++i) {
        frame->particles[i]->AED = first + i;
    }
    return frame;
}

// Both views side by side on the registry's sink "main", as the main frame has them.
wxFrame* ShowViews(wxSize size, CameraPatchListPanel*& list, PatchGraphPanel*& graph)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "live views", wxPoint(0, 0), size);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    list = new CameraPatchListPanel(frame, Devices::GetCameraSink("main"));
    graph = new PatchGraphPanel(frame, Devices::GetCameraSink("main"));
    graph->Init(GraphState::Cumulative);
    sizer->Add(list, 1, wxEXPAND);
    sizer->Add(graph, 1, wxEXPAND);
    frame->SetSizer(sizer);
    frame->Show();
    frame->Layout();
    return frame;
}

struct Witness {
    bool waiting = false;
    bool seen = false;
};

// Waits for frames as the feeds do and notes when the expected one comes (the sink has built a frame before).
asio::awaitable<void> AsyncAwaitFrame(std::shared_ptr<CameraSink> sink, std::shared_ptr<Frame> expected,
                                      std::shared_ptr<Witness> witness)
{
    for (;;) {
        witness->waiting = true;
        std::shared_ptr<Frame> f = co_await sink->AsyncWaitForNextFrame();
        if (f == expected) {
            witness->seen = true;
            co_return;
        }
    }
}

class LiveFeedsTest : public kz::testing::GuiTest {
protected:
    LiveFeedsTest()
    {
        Res::Set(std::string("/nonexistent/avalon"), "/device/avalon/port");
        Devices::Init();
        scripted = std::make_unique<kz::testing::ScriptedSink>("main");
        frame = ShowViews(wxSize(900, 500), list, graph);
        Pump();
    }
    ~LiveFeedsTest() override
    {
        witness.Stop();
        CloseAllWindows();
        scripted.reset();
        Devices::Shutdown();
        Res::LoadConfig();
    }

    // Feeds the frame once a waiter like the feeds' waits, and pumps until that waiter has it and then a
    // little more (after), so that the feeds (woken by the same delivery) have had their turn.
    void Deliver(const std::shared_ptr<Frame>& f, std::chrono::milliseconds after = 100ms)
    {
        ASSERT_NE(scripted->sink->GetLastFrame(), nullptr) << "primed";
        auto w = std::make_shared<Witness>();
        witness.Start(AsyncAwaitFrame(scripted->sink, f, w), TaskGroup::DefaultHandler);
        ASSERT_TRUE(PumpUntil([&] { return w->waiting; }));
        scripted->Feed(f);
        ASSERT_TRUE(PumpUntil([&] { return w->seen; }));
        PumpFor(after);
    }

    // A first frame, so that the feeds no longer find the sink without one (and pause) but wait for the next.
    void Prime()
    {
        scripted->Feed(MakeFrame(FrameFlag::empty, 0));
        ASSERT_TRUE(PumpUntil([&] { return scripted->sink->GetLastFrame() != nullptr; }));
        PumpFor(200ms);
    }

    std::vector<double> Values() const { return graph->GetData().values; }

    std::unique_ptr<kz::testing::ScriptedSink> scripted;
    wxFrame* frame = nullptr;
    CameraPatchListPanel* list = nullptr;
    PatchGraphPanel* graph = nullptr;
    TaskGroup witness;
};

TEST_F(LiveFeedsTest, SwitchedOffAddsNothingAndSwitchedOnTakesTheNextFilledFrame)
{
    EXPECT_FALSE(list->IsCollecting());
    EXPECT_FALSE(graph->IsEnabled());
    EXPECT_EQ(list->GetMax(), 1000u);
    Prime();
    const std::uint64_t redraws = graph->GetRedrawCount();

    Deliver(MakeFrame(FrameFlag::filled, 3, 50.0));
    EXPECT_TRUE(list->GetEntries().empty());
    EXPECT_TRUE(Values().empty());
    EXPECT_EQ(graph->GetRedrawCount(), redraws);

    list->SetCollecting(true);
    graph->SetEnabled(true);
    PumpFor(100ms);
    EXPECT_TRUE(list->GetEntries().empty()) << "the frame seen while off is not taken later";
    EXPECT_TRUE(Values().empty());

    const auto on = MakeFrame(FrameFlag::filled, 2, 20.0);
    Deliver(on);
    ASSERT_EQ(list->GetEntries().size(), 2u);
    EXPECT_EQ(list->GetEntries()[0].particle, on->particles[0]);
    EXPECT_EQ(list->GetEntries()[1].particle, on->particles[1]);
    EXPECT_EQ(Values(), (std::vector<double>{20.0, 21.0}));

    list->SetCollecting(false);
    graph->SetEnabled(false);
    Deliver(MakeFrame(FrameFlag::filled, 4, 70.0));
    EXPECT_EQ(list->GetEntries().size(), 2u) << "what was added stays";
    EXPECT_EQ(Values(), (std::vector<double>{20.0, 21.0}));
}

TEST_F(LiveFeedsTest, OnlyFilledFramesWithParticlesAddAnything)
{
    list->SetCollecting(true);
    graph->SetEnabled(true);
    Prime();
    Deliver(MakeFrame(FrameFlag::filled, 1000));
    ASSERT_EQ(list->GetEntries().size(), 1000u);
    ASSERT_GT(list->GetViewStart().y, 0);
    list->Scroll(0, 0);
    const std::uint64_t redraws = graph->GetRedrawCount();

    struct Case {
        FrameFlag flag;
        int particles;
    };
    for (const Case c : {Case{FrameFlag::filled, 0}, Case{FrameFlag::entering, 5}, Case{FrameFlag::exiting, 5},
             Case{FrameFlag::unknown, 5}, Case{FrameFlag::empty, 5}}) {
        SCOPED_TRACE(FrameFlagName(c.flag));
        Deliver(MakeFrame(c.flag, c.particles));
        EXPECT_EQ(list->GetEntries().size(), 1000u);
        EXPECT_EQ(list->GetViewStart(), wxPoint(0, 0)) << "no layout";
        EXPECT_EQ(Values().size(), 1000u);
        EXPECT_EQ(graph->GetRedrawCount(), redraws) << "no redraw";
    }
}

TEST_F(LiveFeedsTest, ARunOf1200ParticlesKeepsTheNewest1000AndChartsThemAllOneRedrawPerFrame)
{
    list->SetCollecting(true);
    graph->SetEnabled(true);
    Prime();
    std::vector<std::shared_ptr<Particle>> all;
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE(i);
        const auto f = MakeFrame(FrameFlag::filled, 50, 5.0 + i * 0.37);
        all.insert(all.end(), f->particles.begin(), f->particles.end());
        const std::uint64_t redraws = graph->GetRedrawCount();
        Deliver(f);
        ASSERT_EQ(Values().size(), all.size());
        EXPECT_EQ(graph->GetRedrawCount(), redraws + 1);
    }
    const auto& entries = list->GetEntries();
    ASSERT_EQ(entries.size(), 1000u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(entries[i].particle, all[200 + i]) << i;
    }

    // The chart of adding the diameters one by one.
    GraphData one_by_one;
    std::vector<double> diameters;
    for (const auto& p : all) {
        diameters.push_back(p->AED);
        one_by_one.AddValue(p->AED);
    }
    EXPECT_EQ(Values(), diameters);
    EXPECT_EQ(graph->GetData().bins, one_by_one.bins);
    EXPECT_EQ(graph->GetData().binKeys, one_by_one.binKeys);
    EXPECT_EQ(graph->GetData().binWidth, one_by_one.binWidth);
}

// Frames that come faster than the chart's redraw interval: their diameters wait and go in together, one
// redraw for several frames, the last redraw once the interval has passed without frames; the chart ends as
// the chart of every diameter. A clear drops the diameters still waiting. (An interval long enough for a
// loaded machine to deliver several frames within it.)
TEST_F(LiveFeedsTest, FastFramesShareRedrawsAndTheLastValuesAreDrawnAfterTheInterval)
{
    const auto interval = 1500ms;
    graph->SetRedrawInterval(interval);
    graph->SetEnabled(true);
    Prime();
    GraphData one_by_one;
    std::vector<double> diameters;
    const std::uint64_t redraws = graph->GetRedrawCount();
    const int frames = 6;
    for (int i = 0; i < frames; ++i) {
        const auto f = MakeFrame(FrameFlag::filled, 5, 3.0 + i * 0.9);
        for (const auto& p : f->particles) {
            diameters.push_back(p->AED);
            one_by_one.AddValue(p->AED);
        }
        Deliver(f, 5ms);
    }
    ASSERT_TRUE(PumpUntil([&] { return Values().size() == diameters.size(); }));
    const std::uint64_t drawn = graph->GetRedrawCount() - redraws;
    EXPECT_GE(drawn, 1u);
    EXPECT_LT(drawn, static_cast<std::uint64_t>(frames)) << "frames within the interval share a redraw";
    EXPECT_EQ(Values(), diameters);
    EXPECT_EQ(graph->GetData().bins, one_by_one.bins);
    PumpFor(interval + 300ms);
    EXPECT_EQ(graph->GetRedrawCount() - redraws, drawn) << "nothing waits: no redraw without frames";

    // Right after a redraw the next frame's diameters wait; a clear drops them.
    Deliver(MakeFrame(FrameFlag::filled, 2, 40.0), 0ms);
    Deliver(MakeFrame(FrameFlag::filled, 3, 60.0), 0ms);
    ASSERT_EQ(Values().size(), diameters.size() + 2) << "the second frame waits";
    graph->Clear();
    PumpFor(interval + 300ms);
    EXPECT_TRUE(Values().empty()) << Values().size();
}

// The UI thread busy (not pumping) while the camera delivers several frames: when it comes back, the views
// take every one of them, in order, with at most one redraw a frame; and a frame grabbed before the views
// were switched on stays out even when it is handled after the switch.
TEST_F(LiveFeedsTest, FramesThatComeWhileTheUiIsBusyAreAllTakenFromTheSwitchOn)
{
    Prime();
    const auto before_on = MakeFrame(FrameFlag::filled, 3, 90.0);
    scripted->Feed(before_on);
    std::this_thread::sleep_for(50ms);
    list->SetCollecting(true);
    graph->SetEnabled(true);

    std::vector<std::shared_ptr<Frame>> burst;
    std::vector<std::shared_ptr<Particle>> all;
    std::vector<double> diameters;
    for (int i = 0; i < 6; ++i) {
        burst.push_back(MakeFrame(FrameFlag::filled, 5, 10.0 + 10 * i));
        all.insert(all.end(), burst.back()->particles.begin(), burst.back()->particles.end());
        for (const auto& p : burst.back()->particles) {
            diameters.push_back(p->AED);
        }
    }
    const std::uint64_t redraws = graph->GetRedrawCount();
    for (const auto& f : burst) {
        scripted->Feed(f);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(PumpUntil([&] { return scripted->sink->GetLastFrame() == burst.back(); }));
    ASSERT_TRUE(PumpUntil([&] { return Values().size() >= diameters.size(); }))
        << Values().size() << " values of " << diameters.size();
    PumpFor(100ms);

    EXPECT_EQ(Values(), diameters);
    const auto& entries = list->GetEntries();
    ASSERT_EQ(entries.size(), all.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].particle, all[i]) << i;
    }
    EXPECT_GE(graph->GetRedrawCount(), redraws + 1);
    EXPECT_LE(graph->GetRedrawCount(), redraws + burst.size());
}

TEST_F(LiveFeedsTest, DestroyedWhileWaitingEndsBothFeedsQuietly)
{
    for (const bool primed : {false, true}) {
        SCOPED_TRACE(primed ? "waiting for the next frame" : "no frame built yet");
        if (frame == nullptr) {
            frame = ShowViews(wxSize(900, 500), list, graph);
        }
        list->SetCollecting(true);
        graph->SetEnabled(true);
        if (primed) {
            Prime();
        }
        PumpFor(120ms);
        kz::testing::LogCapture log;
        frame->Destroy();
        Pump();
        frame = nullptr;
        EXPECT_EQ(log.CountContaining("TaskGroup: terminal"), 2);
        EXPECT_EQ(log.CountContaining("TaskGroup: system error"), 0);
        EXPECT_EQ(log.CountContaining("TaskGroup: exception"), 0);
        // A frame after the views went is harmless.
        scripted->Feed(MakeFrame(FrameFlag::filled, 3));
        PumpFor(100ms);
    }
}

TEST_F(LiveFeedsTest, ASinkWithoutFramesLeavesTheUiLoopRunning)
{
    list->SetCollecting(true);
    graph->SetEnabled(true);
    int ticks = 0;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++ticks; });
    timer.Start(20);
    PumpFor(1s);
    timer.Stop();
    EXPECT_GE(ticks, 5) << "a timer of 20 ms fired " << ticks << " times in 1 s";
    EXPECT_EQ(scripted->sink->GetLastFrame(), nullptr);

    // The first frame may come while the feeds pause: frames keep coming until both have taken one.
    ASSERT_TRUE(PumpUntil([&] {
        if (!list->GetEntries().empty() && !Values().empty()) {
            return true;
        }
        scripted->Feed(MakeFrame(FrameFlag::filled, 1));
        PumpFor(20ms);
        return false;
    }));
}

// Both views on the simulated camera while the pump fills the channel.
class LiveFeedsRigTest : public kz::testing::GuiTest {
protected:
    ~LiveFeedsRigTest() override
    {
        CloseAllWindows();
        rig.reset();
    }
    std::unique_ptr<kz::testing::Rig> rig = std::make_unique<kz::testing::Rig>();
};

TEST_F(LiveFeedsRigTest, BothViewsFillFromTheSimulatedCamera)
{
    CameraPatchListPanel* list = nullptr;
    PatchGraphPanel* graph = nullptr;
    wxFrame* frame = ShowViews(wxSize(1100, 450), list, graph);
    const std::shared_ptr<CameraSink> sink = Devices::GetCameraSink("main");
    const std::shared_ptr<Stage> pump = Devices::GetStage("pump");
    ASSERT_TRUE(pump && pump->IsReady());
    ASSERT_FALSE(EventLoop::Run(pump->AsyncJog(-10.0, false)));
    const auto stop = [&] {
        pump->Stop();
        EXPECT_FALSE(EventLoop::Run(pump->AsyncWaitStopped(Stage::kLongWait)));
    };
    // Particles are found against a background: one made of the flowing channel, as a measurement has.
    const auto filled_frame = [&] {
        const auto f = sink->GetLastFrame();
        return f && f->flag == FrameFlag::filled ? f : nullptr;
    };
    if (!PumpUntil([&] { return filled_frame() != nullptr; }, 90s)) {
        stop();
        FAIL() << "the channel did not fill";
    }
    // On at a third of the speed, so that the slug stays in view while the views fill.
    stop();
    ASSERT_FALSE(EventLoop::Run(pump->AsyncJog(-3.0, false)));
    BlankBuilder blank_builder(9);
    std::shared_ptr<Frame> previous;
    int added = 0;
    PumpUntil([&] {
        if (const auto f = filled_frame(); f && f != previous && !f->full_host.empty()) {
            blank_builder.Add(f->full_host);
            previous = f;
            ++added;
        }
        return added == 9;
    }, 30s);
    cv::Mat blank;
    ASSERT_FALSE(EventLoop::Run(blank_builder.AsyncBuild(blank)));
    ASSERT_FALSE(EventLoop::Run(sink->AsyncSetBlank(blank)));

    list->SetCollecting(true);
    graph->SetEnabled(true);
    const bool filled = PumpUntil([&] { return list->GetEntries().size() >= 40 && graph->GetData().values.size() >= 40; },
                                  60s);
    stop();
    const auto last = sink->GetLastFrame();
    ASSERT_TRUE(filled) << list->GetEntries().size() << " pictures, " << graph->GetData().values.size()
                        << " values; last frame: "
                        << (last ? fmt::format("flag {}, {} particles", static_cast<int>(last->flag), last->particles.size())
                                 : std::string("none"));
    for (const auto& e : list->GetEntries()) {
        ASSERT_TRUE(e.particle->patch);
    }
    EXPECT_FALSE(graph->GetData().bins.empty());
    PumpFor(200ms);
    EXPECT_FALSE(kz::testing::SaveWindowPng(frame, "live_feeds_rig").empty());
}

} // namespace
} // namespace kz::ui
