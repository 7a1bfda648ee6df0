#pragma once

#include <source_location>
#include <string_view>

namespace kz {

// Raises the invalid_argument error with the detail text, formatted as kz::ThrowError does. The first
// refusal of an input is logged at error level (first true); a repetition of a refusal already reported
// (first false), such as every further frame of a size that cannot be built, is logged at debug level only,
// so a stream of equal inputs leaves one error line.
[[noreturn]] void Refuse(bool first, std::string_view detail,
                         std::source_location where = std::source_location::current());

} // namespace kz
