#include "kz/h5_file.h"

#include "kz/h5_column.h"
#include "kz/h5_thread.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>

namespace kz {
namespace {

namespace fs = std::filesystem;

// Room for the metadata a flush writes (object headers, chunk indexes, the superblock).
constexpr uint64_t kFlushMetadataBytes = 1 << 20;

// The bytes the file may still grow by: the room on its disk, and below the process's file-size limit.
uint64_t RoomLeft(const fs::path& path)
{
    uint64_t room = std::numeric_limits<uint64_t>::max();
    struct statvfs disk {};
    if (statvfs(path.c_str(), &disk) == 0) {
        room = uint64_t{disk.f_bavail} * disk.f_frsize;
    }
    struct rlimit limit {};
    struct stat file {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && stat(path.c_str(), &file) == 0) {
        const auto size = static_cast<uint64_t>(file.st_size);
        room = std::min<uint64_t>(room, limit.rlim_cur > size ? limit.rlim_cur - size : 0);
    }
    return room;
}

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
    if (HasFailed()) {
        return;
    }
    uint64_t needed = kFlushMetadataBytes;
    for (const H5Column* column : columns_) {
        needed += column->GetFlushBytes();
    }
    if (const uint64_t room = RoomLeft(path_); room < needed) {
        try {
            const std::string what = fmt::format("H5File: {} is not flushed: there are {} bytes left for it, the "
                                                 "flush may need {}",
                                                 path_.string(), room, needed);
            spdlog::error("{}", what);
            SetWriteFailed(what);
        } catch (...) {
            // logging never raises
        }
        return;
    }
    if (H5Fflush(id_, H5F_SCOPE_LOCAL) >= 0) {
        for (H5Column* column : columns_) {
            column->Commit();
        }
    } else {
        try {
            const std::string what = fmt::format("H5File: flush of {} failed", path_.string());
            spdlog::error("{}", what);
            SetWriteFailed(what);
        } catch (...) {
            // logging never raises
        }
    }
}

void H5File::AddColumn(H5Column* column)
{
    columns_.push_back(column);
}

void H5File::RemoveColumn(H5Column* column) noexcept
{
    std::erase(columns_, column);
}

void H5File::RollBack() noexcept
{
    for (H5Column* column : columns_) {
        column->RollBack();
    }
}

void H5File::SetFailed(const std::string& what)
{
    {
        std::lock_guard lock(failure_mutex_);
        if (failed_.load(std::memory_order_relaxed)) {
            return;
        }
        failure_ = what;
        failed_.store(true, std::memory_order_release);
    }
}

void H5File::SetWriteFailed(const std::string& what)
{
    SetFailed(what);
    Fence();
}

void H5File::Fence() noexcept
{
    void* handle = nullptr;
    if (fenced_ || id_ < 0 || H5Fget_vfd_handle(id_, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
        return;
    }
    // The same file, read-only, in place of the writable descriptor: reads go on, writes fail.
    const int fd = *static_cast<int*>(handle);
    const int read_only = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (read_only >= 0 && dup2(read_only, fd) >= 0) {
        fenced_ = true;
        spdlog::warn("H5File: {} is left as its last flush wrote it", path_.string());
    }
    if (read_only >= 0) {
        close(read_only);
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
