// gtest main for every test program: points both roots at fresh temporary folders (tests never write
// into the source tree), puts the configuration and the standard folders back after every test (so no test
// leaks settings or files into the next one when a whole program runs in one process) and turns wx
// assertions into test failures instead of modal dialogs.
#include "kz/testing/test_env.h"

#include "kz/res.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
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

// After every test, both roots are as the process found them (empty): the resource folders (configuration
// and icons) of both roots and the standard folders below the installation root are removed, and the
// configuration store reloads, dropping every value a test set without saving it. The test's fixture is
// gone by then, so nothing of the test still reads the store.
class RestoreRoots final : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        // The reload's own lines ("loaded 0 icons") are not the test's.
        const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
        const spdlog::level::level_enum level = logger ? logger->level() : spdlog::level::info;
        if (logger) {
            logger->set_level(spdlog::level::warn);
        }
        try {
            for (const fs::path& root : {g_dev, g_install}) {
                fs::remove_all(root / "res");
            }
            for (const char* dir : {"bin", "data", "tmp"}) {
                fs::remove_all(g_install / dir);
            }
            Res::LoadConfig();
            Res::LoadIcons();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "cannot restore the roots after " << test.test_suite_name() << "." << test.name()
                          << ": " << e.what();
        }
        if (logger) {
            logger->set_level(level);
        }
    }
};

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
    ::testing::UnitTest::GetInstance()->listeners().Append(new RestoreRoots);
    const int result = RUN_ALL_TESTS();

    std::error_code ec;
    if (!std::getenv("KZ_KEEP_TEST_ROOT")) {
        fs::remove_all(g_base, ec);
    }
    return result;
}
