#pragma once

// Helpers of the device panels: configuration reads that a value of the wrong type cannot stop (it is
// logged and the default used), and the text of a failure for the log.

#include "kz/res.h"

#include <exception>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>

namespace kz::ui::detail {

template <typename T>
T ReadSetting(std::string_view component, const T& def, const std::string& ptr)
{
    try {
        return Res::GetOr<T>(def, ptr);
    } catch (const std::exception& e) {
        spdlog::error("{}: {} is not usable, using {} - {}", component, ptr, def, e.what());
        return def;
    }
}

inline std::string ErrorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace kz::ui::detail
