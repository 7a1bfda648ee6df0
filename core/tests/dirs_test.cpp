/*
 * Checks the folder getters against the roots that the test environment provides: the paths, the
 * creation of missing folders on each call, and the error when creation fails. The tests delete
 * and replace real folders below the installation root, so they put back what they break.
 */
#include "kz/dirs.h"
#include "kz/testing/test_env.h"

#include <fstream>
#include <gtest/gtest.h>

namespace kz {
namespace {

namespace fs = std::filesystem;

TEST(StandardFolders, BelowTheInstallationRootAndCreated)
{
    const fs::path root = kz::testing::InstallRoot();
    EXPECT_EQ(GetRootDir(), root);
    EXPECT_EQ(GetBinDir(), root / "bin");
    // The getter has just been called, so this shows that it only names the folder and does not
    // create it.
    EXPECT_FALSE(fs::exists(GetBinDir()));
    using Getter = const fs::path& (*)();
    for (Getter getter : {Getter(&GetResDir), Getter(&GetDataDir), Getter(&GetTmpDir)}) {
        const fs::path dir = (*getter)();
        EXPECT_EQ(dir.parent_path(), root);
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        // Created again when it goes away.
        fs::remove_all(dir);
        EXPECT_TRUE(fs::is_directory((*getter)())) << dir;
    }
    EXPECT_EQ(GetDataDir(), root / "data");
    EXPECT_EQ(GetTmpDir(), root / "tmp");
}

TEST(StandardFolders, RootsInMergeOrder)
{
    ASSERT_EQ(GetRoots().size(), 2u);
    EXPECT_EQ(GetRoots()[0], kz::testing::DevRoot());
    EXPECT_EQ(GetRoots()[1], kz::testing::InstallRoot());
}

TEST(StandardFolders, FolderThatCannotBeCreatedNamesThePath)
{
    // A plain file where the data folder should be.
    const fs::path data = kz::testing::InstallRoot() / "data";
    fs::remove_all(data);
    { std::ofstream(data) << "x"; }
    try {
        (void)GetDataDir();
        FAIL() << "expected a filesystem error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find(data.string()), std::string::npos) << e.what();
    }
    // Clears the way for later calls to create the folder again.
    fs::remove(data);
}

} // namespace
} // namespace kz
