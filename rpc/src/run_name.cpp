/*
 * Refuses run names that are too long or contain control characters, path characters or '..'. Each
 * failed rule raises invalid_argument at once; an empty name passes.
 */
#include "kz/run_name.h"

#include "kz/error.h"

#include <fmt/format.h>

namespace kz {

void CheckRunName(std::string_view name)
{
    const auto refuse = [](std::string_view rule) {
        ThrowError(make_error_code(Errc::invalid_argument), fmt::format("run name {}", rule));
    };
    if (name.size() > kMaxRunNameLength) {
        refuse(fmt::format("is longer than {} bytes", kMaxRunNameLength));
    }
    for (const char c : name) {
        // Plain char may be signed, so without the cast a UTF-8 byte such as 0xC3 would count as
        // below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            refuse("contains a control character");
        }
        if (c == '/' || c == '\\' || c == ':') {
            refuse(fmt::format("contains '{}': it must be a plain file name", c));
        }
    }
    if (name.find("..") != std::string_view::npos) {
        refuse("contains '..'");
    }
    if (name == ".") {
        refuse("is '.'");
    }
}

} // namespace kz
