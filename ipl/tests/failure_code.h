#pragma once

#include "kz/testing/event_loop_scope.h"

#include <exception>
#include <system_error>

namespace kz::testing {

// The code of the failure: empty when there was none or it was no system error.
inline std::error_code FailureCode(const std::exception_ptr& e)
{
    return e ? CodeOf(e) : std::error_code{};
}

} // namespace kz::testing
