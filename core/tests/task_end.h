#pragma once
// Tasks of a test's task group, seen from their completion handlers.

#include "kz/task_group.h"

#include <chrono>
#include <exception>
#include <source_location>

namespace kz::testing {

// How long a wait that must not complete is given to show it; nothing could complete it meanwhile,
// so the bound only sets the run time.
inline constexpr std::chrono::milliseconds kStillParked{50};

// How a task ended, recorded by its completion handler (on the UI thread).
struct TaskEnd {
    bool done = false;
    std::exception_ptr error;

    TaskGroup::Handler Handler()
    {
        return [this](std::exception_ptr e, std::source_location) {
            error = e;
            done = true;
        };
    }
};

} // namespace kz::testing
