#pragma once

#include "kz/h5_attribute.h"

#include <atomic>
#include <filesystem>
#include <hdf5.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kz {

class H5Column;

// An open HDF5 file; at most one live object per path in the process. Opened, created and closed on
// the HDF5 thread; the callers block until that is done.
class H5File final : public H5Attribute {
public:
    // Takes over an open identifier (used only by Open, on the HDF5 thread).
    H5File(hid_t id, std::filesystem::path path) noexcept;
    // Closes the file on the HDF5 thread and waits for it.
    ~H5File() override;
    H5File(const H5File&) = delete;
    H5File& operator=(const H5File&) = delete;

    // Opens the file read-write when the path exists, creates it otherwise; returns the live object
    // when the path is open already. Throws std::system_error (io_error, "h5") when HDF5 refuses the
    // file and std::filesystem::filesystem_error when the path's status cannot be read.
    static std::shared_ptr<H5File> Open(const std::filesystem::path& path);

    hid_t GetId() const override { return id_; }
    const std::filesystem::path& GetPath() const noexcept { return path_; }
    // True when the link (and every group on its way) exists. Never throws. HDF5 thread only.
    bool Exists(const std::string& name) const noexcept;

    // Hands everything written so far to the operating system (HDF5 thread only), so that a crash
    // later keeps it; a failure marks the file failed. After a successful flush every open column
    // counts its rows as committed. A flush is not started when the disk has less room left than it
    // could need (the rows and data written since the last flush, a chunk of every column and the
    // metadata): the file is marked failed instead, since a flush that runs out of room half-way
    // leaves an index updated without its data. Never throws.
    void Flush() noexcept;

    // The columns open on the file (HDF5 thread only): a flush commits their rows, and once the file
    // has failed each is set back to its committed rows, so that no row whose data may not have
    // reached the file stays visible.
    void AddColumn(H5Column* column);
    void RemoveColumn(H5Column* column) noexcept;
    // Sets every open column back to its committed rows (HDF5 thread only). Never throws.
    void RollBack() noexcept;

    // Write failures. The first failure of a write to the file is kept; from then on the appenders
    // skip their writes to it (so no column is overwritten or shifted), and the recording ends with
    // an error. Any thread.
    void SetFailed(const std::string& what);
    // A write to the file or its flush failed (HDF5 thread only): marks the file failed as SetFailed
    // does and fences the file off, so that nothing more is written to it and it stays as its last
    // successful flush left it (what the failed write left half-done is never completed by an index
    // pointing into it).
    void SetWriteFailed(const std::string& what);
    bool HasFailed() const noexcept { return failed_.load(std::memory_order_acquire); }
    // The first failure's text; empty while nothing failed.
    std::string GetFailure() const;

private:
    // Makes every later write to the file fail (HDF5 thread only).
    void Fence() noexcept;

    hid_t id_;
    std::filesystem::path path_;
    std::atomic<bool> failed_{false};
    std::vector<H5Column*> columns_;
    bool fenced_ = false;
    mutable std::mutex failure_mutex_;
    std::string failure_;
};

// The link existence test of the file and the datasets: an empty name gives false; every group on
// the way is tested first, so a missing parent gives false without an HDF5 error.
bool H5LinkExists(hid_t loc, const std::string& name) noexcept;

} // namespace kz
