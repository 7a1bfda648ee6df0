#pragma once

// Helpers of the device panels: configuration reads that a value of the wrong type cannot stop (it is
// logged and the default used), stages looked up without raising, the bounded stop of a stage when a
// panel closes, and handlers whose failures reach the log rather than the toolkit.

#include "kz/devices.h"
#include "kz/error.h"
#include "kz/res.h"
#include "kz/stage.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <fmt/format.h>
#include <memory>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>

namespace kz::ui::detail {

template <typename T>
T ReadSetting(std::string_view component, const T& def, const std::string& ptr)
{
    try {
        return Res::GetOr<T>(def, ptr);
    } catch (const std::exception& e) {
        spdlog::error("{}: {} is not usable, using {} - {}", component, ptr, def, e.what());
        return def;
    }
}

// The registry's stage of that name, or an empty pointer (logged) when there is none or it fails.
inline std::shared_ptr<Stage> FindStage(std::string_view component, const std::string& name)
{
    try {
        std::shared_ptr<Stage> stage = Devices::GetStage(name);
        if (!stage) {
            spdlog::error("{}: no stage '{}'; its controls do nothing", component, name);
        }
        return stage;
    } catch (const std::exception& e) {
        spdlog::error("{}: stage '{}' is not available; its controls do nothing - {}", component, name, e.what());
        return nullptr;
    }
}

// Runs a handler's work; what it raises is logged, never left to the toolkit.
template <typename F>
void Guarded(std::string_view component, std::string_view what, F&& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        spdlog::error("{}: {} failed - {}", component, what, e.what());
    } catch (...) {
        spdlog::error("{}: {} failed - unknown exception", component, what);
    }
}

// The closing stop is given up after this long: the stage's own wait ends a stop that the axis does not
// obey after its stop grace, this also ends one on a link that stopped answering.
inline constexpr std::chrono::seconds kCloseLimit(20);

inline asio::awaitable<void> AsyncStopAndDisable(std::shared_ptr<Stage> stage, std::exception_ptr& error)
{
    try {
        stage->Stop();
        co_await stage->AsyncWaitStopped(Stage::kLongWait);
        co_await stage->AsyncEnable(false);
    } catch (...) {
        error = std::current_exception();
    }
}

// Ends when the time has passed or when cancelled, without raising.
inline asio::awaitable<void> AsyncLimit(std::chrono::nanoseconds limit)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Stops the stage, waits for it and disables its axis within the limit; raises what failed.
inline asio::awaitable<void> AsyncCloseStage(std::shared_ptr<Stage> stage)
{
    using namespace asio::experimental::awaitable_operators;
    std::exception_ptr error;
    const auto finished = co_await (AsyncStopAndDisable(stage, error) || AsyncLimit(kCloseLimit));
    if (finished.index() != 0) {
        ThrowError(make_error_code(Errc::timeout),
                   fmt::format("the stage did not stop within {} s", kCloseLimit.count()));
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace kz::ui::detail
