#pragma once
// A gate that tasks wait on until it opens: a condition wait that nothing ends but the test.

#include "kz/async_condition.h"

#include <asio/awaitable.hpp>

namespace kz::testing {

struct Gate {
    AsyncCondition cond;
    bool open = false; // guarded by cond

    asio::awaitable<void> Pass() const
    {
        auto is_open = [this] { return open; };
        co_await cond.AsyncWait(is_open);
    }
    void Open()
    {
        cond.Notify([this] { open = true; });
    }
};

} // namespace kz::testing
