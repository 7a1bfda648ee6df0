/*
 * Works out the install and source-tree folders once per process and hands out references to the
 * cached paths. The install root is the base of the bin, res, data and tmp folders, while the
 * roots list puts a usable source tree ahead of it.
 */
#include "kz/dirs.h"

#include <cstdlib>

namespace kz {
namespace {

namespace fs = std::filesystem;

fs::path InstallRoot()
{
    const char* env = std::getenv("KZ_ROOT");
    return fs::path(env && *env ? env : KZ_INSTALL_ROOT_DEFAULT);
}

fs::path DevRoot()
{
    const char* env = std::getenv("KZ_DEV_ROOT");
    // Unlike KZ_ROOT, a variable set to nothing is not ignored here: it gives an empty root, which
    // turns the source tree off.
    fs::path root = env ? fs::path(env) : fs::path(KZ_SOURCE_TREE);
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) {
        return {};
    }
    return root;
}

const fs::path& Created(const fs::path& dir)
{
    // Does nothing when the folder exists and throws when it cannot be made.
    fs::create_directories(dir);
    return dir;
}

} // namespace

const fs::path& GetDevRoot()
{
    static const fs::path root = DevRoot();
    return root;
}

const std::vector<fs::path>& GetRoots()
{
    static const std::vector<fs::path> roots = [] {
        std::vector<fs::path> list;
        if (!GetDevRoot().empty()) {
            list.push_back(GetDevRoot());
        }
        list.push_back(GetRootDir());
        return list;
    }();
    return roots;
}

const fs::path& GetRootDir()
{
    static const fs::path root = InstallRoot();
    return root;
}

const fs::path& GetBinDir()
{
    static const fs::path dir = GetRootDir() / "bin";
    return dir;
}

const fs::path& GetResDir()
{
    static const fs::path dir = GetRootDir() / "res";
    return Created(dir);
}

const fs::path& GetDataDir()
{
    static const fs::path dir = GetRootDir() / "data";
    return Created(dir);
}

const fs::path& GetTmpDir()
{
    static const fs::path dir = GetRootDir() / "tmp";
    return Created(dir);
}

} // namespace kz
