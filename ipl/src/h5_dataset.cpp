/*
 * Handles one growable, one-dimensional, chunked HDF5 dataset whose rows are written and read by
 * range or by row list. OpenOrCreate comes first and fills the handles; Extend must then raise the
 * extent before Write can reach new rows. Transfers share file_space_ and memory_space_, setting
 * the selection and the size anew each time, so two of them must not overlap. Close gives the
 * handles back and can flush the file.
 */
#include "kz/h5_dataset.h"

#include "h5_handle.h"
#include "kz/error.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"

#include <algorithm>
#include <fmt/format.h>

namespace kz {
namespace {

// Rows of the type are plain bytes in memory (no variable-length part held by pointer).
bool HasPlainRows(hid_t type)
{
    // Strings of variable length need their own test because HDF5 reports their class as
    // H5T_STRING, not H5T_VLEN.
    return H5Check(H5Tdetect_class(type, H5T_VLEN)) == 0 && H5Check(H5Tdetect_class(type, H5T_REFERENCE)) == 0 &&
           H5Check(H5Tis_variable_str(type)) == 0;
}

} // namespace

// If a step throws, the ids obtained so far stay in the members; H5Column::Open calls Close to
// release them.
void H5Dataset::OpenOrCreate(std::shared_ptr<H5Attribute> owner, const std::string& name, hsize_t chunk_rows,
                             H5TypeGetter type, std::size_t chunk_cache_bytes)
{
    owner_ = std::move(owner);
    type_ = type();
    H5Handle access(&H5Pclose);
    if (chunk_cache_bytes > 0) {
        access.Reset(H5Check(H5Pcreate(H5P_DATASET_ACCESS)));
        // The weight of 1.0 makes HDF5 evict fully written or read chunks before partly filled
        // ones.
        H5Check(H5Pset_chunk_cache(access, 521, chunk_cache_bytes, 1.0));
    }
    const hid_t dapl = access.get() >= 0 ? access.get() : H5P_DEFAULT;
    if (Exists(name)) {
        Open(name, dapl);
    } else {
        Create(name, chunk_rows, dapl);
    }
}

bool H5Dataset::Exists(const std::string& name) const noexcept
{
    return owner_ && H5LinkExists(owner_->GetId(), name);
}

void H5Dataset::Open(const std::string& name, hid_t access)
{
    dataset_ = H5Check(H5Dopen2(owner_->GetId(), name.c_str(), access));
    const hsize_t zero = 0;
    // The size is only a placeholder, as each transfer sets the extent it needs.
    memory_space_ = H5Check(H5Screate_simple(1, &zero, &zero));
    file_space_ = H5Check(H5Dget_space(dataset_));
    H5Handle plist(&H5Pclose, H5Check(H5Dget_create_plist(dataset_)));
    // The counters hold one dimension: a dataset of another rank or layout is refused before any
    // dimension is read into them.
    if (H5Check(H5Sget_simple_extent_ndims(file_space_)) != 1 || H5Pget_layout(plist) != H5D_CHUNKED) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("dataset '{}' is not a one-dimensional chunked dataset", name));
    }
    hsize_t rows = 0;
    H5Check(H5Sget_simple_extent_dims(file_space_, &rows, nullptr));
    hsize_t chunk = 0;
    H5Check(H5Pget_chunk(plist, 1, &chunk));
    rows_ = rows;
    // The stored chunk size counts from here on, not the one passed to OpenOrCreate.
    chunk_rows_ = chunk;
    H5Handle stored(&H5Tclose, H5Check(H5Dget_type(dataset_)));
    // Direct chunk writes bypass both filters and type conversion, so they need an unfiltered
    // dataset whose stored type equals type_.
    direct_chunks_ =
        H5Check(H5Pget_nfilters(plist)) == 0 && H5Check(H5Tequal(stored, type_)) > 0 && HasPlainRows(type_);
}

void H5Dataset::Create(const std::string& name, hsize_t chunk_rows, hid_t access)
{
    H5Handle links(&H5Pclose, H5Check(H5Pcreate(H5P_LINK_CREATE)));
    H5Check(H5Pset_char_encoding(links, H5T_CSET_UTF8));
    // Paths such as those of MakeDataPath contain groups that may not exist yet.
    H5Check(H5Pset_create_intermediate_group(links, 1));
    H5Handle layout(&H5Pclose, H5Check(H5Pcreate(H5P_DATASET_CREATE)));
    // HDF5 requires a chunked layout for a dataset with an unlimited dimension.
    H5Check(H5Pset_chunk(layout, 1, &chunk_rows));
    const hsize_t zero = 0;
    const hsize_t unlimited = H5S_UNLIMITED;
    memory_space_ = H5Check(H5Screate_simple(1, &zero, &unlimited));
    file_space_ = H5Check(H5Screate_simple(1, &zero, &unlimited));
    dataset_ = H5Check(H5Dcreate2(owner_->GetId(), name.c_str(), type_, file_space_, links, layout, access));
    rows_ = 0;
    chunk_rows_ = chunk_rows;
    // The dataset was just made with type_ and without filters, so only the row format is left to
    // check.
    direct_chunks_ = HasPlainRows(type_);
}

// Also shrinks: H5Column uses it to cut the extent back after a failed write or on a rollback.
void H5Dataset::Extend(hsize_t rows)
{
    if (rows == rows_) {
        return;
    }
    H5Check(H5Dset_extent(dataset_, &rows));
    H5Check(H5Sclose(file_space_));
    // Marked invalid first, so that a failure of the next call does not leave a closed id for
    // Close to close again.
    file_space_ = H5I_INVALID_HID;
    file_space_ = H5Check(H5Dget_space(dataset_));
    rows_ = rows;
}

hsize_t H5Dataset::Write(hsize_t start, const void* data, hsize_t count)
{
    // With chunks of 100, rows 250 to 549 give end 550, first 300 and last 500: 250 to 299 and 500
    // to 549 go through WriteRange, chunks 300 and 400 are written directly. Rows 10 to 89 give
    // first 100 and last 0, so no whole chunk is covered.
    const hsize_t end = start + count;
    // The first chunk boundary at or after start, and the last one at or before the end.
    const hsize_t first = (start + chunk_rows_ - 1) / chunk_rows_ * chunk_rows_;
    const hsize_t last = end / chunk_rows_ * chunk_rows_;
    // Rows beyond the extent go to H5Dwrite, which refuses them.
    if (!direct_chunks_ || first >= last || end > rows_) {
        WriteRange(start, data, count);
        return count;
    }
    const std::size_t row_bytes = GetRowBytes();
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (first > start) {
        WriteRange(start, bytes, first - start);
    }
    // Nothing was written to these chunks before, so none of them is in the chunk cache.
    const std::size_t chunk_bytes = chunk_rows_ * row_bytes;
    for (hsize_t at = first; at < last; at += chunk_rows_) {
        // The chunk's position is given in rows, but its size and the source address are in bytes.
        H5Check(H5Dwrite_chunk(dataset_, H5P_DEFAULT, 0, &at, chunk_bytes, bytes + (at - start) * row_bytes));
    }
    if (end > last) {
        WriteRange(last, bytes + (last - start) * row_bytes, end - last);
    }
    return count;
}

void H5Dataset::WriteRange(hsize_t start, const void* data, hsize_t count)
{
    H5Check(H5Sselect_hyperslab(file_space_, H5S_SELECT_SET, &start, nullptr, &count, nullptr));
    // HDF5 demands as many elements selected in memory as in the file.
    H5Check(H5Sset_extent_simple(memory_space_, 1, &count, &count));
    H5Check(H5Dwrite(dataset_, type_, memory_space_, file_space_, H5P_DEFAULT, data));
}

void H5Dataset::SelectRows(const std::vector<uint64_t>& rows)
{
    // HDF5 transfers a combined selection in ascending file order, whatever the order of the list:
    // only an ascending list puts each row's data where the caller meant it.
    if (std::adjacent_find(rows.begin(), rows.end(), std::greater_equal<>()) != rows.end()) {
        // Equal neighbours are refused too: a repeated row is selected only once, while the memory
        // side would count it twice.
        ThrowError(make_error_code(Errc::invalid_argument), "row list is not strictly ascending");
    }
    // Neighbouring rows are merged to keep the number of selection calls low: 3, 4, 5, 9 become
    // (3, 3) and (9, 1).
    ranges_.clear();
    for (const uint64_t row : rows) {
        if (!ranges_.empty() && ranges_.back().first + ranges_.back().second == row) {
            ++ranges_.back().second;
        } else {
            ranges_.emplace_back(row, 1);
        }
    }
    // The first range replaces the selection left by the previous transfer, and later ones add to
    // it. An empty list would leave the old selection standing, which is why callers return before
    // this point.
    H5S_seloper_t op = H5S_SELECT_SET;
    for (const auto& [start, count] : ranges_) {
        H5Check(H5Sselect_hyperslab(file_space_, op, &start, nullptr, &count, nullptr));
        op = H5S_SELECT_OR;
    }
    const hsize_t n = rows.size();
    H5Check(H5Sset_extent_simple(memory_space_, 1, &n, &n));
}

hsize_t H5Dataset::Write(const std::vector<uint64_t>& rows, const void* data)
{
    if (rows.empty()) {
        return 0;
    }
    SelectRows(rows);
    H5Check(H5Dwrite(dataset_, type_, memory_space_, file_space_, H5P_DEFAULT, data));
    return rows.size();
}

hsize_t H5Dataset::ReadRange(hsize_t start, hsize_t count, H5BufferFn buffer)
{
    // The start is tested first because the unsigned subtraction would wrap. With 100 rows, start
    // 90 and count 50 give 10.
    const hsize_t n = start >= rows_ ? 0 : std::min(count, rows_ - start);
    // The callback runs even for zero rows, unlike in ReadRows, where an empty list returns before
    // it.
    void* data = buffer(n);
    if (n == 0) {
        return 0;
    }
    H5Check(H5Sselect_hyperslab(file_space_, H5S_SELECT_SET, &start, nullptr, &n, nullptr));
    H5Check(H5Sset_extent_simple(memory_space_, 1, &n, &n));
    H5Check(H5Dread(dataset_, type_, memory_space_, file_space_, H5P_DEFAULT, data));
    return n;
}

hsize_t H5Dataset::ReadRows(const std::vector<uint64_t>& rows, H5BufferFn buffer)
{
    if (rows.empty()) {
        return 0;
    }
    // The list is checked before the buffer is requested, so a badly ordered one raises without
    // the callback having run. Rows are not clamped to the extent here; H5Dread refuses those
    // beyond it.
    SelectRows(rows);
    void* data = buffer(rows.size());
    H5Check(H5Dread(dataset_, type_, memory_space_, file_space_, H5P_DEFAULT, data));
    return rows.size();
}

// Works on a partly opened dataset and can be repeated, since ids are skipped when invalid and
// invalidated once closed. Only the flush decides the result; without one it is 0.
herr_t H5Dataset::Close(bool flush)
{
    const auto close = [](hid_t& id, herr_t (*closer)(hid_t)) {
        if (id >= 0) {
            closer(id);
        }
        id = H5I_INVALID_HID;
    };
    close(file_space_, &H5Sclose);
    close(memory_space_, &H5Sclose);
    // Closed before the flush below, so that chunks still in the dataset's cache are passed on and
    // included in it.
    close(dataset_, &H5Dclose);
    close(type_, &H5Tclose);
    return owner_ && flush ? H5Fflush(owner_->GetId(), H5F_SCOPE_LOCAL) : 0;
}

} // namespace kz
