#pragma once

#include "kz/async.h"
#include "kz/event_loop.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

namespace kz::testing {

// How long a wait that must not complete is given to show it; nothing could complete it meanwhile,
// so the bound only sets the run time.
inline constexpr std::chrono::milliseconds kStillParked{50};
// Generous bound for something that must happen (a loaded 2-core machine).
inline constexpr std::chrono::seconds kPatience{20};

// Runs the UI loop (no wx application) until the predicate holds or the bound passes; returns the predicate.
template <typename Pred>
bool RunUntil(Pred pred, std::chrono::steady_clock::duration bound = kPatience)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred() && std::chrono::steady_clock::now() < end) {
        EventLoop::Run(AsyncSleep(std::chrono::milliseconds(2)));
    }
    return pred();
}

// A coroutine on the UI context, or on a strand of the worker pool, with its own cancellation signal,
// emitted on the coroutine's executor.
class Spawned {
public:
    enum Where { ui, pool };

    explicit Spawned(asio::awaitable<void> body, Where where = ui)
        : executor_(where == ui ? asio::any_io_executor(EventLoop::GetExecutor())
                                : asio::any_io_executor(asio::make_strand(EventLoop::GetPoolExecutor()))),
          state_(std::make_shared<State>())
    {
        asio::co_spawn(executor_, std::move(body),
                       asio::bind_cancellation_slot(state_->signal.slot(), [s = state_](std::exception_ptr e) {
                           s->error = e;
                           s->done = true;
                       }));
    }

    void Cancel()
    {
        asio::dispatch(executor_, [s = state_] { s->signal.emit(asio::cancellation_type::all); });
    }
    bool Done() const { return state_->done; }
    // Read only after Done().
    std::exception_ptr Error() const { return state_->error; }
    // Runs the UI loop until the coroutine has ended; false after the bound.
    bool Wait() const
    {
        return RunUntil([this] { return Done(); });
    }

private:
    struct State {
        asio::cancellation_signal signal;
        std::exception_ptr error;
        std::atomic<bool> done{false};
    };
    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

} // namespace kz::testing
