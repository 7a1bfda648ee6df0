#pragma once

// The HDF5-side record of one recorded column and the rules its writers share.

#include "kz/h5_dataset.h"
#include "kz/h5_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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

} // namespace kz
