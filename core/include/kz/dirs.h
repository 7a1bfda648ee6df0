#pragma once

#include <filesystem>
#include <vector>

namespace kz {

// The two roots, each holding res/config and res/icons, in merge order: the development root (the top
// of the source tree, only when it exists; KZ_DEV_ROOT overrides it, an empty value disables it),
// then the installation root (a build-time default that KZ_ROOT overrides).
const std::vector<std::filesystem::path>& GetRoots();
const std::filesystem::path& GetDevRoot(); // empty when there is none

// Standard folders below the installation root. The res, data and tmp getters create the folder
// (and its parents) on every call; a folder that cannot be created raises std::filesystem::filesystem_error
// naming the path.
const std::filesystem::path& GetRootDir();
const std::filesystem::path& GetBinDir();
const std::filesystem::path& GetResDir();
const std::filesystem::path& GetDataDir();
const std::filesystem::path& GetTmpDir();

} // namespace kz
