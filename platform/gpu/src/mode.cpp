/*
 * Holds the process-wide mode as a flag and its options under one mutex. A new stream reads both
 * in one locked step through CurrentTestMode, so it cannot pair the flag of one call with the
 * options of another.
 */
#include "kz/gpu/mode.h"

#include "stream_impl.h"

#include <mutex>

namespace kz::gpu {
namespace {

std::mutex g_mode_mutex;
bool g_test_mode = false;
TestMode g_options;

} // namespace

namespace detail {

TestMode CurrentTestMode(bool& enabled)
{
    std::lock_guard lock(g_mode_mutex);
    enabled = g_test_mode;
    return g_options;
}

} // namespace detail

void UseTestMode(const TestMode& options)
{
    std::lock_guard lock(g_mode_mutex);
    g_test_mode = true;
    g_options = options;
}

void UseDefaultMode()
{
    std::lock_guard lock(g_mode_mutex);
    g_test_mode = false;
    g_options = TestMode{};
}

bool InTestMode()
{
    std::lock_guard lock(g_mode_mutex);
    return g_test_mode;
}

void InjectFailure(Stream& stream, std::string message)
{
    detail::StreamAccess::Get(stream).InjectFailure(std::move(message));
}

} // namespace kz::gpu
