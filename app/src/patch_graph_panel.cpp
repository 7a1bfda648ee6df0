/*
 * Feeds the AED values of detected particles into a graph in batches. AsyncRoutine passes particle
 * lists to Take, which collects values in pending and flushes at once or schedules one delayed
 * flush, so that batches are at least redrawInterval apart.
 */
#include "kz/ui/patch_graph_panel.h"

#include "kz/async.h"
#include "kz/camera_sink.h"
#include "kz/frame.h"
#include "kz/ui/camera_patch_list_panel.h"

#include <vector>

namespace kz::ui {

PatchGraphPanel::PatchGraphPanel(wxWindow* parent, std::shared_ptr<CameraSink> sink_)
    : GraphPanel(parent), sink(std::move(sink_))
{
    Start(AsyncRoutine(), TaskGroup::DefaultHandler);
}

PatchGraphPanel::~PatchGraphPanel()
{
    // The routines use the sink and this panel, so they are stopped before the sink is let go.
    Stop();
    sink.reset();
}

void PatchGraphPanel::Clear()
{
    // Otherwise values collected before the clear would appear in the emptied graph with the next
    // flush.
    pending.clear();
    GraphPanel::Clear();
}

asio::awaitable<void> PatchGraphPanel::AsyncRoutine()
{
    co_await AsyncFeedFilledFrames(sink, "PatchGraphPanel", [this](const Frame& f) { return enabled.Takes(f); },
                                   [this](const ParticleList& particles) { Take(particles); });
}

void PatchGraphPanel::Take(const ParticleList& particles)
{
    for (const auto& particle : particles) {
        if (particle) {
            pending.push_back(particle->AED);
        }
    }
    // A flush already scheduled will take the new values along.
    if (pending.empty() || flushScheduled) {
        return;
    }
    const Clock::time_point due = lastDraw + redrawInterval;
    if (Clock::now() >= due) {
        Flush();
        return;
    }
    flushScheduled = true;
    Start(AsyncFlushAt(due), DefaultHandler);
}

void PatchGraphPanel::Flush()
{
    lastDraw = Clock::now();
    std::vector<double> values;
    values.swap(pending);
    AddValues(values);
}

asio::awaitable<void> PatchGraphPanel::AsyncFlushAt(Clock::time_point when)
{
    // Resets the flag even if the wait ends by an exception; left set, it would keep Take from
    // flushing again.
    struct Unschedule {
        bool& scheduled;
        ~Unschedule() { scheduled = false; }
    } unschedule{flushScheduled};
    co_await AsyncSleep(when);
    flushScheduled = false;
    Flush();
}

} // namespace kz::ui
