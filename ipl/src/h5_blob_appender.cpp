/*
 * Appends byte blocks of varying size to one HDF5 byte column and records the offset and size of
 * each in an index. Append does the index entry and the running offset itself, then posts the
 * block to the HDF5 side, where WriteChunks holds blocks back until at least a chunk's worth is
 * pending. HandOver and the destructor write out what is still held.
 */
#include "kz/h5_blob_appender.h"

#include <algorithm>

namespace kz {
namespace {

// A chunk cache that holds a whole data chunk, so that pieces written into one chunk reach the file
// once, when the chunk is complete.
std::size_t ChunkCacheBytes(uint64_t chunk_bytes)
{
    // A 1 MiB chunk gets the 8 MiB minimum, a 6 MiB chunk gets 12 MiB.
    return static_cast<std::size_t>(std::max<uint64_t>(2 * chunk_bytes, 8u << 20));
}

} // namespace

H5BlobAppender<uint8_t>::H5BlobAppender(std::shared_ptr<H5File> file, const std::string& name,
                                        uint64_t data_chunk_bytes, uint64_t index_chunk_rows)
    : index_(file, name, index_chunk_rows)
{
    H5Call([&] {
        record_.data.Open(file, MakeDataPath(name), data_chunk_bytes, &H5Type<uint8_t>::Get,
                          ChunkCacheBytes(data_chunk_bytes));
        // An existing dataset keeps the chunk size it was created with, so the size is read back
        // instead of taken from the argument.
        record_.chunk_bytes = record_.data.GetChunkRows();
        record_.pending_bytes = 0;
    });
    // One row is one byte, so new blocks continue at the stored row count: after 500 stored bytes
    // the next offset is 500.
    running_offset_ = record_.data.GetRowsWritten();
}

// Posted work holds a bare pointer to record_, so it must have run before the members are
// destroyed.
H5BlobAppender<uint8_t>::~H5BlobAppender()
{
    try {
        H5Call([this] {
            WriteAll(record_);
            record_.data.Close();
        });
    } catch (...) {
        detail::LogH5WorkFailure(std::current_exception());
    }
}

void H5BlobAppender<uint8_t>::HandOver()
{
    H5Post([record = &record_] { WriteAll(*record); });
    index_.HandOver();
}

void H5BlobAppender<uint8_t>::WriteAll(Record& record)
{
    for (Piece& piece : record.accumulator) {
        record.write_list.push_back(std::move(piece));
    }
    record.accumulator.clear();
    record.pending_bytes = 0;
    WriteList(record);
}

void H5BlobAppender<uint8_t>::Append(std::shared_ptr<uint8_t> bytes, uint64_t size)
{
    // The entry is made before the size test, so an empty block still gets its index row.
    index_.Append(H5IndexEntry{running_offset_, size});
    running_offset_ += size;
    if (size == 0) {
        return;
    }
    H5Post([record = &record_, piece = Piece{std::move(bytes), size}]() mutable {
        WriteChunks(*record, std::move(piece));
    });
}

void H5BlobAppender<uint8_t>::Append(std::shared_ptr<std::vector<uint8_t>> block)
{
    // Size and address are read before block is moved from; the aliasing pointer then keeps the
    // whole vector alive.
    const uint64_t size = block->size();
    uint8_t* first = block->data();
    Append(std::shared_ptr<uint8_t>(std::move(block), first), size);
}

void H5BlobAppender<uint8_t>::WriteChunks(Record& record, Piece piece)
{
    // pending_bytes equals the total size of the pieces in accumulator, so each branch below
    // subtracts what it takes out.
    record.pending_bytes += piece.size;
    record.accumulator.push_back(std::move(piece));
    uint64_t taken = 0;
    while (record.pending_bytes >= record.chunk_bytes && !record.accumulator.empty()) {
        // With chunks of 100, a held piece of 70 and a new one of 250, the 70 go first, then 30,
        // 100 and 100 are cut from the second, and 20 stay.
        const uint64_t room = record.chunk_bytes - taken;
        Piece& front = record.accumulator.front();
        if (front.size > room) {
            // the first room bytes go now; the rest of the block stays, sharing its owner
            record.write_list.push_back(Piece{front.bytes, room});
            front.bytes = std::shared_ptr<uint8_t>(front.bytes, front.bytes.get() + room);
            front.size -= room;
            record.pending_bytes -= room;
            taken = 0;
        } else {
            record.pending_bytes -= front.size;
            taken = front.size == room ? 0 : taken + front.size;
            record.write_list.push_back(std::move(front));
            record.accumulator.pop_front();
        }
    }
    WriteList(record);
}

// The column gets bare pointers, so write_list must keep the owners until Append returns.
void H5BlobAppender<uint8_t>::WriteList(Record& record)
{
    std::vector<H5Column::Piece> pieces;
    pieces.reserve(record.write_list.size());
    for (const Piece& piece : record.write_list) {
        pieces.push_back({piece.bytes.get(), piece.size});
    }
    record.data.Append(pieces);
    // releases the blocks whose bytes are now in the file
    record.write_list.clear();
}

} // namespace kz
