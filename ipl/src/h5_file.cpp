#include "kz/h5_file.h"

#include "kz/h5_thread.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unordered_map>

namespace kz {
namespace {

namespace fs = std::filesystem;

// Files open in this process by the path they were opened with. HDF5 thread only. Made before main
// so that it outlives the HDF5 thread, whose last items may still close files at exit.
std::unordered_map<fs::path, std::weak_ptr<H5File>> g_open_files;

std::shared_ptr<H5File> OpenStep(const fs::path& path)
{
    if (const auto it = g_open_files.find(path); it != g_open_files.end()) {
        if (std::shared_ptr<H5File> live = it->second.lock()) {
            return live;
        }
        g_open_files.erase(it);
    }
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) {
        throw fs::filesystem_error("exists", path, ec);
    }
    const hid_t id = exists ? H5Check(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT))
                            : H5Check(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT));
    auto file = std::make_shared<H5File>(id, path);
    g_open_files[path] = file;
    return file;
}

void CloseStep(hid_t id, const fs::path& path)
{
    if (id != H5I_INVALID_HID) {
        H5Fclose(id);
    }
    // An Open that ran after the last holder let go has registered a new object under the path:
    // that entry stays.
    if (const auto it = g_open_files.find(path); it != g_open_files.end() && it->second.expired()) {
        g_open_files.erase(it);
    }
}

} // namespace

H5File::H5File(hid_t id, std::filesystem::path path) noexcept : id_(id), path_(std::move(path)) {}

H5File::~H5File()
{
    try {
        H5Call([this] { CloseStep(id_, path_); });
    } catch (...) {
        detail::LogH5WorkFailure(std::current_exception());
    }
}

std::shared_ptr<H5File> H5File::Open(const std::filesystem::path& path)
{
    return H5Call([&path] { return OpenStep(path); });
}

void H5File::Flush() noexcept
{
    if (H5Fflush(id_, H5F_SCOPE_LOCAL) < 0) {
        try {
            const std::string what = fmt::format("H5File: flush of {} failed", path_.string());
            spdlog::error("{}", what);
            SetFailed(what);
        } catch (...) {
            // logging never raises
        }
    }
}

void H5File::SetFailed(const std::string& what)
{
    std::lock_guard lock(failure_mutex_);
    if (!failed_.load(std::memory_order_relaxed)) {
        failure_ = what;
        failed_.store(true, std::memory_order_release);
    }
}

std::string H5File::GetFailure() const
{
    std::lock_guard lock(failure_mutex_);
    return failure_;
}

bool H5File::Exists(const std::string& name) const noexcept
{
    return H5LinkExists(id_, name);
}

bool H5LinkExists(hid_t loc, const std::string& name) noexcept
{
    if (name.empty()) {
        return false;
    }
    std::size_t pos = name.front() == '/' ? 1 : 0;
    for (std::size_t slash; (slash = name.find('/', pos)) != std::string::npos; pos = slash + 1) {
        const std::string prefix = name.substr(0, slash);
        if (H5Lexists(loc, prefix.c_str(), H5P_DEFAULT) < 1) {
            return false;
        }
    }
    return H5Lexists(loc, name.c_str(), H5P_DEFAULT) > 0;
}

} // namespace kz
