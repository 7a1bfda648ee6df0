#pragma once

// The call table behind the camera library's free functions, and tables that stand in front of it:
// a forwarding base and a fault-injecting table for tests.

#include "kz/camera_api.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace kz::camapi {

enum class Call : int {
#define KZ_CAMAPI_ENUM(name, params, args) name,
    KZ_CAMAPI_CALLS(KZ_CAMAPI_ENUM)
#undef KZ_CAMAPI_ENUM
};
inline constexpr std::size_t kCallCount = static_cast<std::size_t>(Call::LastError) + 1;

std::string_view CallName(Call call) noexcept;

class Api {
public:
    virtual ~Api() = default;
#define KZ_CAMAPI_VIRTUAL(name, params, args) virtual Status name params = 0;
    KZ_CAMAPI_CALLS(KZ_CAMAPI_VIRTUAL)
#undef KZ_CAMAPI_VIRTUAL
};

// The simulated camera library: the table installed unless another one is.
Api& SimulatedApi();

// The table the free functions call.
Api& CurrentApi() noexcept;

// Installs a table for its lifetime and puts the previous one back. Install before any camera is opened
// through it and remove it after the last is closed; the table must outlive every call made through it.
class ScopedApi {
public:
    explicit ScopedApi(Api& api) noexcept;
    ~ScopedApi();
    ScopedApi(const ScopedApi&) = delete;
    ScopedApi& operator=(const ScopedApi&) = delete;

private:
    Api* previous_;
};

// Records a failure as the calling thread's last error (what LastError returns). For tables that answer
// a call themselves instead of forwarding it.
void SetLastError(Status status, std::string_view text);

// Forwards every call to the inner table; derive from it and override the calls to watch or change.
class ForwardingApi : public Api {
public:
    explicit ForwardingApi(Api& inner = SimulatedApi()) noexcept : inner_(inner) {}
    Api& inner() const noexcept { return inner_; }
#define KZ_CAMAPI_FORWARD(name, params, args) \
    Status name params override { return inner_.name args; }
    KZ_CAMAPI_CALLS(KZ_CAMAPI_FORWARD)
#undef KZ_CAMAPI_FORWARD

private:
    Api& inner_;
};

// Makes chosen uses of a call fail: Fail(Call::BufferWait, 3, kTimeout) lets the third BufferWait made
// through this table return kTimeout without reaching the inner table. An error status also becomes the
// calling thread's last error ("Injected fault in BufferWait"). Uses are counted per call from the
// table's creation; thread-safe.
class FaultApi : public ForwardingApi {
public:
    using ForwardingApi::ForwardingApi;

    // Uses nth, nth+1, ... nth+times-1 of the call fail with status; times 0 means every use from nth on.
    void Fail(Call call, std::uint64_t nth, Status status, std::uint64_t times = 1);
    void ClearFaults();
    // How often the call was made through this table (failed uses included).
    std::uint64_t Uses(Call call) const;

#define KZ_CAMAPI_FAULT(name, params, args)            \
    Status name params override                        \
    {                                                  \
        if (const Status s = Check(Call::name); s != kOk) \
            return s;                                  \
        return inner().name args;                      \
    }
    KZ_CAMAPI_CALLS(KZ_CAMAPI_FAULT)
#undef KZ_CAMAPI_FAULT

private:
    struct Rule {
        Call call;
        std::uint64_t first;
        std::uint64_t last;  // 0: no end
        Status status;
    };
    // kOk lets the call through; anything else is the injected answer.
    Status Check(Call call);

    mutable std::mutex mutex_;
    std::array<std::uint64_t, kCallCount> uses_{};
    std::vector<Rule> rules_;
};

} // namespace kz::camapi
