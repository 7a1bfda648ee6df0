#pragma once

#include "kz/gpu/mode.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace kz::gpu::testing {

enum class Mode { immediate, deferred };

inline std::string ModeName(const ::testing::TestParamInfo<Mode>& info)
{
    return info.param == Mode::immediate ? "DefaultMode" : "TestMode";
}

// Runs each test of a suite once in default mode and once in test mode (device threads, random delays up to
// 200 us per operation, poisoned download targets).
class BothModes : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        if (GetParam() == Mode::deferred) {
            UseTestMode(TestMode{std::chrono::microseconds(200), true});
        } else {
            UseDefaultMode();
        }
    }
    void TearDown() override { UseDefaultMode(); }

    bool Deferred() const { return GetParam() == Mode::deferred; }
};

#define KZ_GPU_BOTH_MODES(suite)                                                                                 \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(::kz::gpu::testing::Mode::immediate,                   \
                                                        ::kz::gpu::testing::Mode::deferred),                    \
                             ::kz::gpu::testing::ModeName)

} // namespace kz::gpu::testing
