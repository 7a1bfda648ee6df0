#pragma once

// The HDF5-side record of one recorded column and the rules its writers share.

#include "kz/h5_dataset.h"
#include "kz/h5_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kz {

// The data path of a variable-length column: "{parent}/__data__/{leaf}" from the name split at its
// last "/" (a name without "/" is both parent and leaf).
std::string MakeDataPath(std::string_view name);

// The float nearest to a double; a finite double beyond the float range becomes an infinity of its sign.
float NearestFloat(double value) noexcept;

// One column's dataset and the rows written to it so far. Used on the HDF5 thread only, by one work
// item at a time. Writing continues after the rows the dataset held when it was opened: a stored
// recording is never shrunk or overwritten.
class H5Column {
public:
    struct Piece {
        const void* data;
        uint64_t rows;
    };

    // Opens or creates the dataset (a non-zero chunk cache in bytes goes on its access list). On an
    // exception the identifiers opened so far are closed again.
    void Open(const std::shared_ptr<H5File>& file, const std::string& name, uint64_t chunk_rows, H5TypeGetter type,
              std::size_t chunk_cache_bytes = 0);
    // Appends the pieces after the rows written, with one extent change and one write per piece.
    // Never throws. A failure is logged ("H5Appender: write of rows {}..{} to {} failed"), the extent is
    // set back and the file marked failed; nothing more is written to a failed file.
    void Append(const std::vector<Piece>& pieces) noexcept;
    void Append(const void* data, uint64_t rows) noexcept { Append(std::vector<Piece>{{data, rows}}); }
    // Closes the dataset and flushes the file; a failed flush marks the file failed. Once the file has
    // failed, every open column of the file is first set back to its committed rows. Never throws.
    void Close() noexcept;
    // The rows written count as in the file (after a successful flush of the file).
    void Commit() noexcept { committed_rows_ = rows_written_; }
    // Drops the rows written after the last commit from the dataset's extent: their data may not have
    // reached the file. Nothing more is written afterwards. Never throws.
    void RollBack() noexcept;
    // The last step of a writer, from its owner's thread: appends the remaining rows and closes, on the
    // HDF5 thread, and waits for it. Never throws.
    void Finish(const void* data, uint64_t rows) noexcept;

    hid_t GetId() const noexcept { return dataset_.GetId(); }
    H5Dataset& GetDataset() noexcept { return dataset_; }
    uint64_t GetChunkRows() const noexcept { return dataset_.GetChunkRows(); }
    // Rows the dataset held when it was opened.
    uint64_t GetStoredRows() const noexcept { return stored_rows_; }
    uint64_t GetRowsWritten() const noexcept { return rows_written_; }
    uint64_t GetCommittedRows() const noexcept { return committed_rows_; }
    // The most a flush may write for this column: the rows since the last commit and one chunk.
    uint64_t GetFlushBytes() const noexcept
    {
        return (rows_written_ - committed_rows_ + dataset_.GetChunkRows()) * dataset_.GetRowBytes();
    }

private:
    void Fail(const std::string& what) noexcept;

    H5Dataset dataset_;
    uint64_t rows_written_ = 0;
    uint64_t stored_rows_ = 0;
    uint64_t committed_rows_ = 0;
    H5File* file_ = nullptr;
    std::string name_;
};

// Rows gathered for one write of a column, in storage that is kept over the writes that reuse it (see
// H5RowBuffers). The rows are copied as bytes, a run of them with one memcpy, into storage that is never
// filled beforehand: its pages are first touched by the rows themselves. Grows when more rows come than
// it holds.
template <class T>
class H5Rows {
    static_assert(std::is_trivially_copyable_v<T>, "column rows are stored as their bytes");

public:
    H5Rows() = default;
    explicit H5Rows(uint64_t capacity) { Grow(capacity); }
    ~H5Rows() { Free(); }
    H5Rows(H5Rows&& other) noexcept
        : rows_(std::exchange(other.rows_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0))
    {
    }
    H5Rows& operator=(H5Rows&& other) noexcept
    {
        if (this != &other) {
            Free();
            rows_ = std::exchange(other.rows_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    H5Rows(const H5Rows&) = delete;
    H5Rows& operator=(const H5Rows&) = delete;

    const T* data() const noexcept { return rows_; }
    uint64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }

    void push_back(const T& row) { append(&row, 1); }
    void append(const T* rows, uint64_t count)
    {
        if (count == 0) {
            return;
        }
        if (size_ + count > capacity_) {
            Grow(std::max<uint64_t>(size_ + count, 2 * capacity_));
        }
        std::memcpy(rows_ + size_, rows, count * sizeof(T));
        size_ += count;
    }

private:
    void Grow(uint64_t capacity)
    {
        T* bigger = std::allocator<T>().allocate(capacity);
        if (size_ > 0) {
            std::memcpy(bigger, rows_, size_ * sizeof(T));
        }
        Free();
        rows_ = bigger;
        capacity_ = capacity;
    }
    void Free() noexcept
    {
        if (rows_) {
            std::allocator<T>().deallocate(rows_, capacity_);
        }
    }

    T* rows_ = nullptr;
    uint64_t capacity_ = 0;
    uint64_t size_ = 0;
};

// The row buffers of one column: its writer fills one, hands it to a write task on the HDF5 thread and
// goes on with another; the task gives it back once written. So a recording allocates (and touches the
// pages of) a few buffers per column, not one per chunk. Take and Give may run on different threads.
template <class T>
class H5RowBuffers {
public:
    // Buffers made from now on hold a chunk of this many rows.
    void SetCapacity(uint64_t rows) { capacity_ = rows; }

    H5Rows<T> Take()
    {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                H5Rows<T> rows = std::move(free_.back());
                free_.pop_back();
                return rows;
            }
        }
        return H5Rows<T>(capacity_);
    }
    // Keeps the buffer for a later Take unless enough are kept already.
    void Give(H5Rows<T>&& rows) noexcept
    {
        rows.clear();
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept) {
            free_.push_back(std::move(rows));
        }
    }

private:
    // One being filled, one being written and one waiting fit; a few more cover bursts.
    static constexpr std::size_t kKept = 4;

    std::mutex mutex_;
    std::vector<H5Rows<T>> free_ = [] {
        std::vector<H5Rows<T>> kept;
        kept.reserve(kKept);
        return kept;
    }();
    uint64_t capacity_ = 0;
};

// Rows from the given row to the end of its chunk: a writer that gathers this many next hands over whole
// chunks again after a flush point handed over part of one.
inline uint64_t RowsToChunkEnd(uint64_t row, uint64_t chunk_rows) noexcept
{
    return chunk_rows - row % chunk_rows;
}

} // namespace kz
