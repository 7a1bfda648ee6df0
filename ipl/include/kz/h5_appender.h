#pragma once

#include "kz/h5_column.h"
#include "kz/h5_thread.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace kz {

// The writer of one column of fixed-size rows. Append gathers rows and hands every chunk's worth to
// the HDF5 thread without waiting; the constructor (open or create) and the destructor (last rows,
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
            threshold_ = column_.GetChunkRows();
        });
        pending_.reserve(threshold_);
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
        if (pending_.size() >= threshold_ && !held_) {
            HandOver();
        }
    }

    // Hands every pending row to the HDF5 thread now (a flush point). Never waits.
    void HandOver()
    {
        if (pending_.empty()) {
            return;
        }
        H5Post([column = &column_, rows = std::move(pending_)] { column->Append(rows.data(), rows.size()); });
        pending_ = std::vector<T>();
        pending_.reserve(threshold_);
    }
    // While held, Append keeps every row pending until HandOver (the owner decides which rows reach the
    // file together); released, the next Append hands over what has gathered.
    void SetHeld(bool held) noexcept { held_ = held; }

    hid_t GetId() const override { return column_.GetId(); }
    // Rows the dataset already held when it was opened (a recording continues after them).
    uint64_t GetStoredRows() const noexcept { return column_.GetStoredRows(); }

private:
    H5Column column_;
    std::vector<T> pending_;
    uint64_t threshold_ = 0;
    bool held_ = false;
};

} // namespace kz
