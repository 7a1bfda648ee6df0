#pragma once
// Driving the event loop from a test without a wx application (the test's thread is the UI thread).

#include "kz/async.h"
#include "kz/event_loop.h"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <functional>
#include <gtest/gtest.h>

namespace kz::testing {

// The event loop for the lifetime of the object. As the first member of a fixture it outlives the others,
// so handlers that run at Shutdown still find them.
struct EventLoopScope {
    EventLoopScope() { EventLoop::Init(); }
    ~EventLoopScope() { EventLoop::Shutdown(); }
    EventLoopScope(const EventLoopScope&) = delete;
    EventLoopScope& operator=(const EventLoopScope&) = delete;
};

inline asio::awaitable<void> Nap(std::chrono::nanoseconds d)
{
    co_await AsyncSleep(d);
}

// Runs the UI context for a while: for checks that something does not happen.
inline void Idle(std::chrono::milliseconds d = std::chrono::milliseconds(30))
{
    EXPECT_FALSE(EventLoop::Run(Nap(d)));
}

// Runs the UI context until done() holds; false once the bound has passed.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        EXPECT_FALSE(EventLoop::Run(Nap(std::chrono::milliseconds(1))));
    }
    return true;
}

// The code of a std::system_error, or an empty code for anything else (or nothing).
inline std::error_code CodeOf(const std::exception_ptr& e)
{
    if (!e) {
        return {};
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& err) {
        return err.code();
    } catch (...) {
    }
    return {};
}

// The text of a std::exception, or an empty text for anything else (or nothing).
inline std::string TextOf(const std::exception_ptr& e)
{
    if (!e) {
        return {};
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& err) {
        return err.what();
    } catch (...) {
    }
    return {};
}

} // namespace kz::testing
