#include "h5_test_util.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"
#include "kz/testing/test_env.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace kz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DrainH5;
using testing::LogCapture;
using testing::TestDir;

bool IsHdf5File(const fs::path& path)
{
    return H5Call([&] { return H5Fis_hdf5(path.c_str()); }) > 0;
}

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Opens that HDF5 refuses: the failure exception comes back, the file system is left as it was and
// HDF5's reasons reach the log naming the call that failed.
TEST(H5File, RefusedOpensThrowTheFailureAndTouchNothing)
{
    const fs::path dir = TestDir();
    const std::string not_hdf5 = "plain text, not an HDF5 file\n";
    std::ofstream(dir / "notes.txt") << not_hdf5;
    fs::create_directory(dir / "folder.h5");
    std::ofstream(dir / "locked.h5"); // replaced by an HDF5 file below
    H5Call([&] { H5Fclose(H5Fcreate((dir / "locked.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)); });
    // HDF5 locks with flock(): a lock on another open file description blocks it as another process would.
    const int lock_fd = open((dir / "locked.h5").c_str(), O_RDWR);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);

    struct Case {
        const char* what;
        fs::path path;
        const char* call;
    };
    for (const Case& c : {Case{"missing parent folder", dir / "missing" / "x.h5", "H5Fcreate"},
                          Case{"not an HDF5 file", dir / "notes.txt", "H5Fopen"},
                          Case{"a folder at the path", dir / "folder.h5", "H5Fopen"},
                          Case{"locked by another holder", dir / "locked.h5", "H5Fopen"}}) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        try {
            H5File::Open(c.path);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::io_error);
            EXPECT_STREQ(std::string(e.what()).substr(0, 2).c_str(), "h5");
        }
        DrainH5();
        EXPECT_GE(log.CountContaining(fmt::format("(func={}, line=", c.call)), 1);
        EXPECT_GE(log.CountContaining("HDF5 error [0]: "), 1);
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(ReadBytes(dir / "notes.txt"), not_hdf5);
    EXPECT_TRUE(fs::is_directory(dir / "folder.h5"));
    close(lock_fd);
    EXPECT_GE(H5File::Open(dir / "locked.h5")->GetId(), 0);
}

TEST(H5File, UnreadablePathStatusThrowsTheFileSystemError)
{
    const fs::path path = TestDir() / (std::string(300, 'n') + ".h5");
    try {
        H5File::Open(path);
        ADD_FAILURE() << "opened";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::filename_too_long);
        EXPECT_EQ(e.path1(), path);
        EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos) << e.what();
    }
    // The HDF5 thread goes on serving.
    EXPECT_GE(H5File::Open(TestDir() / "next.h5")->GetId(), 0);
}

TEST(H5File, CreatesOpensAndKeepsContents)
{
    const fs::path path = TestDir() / "new.h5";
    {
        const auto file = H5File::Open(path);
        EXPECT_EQ(file->GetPath(), path);
        EXPECT_TRUE(fs::exists(path));
        H5Call([&] { H5Gclose(H5Check(H5Gcreate2(file->GetId(), "kept", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT))); });
    }
    EXPECT_TRUE(IsHdf5File(path));
    const auto file = H5File::Open(path);
    EXPECT_TRUE(H5Call([&] { return file->Exists("/kept"); }));
}

TEST(H5File, OneLiveObjectPerPath)
{
    const fs::path dir = TestDir();
    const fs::path path = dir / "shared.h5";
    std::weak_ptr<H5File> old;
    {
        const auto a = H5File::Open(path);
        const auto b = H5File::Open(path);
        EXPECT_EQ(a, b);
        EXPECT_EQ(H5File::Open(dir.string() + "//shared.h5"), a) << "runs of separators count as one";
        // Relative and absolute names of one file are two keys, two objects, two identifiers.
        const fs::path cwd = fs::current_path();
        fs::current_path(dir);
        const auto relative = H5File::Open("shared.h5");
        fs::current_path(cwd);
        EXPECT_NE(relative, a);
        EXPECT_NE(relative->GetId(), a->GetId());
        old = a;
    }
    EXPECT_TRUE(old.expired());
    const auto again = H5File::Open(path);
    EXPECT_GE(again->GetId(), 0);
    EXPECT_EQ(H5File::Open(path), again);
}

// An Open that runs after the last holder let go but before that object's close step keeps its own
// registry entry: a later Open still finds it.
TEST(H5File, CloseStepLeavesTheEntryOfANewerObject)
{
    const fs::path path = TestDir() / "race.h5";
    auto first = std::make_shared<std::shared_ptr<H5File>>(H5File::Open(path));

    std::promise<void> gate;
    std::shared_future<void> open_gate = gate.get_future().share();
    H5Post([open_gate] { open_gate.wait(); });
    // Queued behind the gate, while the first object is still alive.
    auto second = std::async(std::launch::async, [&] { return H5File::Open(path); });
    std::this_thread::sleep_for(300ms);
    // The last holder lets go: its close step is queued behind the Open.
    std::thread releaser([first] { first->reset(); });
    first.reset();
    std::this_thread::sleep_for(300ms);
    gate.set_value();
    releaser.join();

    const auto reopened = second.get();
    EXPECT_GE(reopened->GetId(), 0);
    EXPECT_EQ(H5File::Open(path), reopened);
}

} // namespace
} // namespace kz
