#include "kz/frame_group_appender.h"

#include "kz/error.h"
#include "kz/res.h"

#include <fmt/format.h>

namespace kz {

uint64_t GetRecordChunkSize()
{
    const int bytes = Res::GetOr<int>(kDefaultRecordChunkSize, kRecordChunkSizeKey);
    // A negative value would otherwise widen to an enormous chunk size.
    if (bytes < 1) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("{} must be a positive number of bytes, not {}", kRecordChunkSizeKey, bytes));
    }
    return static_cast<uint64_t>(bytes);
}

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

void WriteFileVersion(std::shared_ptr<H5File> file)
{
    file->SetAttribute("version", std::string(kRecordingVersion));
}

} // namespace kz
