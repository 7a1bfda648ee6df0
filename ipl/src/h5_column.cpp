#include "kz/h5_column.h"

#include "kz/h5_thread.h"

#include <cfloat>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <spdlog/spdlog.h>

namespace kz {

std::string MakeDataPath(std::string_view name)
{
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) {
        return fmt::format("{}/__data__/{}", name, name);
    }
    return fmt::format("{}/__data__/{}", name.substr(0, slash), name.substr(slash + 1));
}

float NearestFloat(double value) noexcept
{
    // Doubles up to FLT_MAX plus half a float step round down to FLT_MAX; from there on to infinity.
    constexpr double kLimit = static_cast<double>(FLT_MAX) + 0x1p103;
    const double magnitude = std::fabs(value);
    if (std::isfinite(value) && magnitude > static_cast<double>(FLT_MAX)) {
        const float big = magnitude < kLimit ? FLT_MAX : std::numeric_limits<float>::infinity();
        return std::signbit(value) ? -big : big;
    }
    return static_cast<float>(value);
}

void H5Column::Open(const std::shared_ptr<H5File>& file, const std::string& name, uint64_t chunk_rows,
                    H5TypeGetter type, std::size_t chunk_cache_bytes)
{
    file_ = file.get();
    name_ = name;
    try {
        dataset_.OpenOrCreate(file, name, chunk_rows, type, chunk_cache_bytes);
    } catch (...) {
        dataset_.Close();
        throw;
    }
    stored_rows_ = dataset_.GetRows();
    rows_written_ = stored_rows_;
    committed_rows_ = stored_rows_;
    file_->AddColumn(this);
}

void H5Column::Append(const std::vector<Piece>& pieces) noexcept
{
    uint64_t rows = 0;
    for (const Piece& piece : pieces) {
        rows += piece.rows;
    }
    if (rows == 0 || file_->HasFailed()) {
        return;
    }
    uint64_t at = rows_written_;
    try {
        dataset_.Extend(rows_written_ + rows);
        for (const Piece& piece : pieces) {
            if (piece.rows > 0) {
                dataset_.Write(at, piece.data, piece.rows);
                at += piece.rows;
            }
        }
        rows_written_ = at;
    } catch (...) {
        Fail(fmt::format("H5Appender: write of rows {}..{} to {} failed", rows_written_, rows_written_ + rows - 1,
                         name_));
        // The rows of this write are not in the file: keep the extent at what was written.
        try {
            dataset_.Extend(rows_written_);
        } catch (...) {
            // reported by the HDF5 error log
        }
    }
}

void H5Column::Close() noexcept
{
    // A failed file is fenced off: the extents are set back for this process's view, nothing is flushed.
    const bool failed = file_ && file_->HasFailed();
    if (file_) {
        if (failed) {
            file_->RollBack();
        }
        file_->RemoveColumn(this);
    }
    if (dataset_.Close(!failed) < 0 && file_) {
        Fail(fmt::format("H5Appender: closing {} failed", name_));
    }
}

void H5Column::RollBack() noexcept
{
    if (rows_written_ <= committed_rows_) {
        return;
    }
    try {
        spdlog::warn("H5Appender: {} is set back to its {} rows of the last flush; {} rows are dropped", name_,
                     committed_rows_, rows_written_ - committed_rows_);
        dataset_.Extend(committed_rows_);
    } catch (...) {
        // reported by the HDF5 error log; the file has failed already
    }
    rows_written_ = committed_rows_;
}

void H5Column::Finish(const void* data, uint64_t rows) noexcept
{
    try {
        H5Call([&] {
            Append(data, rows);
            Close();
        });
    } catch (...) {
        detail::LogH5WorkFailure(std::current_exception());
    }
}

void H5Column::Fail(const std::string& what) noexcept
{
    try {
        spdlog::error("{}", what);
        file_->SetWriteFailed(what);
    } catch (...) {
        // logging never raises; the failure mark needs a string copy only
    }
}

} // namespace kz
