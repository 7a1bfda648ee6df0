/*
 * Turns error codes into logged exceptions and exceptions back into text or a cancellation test.
 * Both ThrowError forms build one line from the code, its category and the caller's location, then
 * log it and throw it as std::system_error. Check logs a broken condition and passes it to the wx
 * assertion handler instead of throwing, so its caller carries on when that returns.
 */
#include "kz/error.h"

#include <asio/error.hpp>
#include <filesystem>
#include <spdlog/spdlog.h>
#include <wx/debug.h>

namespace kz {
namespace {

namespace fs = std::filesystem;

// Top of the source tree: this file lives in core/src.
const fs::path& SourceRoot()
{
    static const fs::path root = [] {
        std::error_code ec;
        // Resolved like the file in FormatLocation, because the two are compared part by part and
        // a leftover ".." or link would spoil the match.
        const fs::path formed = fs::path(__FILE__).parent_path() / ".." / "..";
        fs::path canonical = fs::weakly_canonical(formed, ec);
        return ec ? formed.lexically_normal() : canonical;
    }();
    return root;
}

[[noreturn]] void LogAndThrow(std::error_code code, const std::string& text)
{
    // Terminal counts as a cancellation in IsCancellation, so it is logged as information and not
    // as an error.
    if (code == make_error_code(Errc::terminal)) {
        spdlog::info("{}", text);
    } else {
        spdlog::error("{}", text);
    }
    throw std::system_error(code, text);
}

} // namespace

const char* ErrorCategory::name() const noexcept
{
    return "kz";
}

std::string ErrorCategory::message(int value) const
{
    switch (static_cast<Errc>(value)) {
    case Errc::none: return "none";
    case Errc::unreachable: return "unreachable";
    case Errc::exception: return "exception";
    case Errc::unknown_exception: return "unknown_exception";
    case Errc::terminal: return "terminal";
    case Errc::timeout: return "timeout";
    case Errc::invalid_argument: return "invalid_argument";
    case Errc::invalid_response: return "invalid_response";
    case Errc::parse_error: return "parse_error";
    // A number outside the list gives an empty text, and the log line then identifies it only by
    // category and value.
    default: return {};
    }
}

const ErrorCategory& ErrorCategory::Instance() noexcept
{
    // Error codes compare equal only when their categories are the same object, so every code made
    // here must refer to this one instance.
    static const ErrorCategory category;
    return category;
}

std::error_code make_error_code(int value) noexcept
{
    return {value, ErrorCategory::Instance()};
}

std::error_code make_error_code(Errc value) noexcept
{
    return make_error_code(static_cast<int>(value));
}

void ThrowError(std::error_code code, std::source_location where)
{
    LogAndThrow(code, fmt::format("{} [{}:{}] in {}", code.message(), code.category().name(), code.value(),
                                  FormatLocation(where)));
}

void ThrowError(std::error_code code, std::string_view detail, std::source_location where)
{
    LogAndThrow(code, fmt::format("{} [{}:{}] {} in {}", code.message(), code.category().name(), code.value(),
                                  detail, FormatLocation(where)));
}

std::string FormatLocation(const std::source_location& where)
{
    // A path that cannot be resolved (an unreadable folder on the way) prints as recorded: formatting
    // a location must never turn the error being reported into a filesystem error.
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(fs::path(where.file_name()), ec);
    std::string shown = where.file_name();
    if (!ec) {
        // With a root of /src, /src/core/a.cpp prints as core/a.cpp, while /usr/b.h would start
        // with ".." and keeps its recorded path.
        const fs::path relative = file.lexically_relative(SourceRoot());
        if (!relative.empty() && *relative.begin() != "..") {
            shown = relative.string();
        }
    }
    return fmt::format("{} ({}:{})", where.function_name(), shown, where.line());
}

void LogDebugAt(std::string_view message, std::source_location where)
{
    spdlog::debug("{} at {}", message, FormatLocation(where));
}

void Check(bool cond, std::string_view message, std::source_location where)
{
    if (cond) {
        return;
    }
    spdlog::critical("{} at {}", message, FormatLocation(where));
    if (wxTheAssertHandler) {
        const std::string text(message);
        wxOnAssert(where.file_name(), static_cast<int>(where.line()), where.function_name(), "cond", text.c_str());
        if (wxTrapInAssert) {
            // Cleared before trapping so that one request stops in the debugger once, here in the
            // caller's stack.
            wxTrapInAssert = false;
            wxTrap();
        }
    }
}

// The pointer must hold an exception, since rethrowing a null one is undefined.
std::string ErrorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool IsCancellation(const std::exception_ptr& error) noexcept
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // Equality covers the category too, so an equal number from another category is not taken
        // for a cancellation.
        return e.code() == make_error_code(Errc::terminal) || e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

} // namespace kz
