// Run names from remote clients: plain file names only.
#include "kz/error.h"
#include "kz/run_name.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace kz {
namespace {

// Marks the permitted edge of each rule: the empty name, single dots even in front, spaces and
// brackets, UTF-8 bytes above 0x7F, and a name of exactly kMaxRunNameLength bytes.
TEST(RunName, PlainNamesPass)
{
    for (const std::string& name : std::vector<std::string>{"", "run1", "Sample 12 (blue)", "a.b", ".hidden", "x-y_z", "Probe \xC3\xA4\xC3\xB6",
                                   std::string(kMaxRunNameLength, 'n')}) {
        EXPECT_NO_THROW(CheckRunName(name)) << name;
    }
}

TEST(RunName, NamesThatReachOutsideTheFolderAreRefused)
{
    struct Case {
        // A std::string with an explicit length can hold the embedded NUL case: all 5 bytes of
        // "nul\0x" reach the check, where a C string would end after "nul".
        std::string name;
        const char* rule;
    };
    const Case cases[] = {
        {"/etc/passwd", "contains '/'"},
        {"sub/run", "contains '/'"},
        {"run/", "contains '/'"},
        {"..\\run", "contains '\\'"},
        {"C:run", "contains ':'"},
        {"..", "contains '..'"},
        {"a..b", "contains '..'"},
        {".", "is '.'"},
        {"tab\there", "control character"},
        {std::string("nul\0x", 5), "control character"},
        {"del\x7F", "control character"},
        {"line\n", "control character"},
        {std::string(kMaxRunNameLength + 1, 'n'), "longer than 200 bytes"},
    };
    for (const Case& c : cases) {
        try {
            CheckRunName(c.name);
            ADD_FAILURE() << c.name << " passed";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument)) << c.name;
            // Searches within what() because a system_error also adds the code's own message to
            // the text.
            EXPECT_NE(std::string(e.what()).find(c.rule), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

} // namespace
} // namespace kz
