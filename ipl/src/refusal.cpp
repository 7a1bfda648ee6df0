/*
 * Raises invalid_argument either way: through ThrowError for a first refusal, else with a text
 * built here and logged at debug level. The location passed in is the one reported.
 */
#include "refusal.h"

#include "kz/error.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <system_error>

namespace kz {

void Refuse(bool first, std::string_view detail, std::source_location where)
{
    const std::error_code code = make_error_code(Errc::invalid_argument);
    if (first) {
        ThrowError(code, detail, where);
    }
    std::string text = fmt::format("{} [{}:{}] {} in {}", code.message(), code.category().name(), code.value(),
                                   detail, FormatLocation(where));
    spdlog::debug("{}", text);
    throw std::system_error(code, text);
}

} // namespace kz
