#pragma once

#include <cstddef>
#include <string_view>

namespace kz {

// Longest run name in bytes: the recording file adds "_YYYYmmdd_HHMMSS.h5" and must stay a valid file name.
inline constexpr std::size_t kMaxRunNameLength = 200;

// Checks a run name that comes from outside (a remote client) before it becomes part of a file name in the
// data folder. An empty name means "no name" and passes. Otherwise the name must be a plain file name: no
// path separator ('/' or '\\'), no drive (':'), no "..", no control character and at most
// kMaxRunNameLength bytes. Raises invalid_argument naming the rule that was broken.
void CheckRunName(std::string_view name);

} // namespace kz
