#pragma once

#include "kz/h5_attribute.h"

#include <cstdint>
#include <hdf5.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kz {

// One open one-dimensional, chunked, extendible dataset (one row per element). HDF5 thread only;
// used by one work item at a time. Close must have run before the handle is destroyed.
class H5Dataset : public H5Attribute {
public:
    H5Dataset() = default;
    ~H5Dataset() override = default;
    H5Dataset(const H5Dataset&) = delete;
    H5Dataset& operator=(const H5Dataset&) = delete;

    hid_t GetId() const override { return dataset_; }

    // Keeps the owner (the file), takes the element type from the getter, then opens the dataset at
    // name when it exists (its stored extent and chunk rows are kept; the element type is the memory
    // type of every write) or creates it with chunk_rows rows per chunk. A non-zero chunk cache (bytes)
    // is set on the dataset's access list.
    void OpenOrCreate(std::shared_ptr<H5Attribute> owner, const std::string& name, hsize_t chunk_rows,
                      H5TypeGetter type, std::size_t chunk_cache_bytes = 0);
    // Link test relative to the owner; false for a missing parent group, never throws.
    bool Exists(const std::string& name) const noexcept;
    // Sets the extent to rows (a smaller extent drops the rows beyond it).
    void Extend(hsize_t rows);
    // Writes count rows at start; the rows must lie inside the extent. Returns count. The chunks the rows
    // fill completely go straight to the file when the dataset stores the rows as they are in memory
    // (no filter, the same type), without a copy into the chunk cache; the others go through it.
    hsize_t Write(hsize_t start, const void* data, hsize_t count);
    // Writes one row of data per listed row number; the list must be strictly ascending.
    hsize_t Write(const std::vector<uint64_t>& rows, const void* data);
    // Reads up to count rows from start (clipped to the extent) into buffer(n); returns n.
    template <class F>
    hsize_t Read(hsize_t start, hsize_t count, F&& buffer)
    {
        return ReadRange(start, count, H5BufferFn(buffer));
    }
    // Reads the listed rows (strictly ascending) into buffer(n); returns n.
    template <class F>
    hsize_t Read(const std::vector<uint64_t>& rows, F&& buffer)
    {
        return ReadRows(rows, H5BufferFn(buffer));
    }
    // Closes dataspaces, dataset and type, then flushes the file (unless told not to); returns the
    // flush status.
    herr_t Close(bool flush = true);

    hsize_t GetRows() const noexcept { return rows_; }
    hsize_t GetChunkRows() const noexcept { return chunk_rows_; }
    // Bytes of one row in memory (0 while closed).
    std::size_t GetRowBytes() const noexcept { return type_ >= 0 ? H5Tget_size(type_) : 0; }
    const std::shared_ptr<H5Attribute>& GetOwner() const noexcept { return owner_; }

private:
    void Open(const std::string& name, hid_t access);
    void Create(const std::string& name, hsize_t chunk_rows, hid_t access);
    // Selects the listed rows on the file space and sizes the memory space to match.
    void SelectRows(const std::vector<uint64_t>& rows);
    void WriteRange(hsize_t start, const void* data, hsize_t count);
    hsize_t ReadRange(hsize_t start, hsize_t count, H5BufferFn buffer);
    hsize_t ReadRows(const std::vector<uint64_t>& rows, H5BufferFn buffer);

    std::shared_ptr<H5Attribute> owner_;
    hid_t type_ = H5I_INVALID_HID;
    hid_t dataset_ = H5I_INVALID_HID;
    hid_t memory_space_ = H5I_INVALID_HID;
    hid_t file_space_ = H5I_INVALID_HID;
    hsize_t chunk_rows_ = 0;
    hsize_t rows_ = 0;
    // Whole chunks may be written as raw bytes (H5Dwrite_chunk).
    bool direct_chunks_ = false;
    std::vector<std::pair<hsize_t, hsize_t>> ranges_;
};

} // namespace kz
