#include "kz/rpc.h"

#include "kz/devices.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

namespace kz {

namespace {

nlohmann::json ErrorObject(int code, const char* message)
{
    nlohmann::json error;
    error["code"] = code;
    error["message"] = message;
    return error;
}

} // namespace

const std::array<std::string, 7>& RPC::StageNames()
{
    static const std::array<std::string, 7> names = {"x", "y", "pump", "s_x", "s_y", "s_z", "t_pump"};
    return names;
}

RPC::RPC()
    : state_(std::make_shared<State>())
{
    if (!Devices::IsInitialized()) {
        spdlog::error("RPC: Device initialization failed");
        return;
    }
    spdlog::info("RPC: Device initialized successfully");
    // Every slot but the last: t_pump's slot stays empty, so its methods answer that the stage is not found.
    for (std::size_t i = 0; i + 1 < StageNames().size(); ++i) {
        state_->stages[i] = Devices::GetStage(StageNames()[i]);
    }
    spdlog::info("RPC: Device connect x, y");
    RegisterMethods();
}

RPC::~RPC()
{
    spdlog::info("RPC: Shutting down");
}

void RPC::AddMethod(std::string name, Handler handler)
{
    state_->methods.insert_or_assign(std::move(name), std::move(handler));
}

asio::awaitable<nlohmann::json> RPC::AsyncDispatch(nlohmann::json request)
{
    // The coroutine holds the state, not the dispatcher, so it may outlive the dispatcher.
    return AsyncDispatchOn(state_, std::move(request));
}

asio::awaitable<nlohmann::json> RPC::AsyncDispatchOn(std::shared_ptr<State> state, nlohmann::json request)
{
    nlohmann::json reply;
    // Inserting access on both sides: a missing "id" is echoed as null, a null request becomes an object
    // (and fails on "method"), a request of another kind raises here.
    reply["id"] = request["id"];
    const std::string method = request.at("method").get<std::string>();

    const auto found = state->methods.find(method);
    if (found == state->methods.end()) {
        reply["error"] = ErrorObject(kMethodNotFound, "method not found");
        co_return reply;
    }
    // A copy, so that a registration during the call does not destroy the running handler.
    const Handler handler = found->second;
    try {
        nlohmann::json params = request["params"];
        nlohmann::json result = co_await handler(std::move(params));
        reply["result"] = std::move(result);
    } catch (const std::exception& e) {
        reply["error"] = ErrorObject(kMethodFailed, e.what());
    } catch (...) {
        spdlog::error("RPC: {} raised an exception of unknown type", method);
        reply["error"] = ErrorObject(kMethodFailed, "unknown exception");
    }
    co_return reply;
}

} // namespace kz
