#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace kz {

// Codes of the "kz" error category. The enumerator names are the message texts;
// camera_error and not_ready have no text.
enum class Errc : int {
    none = 0,
    unreachable = 1,
    exception = 2,
    unknown_exception = 3,
    terminal = 4,
    timeout = 5,
    invalid_argument = 100,
    invalid_response = 101,
    parse_error = 102,
    camera_error = 200,
    not_ready = 203,
};

class ErrorCategory final : public std::error_category {
public:
    ~ErrorCategory() override = default;
    const char* name() const noexcept override;
    std::string message(int value) const override;

    static const ErrorCategory& Instance() noexcept;
};

std::error_code make_error_code(int value) noexcept;
std::error_code make_error_code(Errc value) noexcept;

// Formats "{message} [kz:{value}] in {location}", logs it (info for terminal, error otherwise)
// and throws std::system_error with that text.
[[noreturn]] void ThrowError(std::error_code code,
                             std::source_location where = std::source_location::current());
// As above with a detail text: "{message} [kz:{value}] {detail} in {location}".
[[noreturn]] void ThrowError(std::error_code code, std::string_view detail,
                             std::source_location where = std::source_location::current());

// "{function} ({file}:{line})", the file relative to the top of the source tree when it lies inside it.
std::string FormatLocation(const std::source_location& where);

// Logs "{message} at {location}" at debug level.
void LogDebugAt(std::string_view message, std::source_location where = std::source_location::current());

// When cond is false: logs "{message} at {location}" at critical level and raises a wx assertion
// if an assertion handler is installed. Never throws.
void Check(bool cond, std::string_view message, std::source_location where = std::source_location::current());

// True when the exception is a cancellation: our terminal code or asio's operation_aborted.
bool IsCancellation(const std::exception_ptr& error) noexcept;

// The text of an exception for a log line: what() of a standard exception, else "unknown exception".
std::string ErrorText(const std::exception_ptr& error);

} // namespace kz

template <>
struct std::is_error_code_enum<kz::Errc> : std::true_type {};
