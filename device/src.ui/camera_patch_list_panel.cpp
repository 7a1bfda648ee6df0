#include "kz/ui/camera_patch_list_panel.h"

#include "kz/async.h"
#include "kz/camera_sink.h"
#include "kz/frame.h"

#include <chrono>
#include <exception>
#include <spdlog/spdlog.h>

namespace kz::ui {

asio::awaitable<void> AsyncFeedFilledFrames(std::shared_ptr<CameraSink> sink, const char* component,
                                            std::function<bool()> on, std::function<void(const ParticleList&)> take)
{
    for (;;) {
        std::shared_ptr<Frame> frame = co_await sink->AsyncWaitForNextFrame();
        if (!frame) {
            // None built yet: the wait would end at once again.
            co_await AsyncSleep(std::chrono::milliseconds(50));
            continue;
        }
        if (frame->flag != FrameFlag::filled || !on()) {
            continue;
        }
        try {
            take(frame->particles);
        } catch (const std::exception& e) {
            spdlog::error("{}: the particles of a frame were not shown - {}", component, e.what());
        }
    }
}

CameraPatchListPanel::CameraPatchListPanel(wxWindow* parent, std::shared_ptr<CameraSink> sink_)
    : PatchListPanel(parent, kMaxParticles), sink(std::move(sink_))
{
    Start(AsyncRoutine(), TaskGroup::DefaultHandler);
}

CameraPatchListPanel::~CameraPatchListPanel()
{
    Stop();
    sink.reset();
}

asio::awaitable<void> CameraPatchListPanel::AsyncRoutine()
{
    co_await AsyncFeedFilledFrames(sink, "CameraPatchListPanel", [this] { return collecting; },
                                   [this](const ParticleList& particles) { AddParticles(particles, true); });
}

} // namespace kz::ui
