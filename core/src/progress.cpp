/*
 * Keeps a done/total count under the condition's lock and tells listeners about changes at a
 * limited rate. Start and Add change the state and wake the waiters, and a background routine
 * turns those changes into Notify calls.
 */
#include "kz/progress.h"

#include "kz/async.h"

namespace kz {

Progress::Progress()
{
    TaskGroup::Start(AsyncRoutine(), TaskGroup::DefaultHandler);
}

Progress::~Progress()
{
    // The routine uses the state and the condition, so it is stopped while both still exist.
    Stop();
}

void Progress::Start(std::int32_t total)
{
    condition_.Notify([&] {
        state_.total = total;
        state_.done = 0;
        state_.start_time = Clock::now();
    });
}

void Progress::Add(std::int32_t units)
{
    condition_.Notify([&] {
        state_.done += units;
        state_.update_time = Clock::now();
    });
}

Progress::State Progress::GetState() const
{
    State copy;
    condition_.Update([&] { copy = state_; });
    return copy;
}

asio::awaitable<void> Progress::AsyncWait() const
{
    auto complete = [this] { return state_.done >= state_.total; };
    co_await condition_.AsyncWait(complete);
}

asio::awaitable<void> Progress::AsyncRoutine()
{
    std::int32_t last = -1;
    for (;;) {
        auto changed = [this, &last] {
            // Starting from -1, a count of 0 already differs and is reported. Adds made during the
            // sleep merge: going from 4 to 7 gives one Notify.
            const std::int32_t old = last;
            last = state_.done;
            return old != last;
        };
        co_await condition_.AsyncWait(changed);
        Notify();
        co_await AsyncSleep(std::chrono::milliseconds(50));
    }
}

} // namespace kz
