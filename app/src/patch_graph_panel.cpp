#include "kz/ui/patch_graph_panel.h"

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
    Stop();
    sink.reset();
}

asio::awaitable<void> PatchGraphPanel::AsyncRoutine()
{
    co_await AsyncFeedFilledFrames(sink, "PatchGraphPanel",
                                   [this](const Frame& f) { return enabled.Takes(f); },
                                   [this](const ParticleList& particles) {
                                       std::vector<double> diameters;
                                       diameters.reserve(particles.size());
                                       for (const auto& particle : particles) {
                                           if (particle) {
                                               diameters.push_back(particle->AED);
                                           }
                                       }
                                       AddValues(diameters);
                                   });
}

} // namespace kz::ui
