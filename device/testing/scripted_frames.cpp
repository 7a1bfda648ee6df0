/*
 * Lets a test decide exactly what a camera sink delivers. MakeFrame turns a script into a finished
 * frame, ScriptedCamera pushes it to its subscribers, and a builder that does nothing passes it on
 * unchanged. ScriptedSink ties these together and lists them in the device registry, which must
 * exist before it and may go before it.
 */
#include "kz/testing/scripted_frames.h"

#include "devices_impl.h"
#include "kz/frame_builder.h"

#include <stdexcept>

namespace kz::testing {
namespace {

class KeepFrameBuilder final : public FrameBuilder {
public:
    asio::awaitable<void> AsyncSetBlank(const cv::Mat&) override { co_return; }
    asio::awaitable<void> AsyncMakeFrame(std::shared_ptr<Frame>, std::shared_ptr<Frame>, bool) override
    {
        co_return;
    }
};

} // namespace

void ScriptedCamera::Feed(const std::shared_ptr<Frame>& frame)
{
    // Overwrites any time already on the frame, so feeding the same frame again gives it a new
    // time.
    frame->host_time = Frame::Clock::now();
    Push(frame);
}

std::shared_ptr<Frame> MakeFrame(const FrameScript& script)
{
    auto frame = std::make_shared<Frame>();
    frame->flag = script.flag;
    frame->top = script.top;
    frame->bot = script.bot;
    frame->format = script.format;
    // The matrices share their pixels with the script, so changing those in place changes the
    // frame too.
    frame->full_host = script.full;
    frame->quarter_host = script.quarter;
    std::uint64_t id = 1;
    for (const cv::Rect& rect : script.particles) {
        auto patch = std::make_shared<ImagePatch>();
        patch->id = id;
        patch->rect = rect;
        patch->format = script.format;
        // The rectangle must lie inside the full image, or OpenCV throws. The clone gives the
        // patch pixels of its own.
        patch->image = script.full(rect).clone();
        auto particle = std::make_shared<Particle>();
        particle->id = id++;
        particle->patch = patch;
        // The particle's rectangle is relative to its patch, but its centre is in full-image
        // coordinates: a 5 by 4 rectangle at (10, 20) has its centre at (12.5, 22).
        particle->rect = cv::Rect(0, 0, rect.width, rect.height);
        particle->cx = rect.x + rect.width / 2.0;
        particle->cy = rect.y + rect.height / 2.0;
        frame->patches.push_back(patch);
        frame->particles.push_back(particle);
    }
    return frame;
}

ScriptedSink::ScriptedSink(std::string name_)
    : name(std::move(name_)), camera(std::make_shared<ScriptedCamera>()),
      sink(std::make_shared<CameraSink>(camera, std::make_unique<KeepFrameBuilder>()))
{
    DevicesRegistry* registry = FindDevicesRegistry();
    if (!registry) {
        throw std::logic_error("ScriptedSink: the device registry is not up");
    }
    // Replaces any camera and sink already listed under the name; they are not put back later.
    registry->cameras[name] = camera;
    registry->sinks[name] = sink;
}

ScriptedSink::~ScriptedSink()
{
    if (DevicesRegistry* registry = FindDevicesRegistry()) {
        // Removes the entry only if it is still this sink, so one installed later under the same
        // name stays.
        if (auto it = registry->sinks.find(name); it != registry->sinks.end() && it->second == sink) {
            registry->sinks.erase(it);
        }
        if (auto it = registry->cameras.find(name); it != registry->cameras.end() && it->second == camera) {
            registry->cameras.erase(it);
        }
    }
}

} // namespace kz::testing
