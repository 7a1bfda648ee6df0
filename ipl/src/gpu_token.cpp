#include "kz/gpu_token.h"

#include <utility>

namespace kz {

struct GpuToken::State {
    AsyncCondition condition;
    // Guarded by condition.
    std::chrono::steady_clock::time_point time{};
    std::int32_t value = 0;
    bool pending = false;
    // Counts the Enqueue and Set calls: a callback completes the token only for the Enqueue that queued it.
    std::uint64_t generation = 0;
};

// The context of one queued callback: it holds the token's state weakly, so the token may go first.
struct GpuToken::Pending {
    std::weak_ptr<State> state;
    std::uint64_t generation;
};

GpuToken::GpuToken() : state_(std::make_shared<State>())
{
}

GpuToken::~GpuToken() = default;

void GpuToken::Enqueue(gpu::Stream& stream)
{
    std::uint64_t generation = 0;
    state_->condition.Update([&] {
        state_->pending = true;
        generation = ++state_->generation;
    });
    auto pending = std::make_unique<Pending>(Pending{state_, generation});
    stream.enqueueHostCallback(&GpuToken::OnCompleted, pending.get());
    pending.release();  // the callback owns it now
}

void GpuToken::Set(std::int32_t value)
{
    const auto now = std::chrono::steady_clock::now();
    state_->condition.Notify([&] {
        state_->time = now;
        state_->value = value;
        state_->pending = false;
        ++state_->generation;
    });
}

void GpuToken::OnCompleted(int status, void* context)
{
    const std::unique_ptr<Pending> pending(static_cast<Pending*>(context));
    const std::shared_ptr<State> state = pending->state.lock();
    if (!state) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    state->condition.Notify([&] {
        if (state->generation == pending->generation) {
            state->time = now;
            state->value = status;
            state->pending = false;
        }
    });
}

asio::awaitable<int> GpuToken::AsyncWait() const
{
    // Keeps the state for the whole wait, whatever the caller does with the token meanwhile.
    const std::shared_ptr<State> state = state_;
    int value = 0;
    co_await state->condition.AsyncWait([&] {
        if (state->pending) {
            return false;
        }
        value = state->value;
        return true;
    });
    co_return value;
}

std::chrono::steady_clock::time_point GpuToken::GetTime() const
{
    AsyncCondition::Guard guard(state_->condition);
    return state_->time;
}

} // namespace kz
