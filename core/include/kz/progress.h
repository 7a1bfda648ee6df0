#pragma once

#include "kz/async_condition.h"
#include "kz/pub.h"
#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace kz {

// Counts the units of a long job, lets a coroutine wait until the job is complete, and publishes the counts
// to its subscribers from a routine of its own on the UI thread, at most once every 50 ms.
// Start, Add and GetState may be called from any thread; subscribing and destruction happen on the UI thread.
class Progress : public Pub<Progress>, public TaskGroup {
public:
    using Clock = std::chrono::steady_clock;

    struct State {
        std::int32_t total = 0;
        std::int32_t done = 0;
        Clock::time_point start_time{};
        Clock::time_point update_time{};
    };

    Progress();
    // Cancels and joins the publishing routine before anything else is released.
    ~Progress() override;

    // A new job of total units: done becomes 0.
    void Start(std::int32_t total);
    // units finished (a negative number lowers done).
    void Add(std::int32_t units);
    State GetState() const;

    // Completes when done has reached total; at once for a job that never started.
    asio::awaitable<void> AsyncWait() const;

private:
    asio::awaitable<void> AsyncRoutine();

    mutable AsyncCondition condition_;
    State state_;
};

} // namespace kz
