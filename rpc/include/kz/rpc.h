#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kz {

class Stage;

// The remote-control dispatcher: a table from method name to handler coroutine, and the stages the stage
// methods drive. Built, filled and used on the UI thread only.
//
// A request is a JSON object {"id": any, "method": string, "params": any}; the reply echoes "id" and carries
// either "result" (what the handler yields) or "error" {"code", "message"}: -32601 for a method that is not
// in the table, -32603 with the error's text for a handler that fails.
class RPC {
public:
    // Takes the request's "params" (null when absent) and yields the reply's "result".
    using Handler = std::function<asio::awaitable<nlohmann::json>(nlohmann::json)>;
    // Application callbacks: the run start takes the request's "params".
    using CameraStartCallback = std::function<void(const nlohmann::json&)>;
    using Callback = std::function<void()>;
    using AutoFocusCallback = std::function<asio::awaitable<void>()>;

    static constexpr int kMethodNotFound = -32601;
    static constexpr int kMethodFailed = -32603;

    // When the device registry is initialised, fetches the stages and registers the device methods;
    // otherwise logs the failure and registers none.
    RPC();
    ~RPC();
    RPC(const RPC&) = delete;
    RPC& operator=(const RPC&) = delete;

    // Stores the handler under the name, replacing one stored before.
    void AddMethod(std::string name, Handler handler);

    // Yields the reply to the request. Raises (and gives no reply) only when the request is not an object
    // or has no string "method". A dispatch keeps the table and the stages it uses alive until it ends, so
    // it may outlive the dispatcher.
    asio::awaitable<nlohmann::json> AsyncDispatch(nlohmann::json request);

    // "camera.capture" (start, yields null) and "camera.stop" (stop, yields null).
    void RegisterCameraCallbacks(CameraStartCallback start, Callback stop);
    // "autofocus.start": awaits the focus coroutine, then yields {"status":"blank_done"}.
    void RegisterAutoFocusCallbacks(AutoFocusCallback focus);
    // "clean.start" ({"status":"started"}) and "clean.stop" ({"status":"stopped"}).
    void RegisterCleanCallbacks(Callback start, Callback stop);

private:
    // The table and the stage slots, shared with running dispatches.
    struct State {
        std::unordered_map<std::string, Handler> methods;
        std::array<std::shared_ptr<Stage>, 7> stages;
    };

    // x, y, pump, s_x, s_y, s_z, t_pump: the names of the stage slots, in slot order.
    static const std::array<std::string, 7>& StageNames();

    static asio::awaitable<nlohmann::json> AsyncDispatchOn(std::shared_ptr<State> state, nlohmann::json request);
    static asio::awaitable<nlohmann::json> AsyncStageMethod(std::weak_ptr<State> state, std::string stage,
                                                            std::string method, nlohmann::json params);

    void RegisterMethods();
    void RegisterStageInstanceMethods(const std::string& stage, const std::vector<std::string>& methods);
    void RegisterDCMotorMethods();

    std::shared_ptr<State> state_;
};

} // namespace kz
