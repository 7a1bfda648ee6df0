// The application's methods: run start and stop, auto focus, cleaning start and stop. The handlers call the
// application's callbacks and yield fixed results; they catch and log nothing, so a failing callback is
// answered as a failed method.
#include "kz/rpc.h"

#include <utility>

namespace kz {

namespace {

nlohmann::json Status(const char* status)
{
    nlohmann::json result;
    result["status"] = status;
    return result;
}

asio::awaitable<nlohmann::json> AsyncCameraCapture(RPC::CameraStartCallback start, nlohmann::json params)
{
    start(params);
    co_return nlohmann::json();
}

asio::awaitable<nlohmann::json> AsyncCall(RPC::Callback callback, nlohmann::json result)
{
    callback();
    co_return result;
}

asio::awaitable<nlohmann::json> AsyncAutoFocus(RPC::AutoFocusCallback focus)
{
    co_await focus();
    co_return Status("blank_done");
}

} // namespace

void RPC::RegisterCameraCallbacks(CameraStartCallback start, Callback stop)
{
    AddMethod("camera.capture", [start = std::move(start)](nlohmann::json params) {
        return AsyncCameraCapture(start, std::move(params));
    });
    AddMethod("camera.stop", [stop = std::move(stop)](nlohmann::json) { return AsyncCall(stop, nlohmann::json()); });
}

void RPC::RegisterAutoFocusCallbacks(AutoFocusCallback focus)
{
    AddMethod("autofocus.start", [focus = std::move(focus)](nlohmann::json) { return AsyncAutoFocus(focus); });
}

void RPC::RegisterCleanCallbacks(Callback start, Callback stop)
{
    AddMethod("clean.start",
              [start = std::move(start)](nlohmann::json) { return AsyncCall(start, Status("started")); });
    AddMethod("clean.stop", [stop = std::move(stop)](nlohmann::json) { return AsyncCall(stop, Status("stopped")); });
}

} // namespace kz
