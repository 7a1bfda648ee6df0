#pragma once

#include "kz/camera_types.h"
#include "kz/h5_appender.h"
#include "kz/h5_blob_appender.h"
#include "kz/h5_file.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kz {

// The configuration key of the image data's chunk size in bytes, and its default.
inline constexpr const char* kRecordChunkSizeKey = "/system/record_chunk_size";
inline constexpr uint64_t kDefaultRecordChunkSize = 4194304;
inline constexpr uint64_t kMaxRecordChunkSize = 0xFFFFFFFF;
// Rows per chunk of every row dataset of a recording.
inline constexpr uint64_t kRecordRowChunk = 2048;

// The group of one row per recorded frame: the camera's number and time of the buffer, the camera
// temperature, the fill state with its band scores, the threshold level, and the stored image (index
// "{group}/frame", bytes in "{group}/__data__/frame"). The members are written directly by the frame
// appender, one frame at a time; the image attributes go on `frame`. Construction blocks until every
// dataset exists; destruction (members in reverse order) until every pending row and byte is in the file.
class FrameGroupAppender {
public:
    FrameGroupAppender(std::shared_ptr<H5File> file, const std::string& group);
    FrameGroupAppender(const FrameGroupAppender&) = delete;
    FrameGroupAppender& operator=(const FrameGroupAppender&) = delete;

    // Hands every pending frame row (not the images) to the HDF5 thread (a flush point).
    void HandOverRows();
    // While held, the frame rows stay pending until HandOverRows.
    void SetRowsHeld(bool held) noexcept;

    H5Appender<uint64_t> id;
    H5Appender<uint64_t> timestamp_ns;
    H5Appender<float> celsius;
    H5Appender<FrameFlag> flag;
    H5Appender<float> top;
    H5Appender<float> bot;
    H5Appender<float> thresh;
    H5BlobAppender<uint8_t> frame;
};

// The value of the root attribute "version" of every recording.
inline constexpr const char* kRecordingVersion = "KZC v1.0";

// Sets the root attribute "version" of the file. Runs on the HDF5 thread (post it there).
void WriteFileVersion(std::shared_ptr<H5File> file);

// The image data's chunk size from the configuration (default 4194304 bytes), read as a 64-bit value.
// Throws invalid_argument naming the key for a value that is not a whole number from 1 to 2^32 - 1, and
// the configuration's type error for a value that is no number.
uint64_t GetRecordChunkSize();

} // namespace kz
