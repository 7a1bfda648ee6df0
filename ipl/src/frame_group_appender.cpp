/*
 * Gathers the datasets that record frames under one group of an HDF5 file, and reads the chunk
 * size for the frame data from the configuration. Seven of the datasets form the rows and are
 * handed over or held together, while the frame dataset stays out of both operations.
 */
#include "kz/frame_group_appender.h"

#include "kz/error.h"
#include "kz/res.h"

#include <cmath>
#include <fmt/format.h>

namespace kz {

uint64_t GetRecordChunkSize()
{
    const Res::json value = Res::Get(kRecordChunkSizeKey);
    if (value.is_null()) {
        return kDefaultRecordChunkSize;
    }
    if (!value.is_number()) {
        // the configuration's type error, with its log line naming the key
        return Res::GetOr<uint64_t>(kDefaultRecordChunkSize, kRecordChunkSizeKey);
    }
    // HDF5 takes a chunk of 1 to 2^32 - 1 elements; a negative or fractional value is no size at all.
    const bool whole = value.is_number_integer() ||
                       (value.is_number_float() && std::floor(value.get<double>()) == value.get<double>());
    // Compared as a double so that a negative integer is refused here: -1 read straight as
    // uint64_t would wrap to 2^64 - 1.
    const double approximate = value.get<double>();
    if (!whole || approximate < 1 || approximate > static_cast<double>(kMaxRecordChunkSize)) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("{} must be a whole number of bytes from 1 to {}, not {}", kRecordChunkSizeKey,
                               kMaxRecordChunkSize, value.dump()));
    }
    // A float gets here only when whole: 4096.0 gives 4096, while 4096.5 has already been refused.
    return value.is_number_integer() ? value.get<uint64_t>() : static_cast<uint64_t>(approximate);
}

// A chunk size setting that is refused throws out of this constructor, so no appender exists then.
FrameGroupAppender::FrameGroupAppender(std::shared_ptr<H5File> file, const std::string& group)
    : id(file, fmt::format("{}/id", group), kRecordRowChunk),
      timestamp_ns(file, fmt::format("{}/timestamp_ns", group), kRecordRowChunk),
      celsius(file, fmt::format("{}/celsius", group), kRecordRowChunk),
      flag(file, fmt::format("{}/flag", group), kRecordRowChunk),
      top(file, fmt::format("{}/top", group), kRecordRowChunk),
      bot(file, fmt::format("{}/bot", group), kRecordRowChunk),
      thresh(file, fmt::format("{}/thresh", group), kRecordRowChunk),
      frame(file, fmt::format("{}/frame", group), GetRecordChunkSize(), kRecordRowChunk)
{
}

// A column added to the rows must be listed here and in SetRowsHeld, or it falls out of step with
// the others.
void FrameGroupAppender::HandOverRows()
{
    id.HandOver();
    timestamp_ns.HandOver();
    celsius.HandOver();
    flag.HandOver();
    top.HandOver();
    bot.HandOver();
    thresh.HandOver();
}

void FrameGroupAppender::SetRowsHeld(bool held) noexcept
{
    id.SetHeld(held);
    timestamp_ns.SetHeld(held);
    celsius.SetHeld(held);
    flag.SetHeld(held);
    top.SetHeld(held);
    bot.SetHeld(held);
    thresh.SetHeld(held);
}

void WriteFileVersion(std::shared_ptr<H5File> file)
{
    file->SetAttribute("version", std::string(kRecordingVersion));
}

} // namespace kz
