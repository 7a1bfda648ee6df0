#pragma once

#include "kz/h5_appender.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace kz {

template <class T>
class H5BlobAppender;

// The writer of a column of variable-length byte blocks (the recorded images): an index dataset at
// the column's name with one {offset, size} row per block, and the bytes back to back at
// MakeDataPath(name). Blocks are shared, never copied: each is written straight from the caller's
// memory, in chunk-sized runs, and released once its bytes are in the file. Attribute operations act
// on the index dataset. Construction and destruction wait for the HDF5 thread.
template <>
class H5BlobAppender<uint8_t> final : public H5Attribute {
public:
    H5BlobAppender(std::shared_ptr<H5File> file, const std::string& name, uint64_t data_chunk_bytes,
                   uint64_t index_chunk_rows);
    ~H5BlobAppender() override;
    H5BlobAppender(const H5BlobAppender&) = delete;
    H5BlobAppender& operator=(const H5BlobAppender&) = delete;

    // Appends a block of size bytes; the caller must not change them afterwards. Never waits.
    void Append(std::shared_ptr<uint8_t> bytes, uint64_t size);
    void Append(std::shared_ptr<std::vector<uint8_t>> block);

    // Hands every byte appended so far, then every pending index row, to the HDF5 thread (a flush
    // point): the bytes still gathering for a whole chunk are written as they are. Never waits.
    void HandOver();

    hid_t GetId() const override { return index_.GetId(); }
    // Index rows the column already held when it was opened.
    uint64_t GetStoredRows() const noexcept { return index_.GetStoredRows(); }

private:
    struct Piece {
        std::shared_ptr<uint8_t> bytes;
        uint64_t size = 0;
    };
    // Used on the HDF5 thread only.
    struct Record {
        H5Column data;
        uint64_t chunk_bytes = 0;
        uint64_t pending_bytes = 0;
        std::deque<Piece> accumulator;
        std::vector<Piece> write_list;
    };

    // Adds a piece to the accumulator and writes whole chunk runs of the oldest bytes while at least
    // one chunk is pending.
    static void WriteChunks(Record& record, Piece piece);
    static void WriteList(Record& record);
    // Writes every piece of the accumulator.
    static void WriteAll(Record& record);

    Record record_;
    H5Appender<H5IndexEntry> index_;
    uint64_t running_offset_ = 0;
};

} // namespace kz
