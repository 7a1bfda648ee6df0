#pragma once

// Helpers of the device panels: configuration reads that a value of the wrong type cannot stop (it is
// logged and the default used).

#include "kz/error.h"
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


} // namespace kz::ui::detail
