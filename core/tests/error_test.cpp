/*
 * Checks the error helpers: how codes turn into text, what is thrown, and what reaches the log or
 * the assertion handler on the way. LogCapture and AssertCapture record the output of the calls
 * made while they are in scope. Several tests compare recorded source locations with their own
 * path and line, so the position of some statements matters.
 */
#include "kz/error.h"
#include "kz/testing/test_env.h"

#include <asio/error.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <wx/debug.h>

namespace kz {
namespace {

using kz::testing::LogCapture;

TEST(ErrorCategory, NameAndMessageTable)
{
    EXPECT_STREQ(ErrorCategory::Instance().name(), "kz");
    // Values with an empty text, such as 6, 99, 200 and -1, have no message in the category; they
    // must still make a usable code.
    const std::pair<int, const char*> table[] = {
        {0, "none"},           {1, "unreachable"},        {2, "exception"},    {3, "unknown_exception"},
        {4, "terminal"},       {5, "timeout"},            {100, "invalid_argument"},
        {101, "invalid_response"}, {102, "parse_error"},  {6, ""},             {99, ""},
        {200, ""},             {203, ""},                 {-1, ""},
    };
    for (const auto& [value, text] : table) {
        EXPECT_EQ(make_error_code(value).message(), text) << value;
        // Standard error categories compare by address, so the code has to refer to the single
        // instance.
        EXPECT_EQ(&make_error_code(value).category(), &ErrorCategory::Instance());
    }
    EXPECT_EQ(make_error_code(Errc::timeout), make_error_code(5));
    // The value is the same but the category differs, and std::error_code compares both.
    EXPECT_NE(make_error_code(5), std::error_code(5, std::generic_category()));
}

struct ThrowCase {
    int value;
    const char* detail; // nullptr: the plain form
    spdlog::level::level_enum level;
    // Stops at " in ", because the function name that follows is spelled differently from compiler
    // to compiler.
    std::string text_prefix;
};

// For the row with 100 and "bad index 7", what() starts with "invalid_argument [kz:100] bad index
// 7 in ", goes on with the location and ends with ": invalid_argument". Code 200 has no message,
// so its text starts with the blank before the bracket.
TEST(ThrowError, TextCodeAndLogLevel)
{
    const ThrowCase cases[] = {
        {4, nullptr, spdlog::level::info, "terminal [kz:4] in "},
        {5, nullptr, spdlog::level::err, "timeout [kz:5] in "},
        {100, "bad index 7", spdlog::level::err, "invalid_argument [kz:100] bad index 7 in "},
        {200, "no camera", spdlog::level::err, " [kz:200] no camera in "},
        {203, nullptr, spdlog::level::err, " [kz:203] in "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::string text;
        try {
            if (c.detail) {
                ThrowError(make_error_code(c.value), c.detail);
            } else {
                ThrowError(make_error_code(c.value));
            }
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(c.value));
            text = e.what();
        }
        // what() is the formatted text, ": " and the code's message.
        const std::string suffix = ": " + make_error_code(c.value).message();
        // Keeps the subtraction below from wrapping around. It also catches a call that did not
        // throw, because text is then still empty.
        ASSERT_GE(text.size(), c.text_prefix.size() + suffix.size()) << text;
        EXPECT_EQ(text.substr(0, c.text_prefix.size()), c.text_prefix) << text;
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
        EXPECT_NE(text.find("(core/tests/error_test.cpp:"), std::string::npos) << text;

        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        // The log line lacks the ending that std::system_error adds, so appending it must give
        // exactly what().
        EXPECT_EQ(lines[0].text + suffix, text);
    }
}

std::source_location OutsideTree();

TEST(FormatLocation, RelativeInsideTreeAsRecordedOutside)
{
    const auto here = std::source_location::current();
    EXPECT_EQ(FormatLocation(here), fmt::format("{} (core/tests/error_test.cpp:{})", here.function_name(), here.line()));

    const auto outside = OutsideTree();
    EXPECT_EQ(FormatLocation(outside), fmt::format("{} (/usr/include/kz-outside/header.h:42)", outside.function_name()));
}

TEST(Check, LogsCriticalAndRaisesAssertion)
{
    LogCapture log;
    Check(true, "never shown");
    EXPECT_TRUE(log.lines().empty());

    kz::testing::AssertCapture asserts;
    // The + 1 means the very next line, so the Check call has to stay directly below.
    const auto line = std::source_location::current().line() + 1;
    Check(false, "pool exhausted");
    ASSERT_EQ(asserts.count(), 1);
    EXPECT_EQ(asserts.last_message(), "pool exhausted");
    EXPECT_EQ(asserts.last_line(), static_cast<int>(line));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::critical);
    EXPECT_EQ(log.lines()[0].text.rfind("pool exhausted at ", 0), 0u);
}

TEST(Check, WithoutAssertionHandlerOnlyLogs)
{
    LogCapture log;
    // The previous handler is put back afterwards, so that later tests still see assertions.
    auto previous = wxSetAssertHandler(nullptr);
    Check(false, "no handler");
    wxSetAssertHandler(previous);
    EXPECT_EQ(log.CountContaining("no handler at "), 1);
}

TEST(LogDebugAt, LogsAtDebugWithLocation)
{
    LogCapture log;
    // As above, the logging call must stay on the line directly after this one.
    const auto line = std::source_location::current().line() + 1;
    LogDebugAt("AsyncSeq: invalid sequence");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::debug);
    EXPECT_NE(log.lines()[0].text.find(fmt::format("AsyncSeq: invalid sequence at "), 0), std::string::npos);
    EXPECT_NE(log.lines()[0].text.find(fmt::format("core/tests/error_test.cpp:{})", line)), std::string::npos);
}

TEST(IsCancellation, TerminalAndAbortedOnly)
{
    // A task that ended normally hands over a null pointer, which must not count as cancelled.
    EXPECT_FALSE(IsCancellation(nullptr));
    EXPECT_TRUE(IsCancellation(std::make_exception_ptr(std::system_error(make_error_code(Errc::terminal)))));
    EXPECT_TRUE(IsCancellation(std::make_exception_ptr(std::system_error(asio::error::operation_aborted))));
    EXPECT_FALSE(IsCancellation(std::make_exception_ptr(std::system_error(make_error_code(Errc::timeout)))));
    EXPECT_FALSE(IsCancellation(std::make_exception_ptr(std::runtime_error("x"))));
}

// Kept last: the line directives below rename the rest of this file.
std::source_location OutsideTree()
{
#line 42 "/usr/include/kz-outside/header.h"
    return std::source_location::current();
}

} // namespace
} // namespace kz
