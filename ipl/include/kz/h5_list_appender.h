#pragma once

#include "kz/h5_appender.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kz {

// The writer of a column of element lists (patch pixels as uint8_t, contours as cv::Point): an index
// dataset at the column's name with one {offset, size} row per list, counted in elements, and the
// elements back to back at MakeDataPath(name), written in whole data chunks. Append copies the
// elements, with one memcpy per list. Attribute operations act on the index dataset. Construction and
// destruction wait for the HDF5 thread.
template <class T>
class H5ListAppender final : public H5Attribute {
public:
    H5ListAppender(std::shared_ptr<H5File> file, const std::string& name, uint64_t data_chunk, uint64_t index_chunk_rows)
        : index_(file, name, index_chunk_rows)
    {
        H5Call([&] { data_.Open(file, MakeDataPath(name), data_chunk, &H5Type<T>::Get); });
        pending_.Start(data_);
        running_offset_ = data_.GetRowsWritten();
    }

    ~H5ListAppender() override { data_.Finish(pending_.data(), pending_.size()); }

    H5ListAppender(const H5ListAppender&) = delete;
    H5ListAppender& operator=(const H5ListAppender&) = delete;

    // Appends one list of count elements. Never waits.
    void Append(const T* data, uint64_t count)
    {
        index_.Append(H5IndexEntry{running_offset_, count});
        running_offset_ += count;
        while (count > 0) {
            if (pending_.GetRoom() == 0 && !held_) {
                HandOverData();
            }
            // A held set takes the whole list; otherwise the set fills up to the end of the data chunk.
            const uint64_t n = held_ ? count : std::min<uint64_t>(count, pending_.GetRoom());
            pending_.append(data, n);
            data += n;
            count -= n;
        }
        if (pending_.GetRoom() == 0 && !held_) {
            HandOverData();
        }
    }

    // Hands every pending element, then every pending index row, to the HDF5 thread (a flush point):
    // the index never refers beyond the data. Never waits.
    void HandOver()
    {
        HandOverData();
        index_.HandOver();
    }
    // While held, elements and index rows stay pending until HandOver (see H5Appender::SetHeld).
    void SetHeld(bool held) noexcept
    {
        held_ = held;
        index_.SetHeld(held);
    }

    hid_t GetId() const override { return index_.GetId(); }
    // Index rows the column already held when it was opened.
    uint64_t GetStoredRows() const noexcept { return index_.GetStoredRows(); }

private:
    void HandOverData() { pending_.HandOver(data_); }

    H5Column data_;
    H5PendingRows<T> pending_;
    H5Appender<H5IndexEntry> index_;
    uint64_t running_offset_ = 0;
    bool held_ = false;
};

} // namespace kz
