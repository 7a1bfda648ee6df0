#pragma once
// Running dispatches of a dispatcher from a test thread that drives the UI context.

#include "kz/event_loop.h"
#include "kz/rpc.h"

#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kz::testing {

inline asio::awaitable<void> DispatchInto(RPC* rpc, nlohmann::json request, std::string* reply)
{
    const nlohmann::json answer = co_await rpc->AsyncDispatch(std::move(request));
    *reply = answer.dump();
}

// Dispatches the request text to its end on the UI context and answers the reply as compact text; rethrows
// what the dispatch raised.
inline std::string Call(RPC& rpc, std::string_view request)
{
    std::string reply;
    if (const std::exception_ptr e = EventLoop::Run(DispatchInto(&rpc, nlohmann::json::parse(request), &reply))) {
        std::rethrow_exception(e);
    }
    return reply;
}

// A dispatch started on the UI context that the test watches while it drives the loop.
struct PendingCall {
    struct Outcome {
        std::optional<std::string> reply;
        std::exception_ptr error;
        bool done = false;
    };
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();

    PendingCall(RPC& rpc, std::string_view request)
    {
        auto task = [](asio::awaitable<nlohmann::json> dispatch,
                       std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
            const nlohmann::json answer = co_await std::move(dispatch);
            out->reply = answer.dump();
        };
        asio::co_spawn(EventLoop::GetExecutor(), task(rpc.AsyncDispatch(nlohmann::json::parse(request)), outcome),
                       [out = outcome](std::exception_ptr e) {
                           out->error = e;
                           out->done = true;
                       });
    }
    bool done() const { return outcome->done; }
};

} // namespace kz::testing
