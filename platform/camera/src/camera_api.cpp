/*
 * Forwards the camera calls to whichever function table is installed, falling back to the
 * simulated one. A ScopedApi swaps the table for its lifetime and puts the former one back.
 * Failure text is kept per thread, so SetLastError and ReadLastError must run on the same thread.
 * FaultApi counts the uses of each call and turns chosen ones into errors.
 */
#include "kz/camera_api_table.h"

#include "api_internal.h"

#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <string>

namespace kz::camapi {
namespace {

std::atomic<Api*> g_current{nullptr};

struct LastFailure {
    Status status = kOk;
    std::string text;
};
thread_local LastFailure t_last;

constexpr std::array<std::string_view, kCallCount> kCallNames = {
#define KZ_CAMAPI_NAME(name, params, args) #name,
    KZ_CAMAPI_CALLS(KZ_CAMAPI_NAME)
#undef KZ_CAMAPI_NAME
};

} // namespace

std::string_view CallName(Call call) noexcept
{
    const auto i = static_cast<std::size_t>(call);
    return i < kCallNames.size() ? kCallNames[i] : std::string_view{};
}

Api& CurrentApi() noexcept
{
    Api* api = g_current.load(std::memory_order_acquire);
    return api ? *api : SimulatedApi();
}

// Scopes must end in reverse order of creation, since each restores the table it found; the given
// table must outlive its scope.
ScopedApi::ScopedApi(Api& api) noexcept : previous_(g_current.exchange(&api, std::memory_order_acq_rel)) {}

ScopedApi::~ScopedApi()
{
    g_current.store(previous_, std::memory_order_release);
}

void SetLastError(Status status, std::string_view text)
{
    t_last.status = status;
    t_last.text.assign(text);
}

Status ReadLastError(std::int32_t* code, char* text, std::size_t* size)
{
    if (!code || !size) {
        return kInvalidArgument;
    }
    const std::size_t needed = t_last.text.size() + 1;
    *code = static_cast<std::int32_t>(t_last.status);
    // A null text asks for the size only: "abc" reports 4, with the terminator. The code is
    // already written by then.
    if (!text) {
        *size = needed;
        return kOk;
    }
    if (*size < needed) {
        *size = needed;
        return kBufferTooSmall;
    }
    std::memcpy(text, t_last.text.c_str(), needed);
    *size = needed;
    return kOk;
}

#define KZ_CAMAPI_DEFINE_FUNCTION(name, params, args) \
    Status name params { return CurrentApi().name args; }
KZ_CAMAPI_CALLS(KZ_CAMAPI_DEFINE_FUNCTION)
#undef KZ_CAMAPI_DEFINE_FUNCTION

void FaultApi::Fail(Call call, std::uint64_t nth, Status status, std::uint64_t times)
{
    const std::scoped_lock lock(mutex_);
    // Uses count from 1. With nth 3 and times 2 the rule covers uses 3 to 4; a last of 0 never
    // ends.
    rules_.push_back({call, nth, times == 0 ? 0 : nth + times - 1, status});
}

void FaultApi::ClearFaults()
{
    const std::scoped_lock lock(mutex_);
    rules_.clear();
}

std::uint64_t FaultApi::Uses(Call call) const
{
    const std::scoped_lock lock(mutex_);
    return uses_[static_cast<std::size_t>(call)];
}

Status FaultApi::Check(Call call)
{
    Status status = kOk;
    {
        const std::scoped_lock lock(mutex_);
        const std::uint64_t use = ++uses_[static_cast<std::size_t>(call)];
        // The earliest added matching rule wins.
        for (const Rule& rule : rules_) {
            if (rule.call == call && use >= rule.first && (rule.last == 0 || use <= rule.last)) {
                status = rule.status;
                break;
            }
        }
    }
    if (IsError(status)) {
        SetLastError(status, fmt::format("Injected fault in {}", CallName(call)));
    }
    return status;
}

} // namespace kz::camapi
