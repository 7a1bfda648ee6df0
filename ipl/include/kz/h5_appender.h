#pragma once

#include "kz/h5_column.h"
#include "kz/h5_thread.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace kz {

// The rows a column's writer gathers for the HDF5 thread, in buffers reused over the writes: a hand-over
// posts the write of the rows gathered so far and goes on in another buffer. The room ends at the end of
// the column's chunk, so that hand-overs end at chunk boundaries, also after a flush point handed over
// part of a chunk.
template <class T>
class H5PendingRows {
public:
    // Once the column is open: the pending rows follow the rows it holds.
    void Start(const H5Column& column)
    {
        chunk_rows_ = column.GetChunkRows();
        handed_over_ = column.GetRowsWritten();
        chunk_end_ = RowsToChunkEnd(handed_over_, chunk_rows_);
        buffers_.SetCapacity(chunk_rows_);
        rows_ = buffers_.Take();
    }

    const T* data() const noexcept { return rows_.data(); }
    uint64_t size() const noexcept { return rows_.size(); }
    // Rows that still fit before the end of the chunk (0 once it is reached).
    uint64_t GetRoom() const noexcept { return rows_.size() < chunk_end_ ? chunk_end_ - rows_.size() : 0; }
    void push_back(const T& row) { rows_.push_back(row); }
    void append(const T* rows, uint64_t count) { rows_.append(rows, count); }

    // Posts the write of the pending rows into the column (nothing when there are none). Never waits.
    void HandOver(H5Column& column)
    {
        if (rows_.empty()) {
            return;
        }
        handed_over_ += rows_.size();
        H5Post([column = &column, buffers = &buffers_, rows = std::move(rows_)]() mutable {
            column->Append(rows.data(), rows.size());
            buffers->Give(std::move(rows));
        });
        rows_ = buffers_.Take();
        chunk_end_ = RowsToChunkEnd(handed_over_, chunk_rows_);
    }

private:
    H5RowBuffers<T> buffers_;
    H5Rows<T> rows_;
    uint64_t chunk_rows_ = 0;
    // Rows in the column or on their way there; the pending rows follow them.
    uint64_t handed_over_ = 0;
    // Pending rows that reach the end of a chunk.
    uint64_t chunk_end_ = 0;
};

// The writer of one column of fixed-size rows. Append gathers rows and hands every chunk's worth to
// the HDF5 thread without waiting (the rows of a chunk in the file go together, so that they are written
// as one chunk straight to the file); the constructor (open or create) and the destructor (last rows,
// close, flush) wait for the HDF5 thread and must not run on it. Attribute operations act on the
// column's dataset. Neither copied nor moved.
template <class T>
class H5Appender final : public H5Attribute {
public:
    // The float column takes doubles and stores the nearest float.
    using Value = std::conditional_t<std::is_same_v<T, float>, double, T>;

    H5Appender(std::shared_ptr<H5File> file, const std::string& name, uint64_t chunk_rows)
    {
        H5Call([&] {
            column_.Open(file, name, chunk_rows, &H5Type<T>::Get);
        });
        pending_.Start(column_);
    }

    ~H5Appender() override { column_.Finish(pending_.data(), pending_.size()); }

    H5Appender(const H5Appender&) = delete;
    H5Appender& operator=(const H5Appender&) = delete;

    // Never waits and makes no HDF5 call.
    void Append(const Value& value)
    {
        if constexpr (std::is_same_v<T, float>) {
            pending_.push_back(NearestFloat(value));
        } else {
            pending_.push_back(value);
        }
        if (pending_.GetRoom() == 0 && !held_) {
            HandOver();
        }
    }

    // Hands every pending row to the HDF5 thread now (a flush point). Never waits.
    void HandOver() { pending_.HandOver(column_); }
    // While held, Append keeps every row pending until HandOver (the owner decides which rows reach the
    // file together); released, the next Append hands over what has gathered.
    void SetHeld(bool held) noexcept { held_ = held; }

    hid_t GetId() const override { return column_.GetId(); }
    // Rows the dataset already held when it was opened (a recording continues after them).
    uint64_t GetStoredRows() const noexcept { return column_.GetStoredRows(); }

private:
    H5Column column_;
    H5PendingRows<T> pending_;
    bool held_ = false;
};

} // namespace kz
