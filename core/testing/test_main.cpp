// gtest main for every test program: points both roots at fresh temporary folders (tests never write
// into the source tree) and turns wx assertions into test failures instead of modal dialogs.
#include "kz/testing/test_env.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <wx/debug.h>
#include <wx/string.h>

namespace kz::testing {
namespace {

namespace fs = std::filesystem;

fs::path g_base;
fs::path g_dev;
fs::path g_install;

void OnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg)
{
    ADD_FAILURE() << "wx assertion at " << file.utf8_string() << ":" << line << " in " << func.utf8_string()
                  << ": " << cond.utf8_string() << " - " << msg.utf8_string();
}

void RecordAssert(const wxString& file, int line, const wxString&, const wxString&, const wxString& msg)
{
    CaptureAssert(file.utf8_string(), line, msg.utf8_string());
}

} // namespace

AssertCapture* AssertCapture::current_ = nullptr;

void CaptureAssert(const std::string& file, int line, const std::string& message)
{
    if (AssertCapture* c = AssertCapture::current_) {
        ++c->count_;
        c->file_ = file;
        c->line_ = line;
        c->message_ = message;
    }
}

AssertCapture::AssertCapture()
{
    current_ = this;
    wxSetAssertHandler(RecordAssert);
}

AssertCapture::~AssertCapture()
{
    wxSetAssertHandler(OnAssert);
    current_ = nullptr;
}

const fs::path& DevRoot()
{
    return g_dev;
}

const fs::path& InstallRoot()
{
    return g_install;
}

} // namespace kz::testing

int main(int argc, char** argv)
{
    using namespace kz::testing;
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "kz-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    g_base = pattern;
    g_dev = g_base / "dev";
    g_install = g_base / "install";
    fs::create_directories(g_dev);
    fs::create_directories(g_install);
    setenv("KZ_DEV_ROOT", g_dev.c_str(), 1);
    setenv("KZ_ROOT", g_install.c_str(), 1);
    wxSetAssertHandler(OnAssert);

    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();

    std::error_code ec;
    if (!std::getenv("KZ_KEEP_TEST_ROOT")) {
        fs::remove_all(g_base, ec);
    }
    return result;
}
