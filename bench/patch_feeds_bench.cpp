// The live particle feeds under load: the patch list (newest 1000) and the cumulative chart, both on one
// camera sink fed with filled frames of 50 particles at 100 frames a second, the UI pumped as the wx loop
// pumps it. Prints, every 10 s and at the end: the depth of a probe queue subscribed to the sink and popped
// on the UI context (flat when the UI keeps up), the time the UI thread spends away from the wx loop per
// dispatch (p99 and longest; one dispatch includes at most 1 ms of waiting for an event), and the frames
// each feed skipped (the chart's diameters waiting for its next redraw count as taken; it redraws at most
// ten times a second). Then the chart's redraw time (append a frame's 50 values, rebin, draw) by the number of
// values held. Needs a display (run under xvfb-run).
//
//   kz_patch_feeds_bench [--seconds S] [--fps F] [--particles N] [--feeds both|list|chart]
//
// Goals: flat depth, p99 block under 10 ms, no frame skipped.

#include "wx_bench.h"

#include "kz/async_queue.h"
#include "kz/camera_sink.h"
#include "kz/frame_builder.h"
#include "kz/task_group.h"
#include "kz/testing/scripted_frames.h"
#include "kz/ui/camera_patch_list_panel.h"
#include "kz/ui/patch_graph_panel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

namespace {

using kz::bench::Clock;
using kz::bench::Ms;
using kz::bench::Quantile;

// Leaves every frame as it was made.
class KeepBuilder final : public kz::FrameBuilder {
public:
    asio::awaitable<void> AsyncSetBlank(const cv::Mat&) override { co_return; }
    asio::awaitable<void> AsyncMakeFrame(std::shared_ptr<kz::Frame>, std::shared_ptr<kz::Frame>, bool) override
    {
        co_return;
    }
};

// Frame k's particles carry the ids k * 1000 + i, so the views tell which frames they took.
std::shared_ptr<kz::Frame> MakeFrame(std::uint64_t k, int particles, std::mt19937& random)
{
    static const cv::Mat full = [] {
        cv::Mat m(512, 640, CV_8UC1, cv::Scalar(200));
        for (int i = 0; i < 400; ++i) {
            cv::circle(m, cv::Point(16 + (i % 20) * 32, 16 + (i / 20) * 25), 7, cv::Scalar(40 + i % 100), cv::FILLED);
        }
        return m;
    }();
    kz::testing::FrameScript script;
    script.flag = kz::FrameFlag::filled;
    script.full = full;
    std::uniform_int_distribution<int> cell(0, 399);
    for (int i = 0; i < particles; ++i) {
        const int c = cell(random);
        script.particles.emplace_back((c % 20) * 32, (c / 20) * 25, 32, 24);
    }
    auto frame = kz::testing::MakeFrame(script);
    std::lognormal_distribution<double> diameter(2.5, 0.5);
    for (int i = 0; i < particles; ++i) {
        frame->particles[i]->id = k * 1000 + static_cast<std::uint64_t>(i);
        frame->particles[i]->AED = diameter(random);
    }
    return frame;
}

asio::awaitable<void> AsyncDrain(std::shared_ptr<kz::AsyncQueue<std::shared_ptr<kz::Frame>>> queue, std::uint64_t* popped)
{
    for (;;) {
        co_await queue->AsyncPop();
        ++*popped;
    }
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 60.0;
    double fps = 100.0;
    int particles = 50;
    std::string feeds = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--fps") == 0) {
            fps = std::atof(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--particles") == 0) {
            particles = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--feeds") == 0) {
            feeds = argv[i + 1];
        }
    }
    return kz::bench::RunWithWx([&](kz::testing::WxGuiApp& wx) {
        auto* app = &wx;
        auto camera = std::make_shared<kz::testing::ScriptedCamera>();
        auto sink = std::make_shared<kz::CameraSink>(camera, std::make_unique<KeepBuilder>());
        auto probe = std::make_shared<kz::AsyncQueue<std::shared_ptr<kz::Frame>>>();
        sink->Subscribe(probe);
        std::uint64_t popped = 0;
        kz::TaskGroup group;
        group.Start(AsyncDrain(probe, &popped), kz::TaskGroup::DefaultHandler);

        auto* frame = new wxFrame(nullptr, wxID_ANY, "feeds", wxPoint(0, 0), wxSize(1400, 600));
        auto* sizer = new wxBoxSizer(wxHORIZONTAL);
        auto* list = new kz::ui::CameraPatchListPanel(frame, sink);
        auto* graph = new kz::ui::PatchGraphPanel(frame, sink);
        graph->Init(kz::ui::GraphState::Cumulative);
        sizer->Add(list, 1, wxEXPAND);
        sizer->Add(graph, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        app->PumpFor(std::chrono::milliseconds(300));
        list->SetCollecting(feeds != "chart");
        graph->SetEnabled(feeds != "list");

        std::mt19937 random(11);
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto next = start;
        auto report = start + std::chrono::seconds(10);
        std::uint64_t fed = 0;
        std::uint64_t listed_last = 0; // the newest frame seen at the end of the gallery
        std::uint64_t listed = 0;
        std::uint64_t unseen = 0; // frames that went with the gallery's bound before a look
        std::vector<double> blocks;
        std::size_t max_depth = 0;
        double longest = 0.0;
        fmt::print("{} particles a frame at {} frames/s for {} s, feeds: {}\n", particles, fps, seconds, feeds);
        while (Clock::now() < end) {
            while (Clock::now() >= next) {
                camera->Feed(MakeFrame(++fed, particles, random));
                next += period;
            }
            const auto t0 = Clock::now();
            app->Pump(std::chrono::milliseconds(1));
            const double block = Ms(Clock::now() - t0);
            blocks.push_back(block);
            longest = std::max(longest, block);
            max_depth = std::max(max_depth, probe->Size());
            // Frames the gallery took: the newest frame numbers at its end since the last look. When every entry
            // is new and the gallery is full, the frames between the last look and its oldest entry went out
            // with the bound in the same append, unseen here (counted apart: the gallery cannot tell them from
            // frames it never took).
            const auto& entries = list->GetEntries();
            std::uint64_t previous = 0;
            bool all_new = true;
            for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
                const std::uint64_t k = it->particle->id / 1000;
                if (k <= listed_last) {
                    all_new = false;
                    break;
                }
                if (k != previous) {
                    ++listed;
                    previous = k;
                }
            }
            if (!entries.empty()) {
                const std::uint64_t oldest = entries.front().particle->id / 1000;
                if (all_new && entries.size() == list->GetMax() && oldest > listed_last + 1) {
                    unseen += oldest - listed_last - 1;
                }
                listed_last = std::max(listed_last, entries.back().particle->id / 1000);
            }
            if (Clock::now() >= report) {
                report += std::chrono::seconds(10);
                // Diameters waiting for the chart's next redraw count as taken.
                const std::uint64_t charted = (graph->GetData().values.size() + graph->GetWaitingCount()) /
                                              static_cast<std::size_t>(particles);
                fmt::print("{:5.1f} s  fed {:6}  delivered {:6}  depth {:3} (max {:3})  block p99 {:6.2f} ms  "
                           "longest {:7.2f} ms  skipped: list {:5}  chart {:5}  (list: {} out of sight)\n",
                           std::chrono::duration<double>(Clock::now() - start).count(), fed, popped, probe->Size(),
                           max_depth, Quantile(blocks, 0.99), longest, popped - std::min(popped, listed + unseen),
                           popped - std::min(popped, charted), unseen);
                blocks.clear();
                longest = 0.0;
            }
        }
        // Let the last frames through.
        app->PumpFor(std::chrono::milliseconds(500));
        const std::uint64_t charted = graph->GetData().values.size() / static_cast<std::size_t>(particles);
        fmt::print("end     fed {:6}  delivered {:6}  dropped by the sink {}  depth {}  max depth {}\n", fed, popped,
                   sink->GetDroppedFrames(), probe->Size(), max_depth);
        fmt::print("        frames taken: list {} (and {} out of sight) chart {}; skipped: list {} chart {}\n", listed,
                   unseen, charted, popped - std::min(popped, listed + unseen), popped - std::min(popped, charted));

        // The chart's redraw per frame by the values it holds.
        list->SetCollecting(false);
        graph->SetEnabled(false);
        {
            const std::uint64_t before = graph->GetRedrawCount();
            app->PumpFor(std::chrono::seconds(1));
            fmt::print("redraws in 1 s without frames: {}\n", graph->GetRedrawCount() - before);
        }
        fmt::print("chart redraw per frame of {} values (append, rebin, draw at {}x{}):\n", particles,
                   graph->GetStaticBitmap()->GetClientSize().x, graph->GetStaticBitmap()->GetClientSize().y);
        std::lognormal_distribution<double> diameter(2.5, 0.5);
        for (const std::size_t held : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}, std::size_t{300000},
                 std::size_t{1000000}}) {
            std::vector<double> values(held);
            for (double& v : values) {
                v = diameter(random);
            }
            graph->SetValues(values);
            std::vector<double> times;
            std::vector<double> shown;
            for (int r = 0; r < 20; ++r) {
                std::vector<double> more(static_cast<std::size_t>(particles));
                for (double& v : more) {
                    v = diameter(random);
                }
                const auto t0 = Clock::now();
                graph->AddValues(more);
                const auto t1 = Clock::now();
                // What the wx loop does with the new picture: layout and paint.
                app->Pump(std::chrono::milliseconds(0));
                frame->Update();
                times.push_back(Ms(t1 - t0));
                shown.push_back(Ms(Clock::now() - t1));
            }
            fmt::print("  {:8} values: p50 {:7.2f} ms  p99 {:7.2f} ms; then shown on screen: p50 {:7.2f} ms  p99 {:7.2f} ms\n",
                       held, Quantile(times, 0.5), Quantile(times, 0.99), Quantile(shown, 0.5), Quantile(shown, 0.99));
        }
        group.Stop();
        frame->Destroy();
        app->PumpFor(std::chrono::milliseconds(100));
    });
}
