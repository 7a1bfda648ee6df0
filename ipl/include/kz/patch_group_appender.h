#pragma once

#include "kz/h5_appender.h"
#include "kz/h5_list_appender.h"
#include "kz/image_patch.h"

#include <cstdint>
#include <memory>
#include <opencv2/core/types.hpp>
#include <string>

namespace kz {

// Pixel bytes per chunk of a recording's patch pixels.
inline constexpr uint64_t kPatchPixelChunk = 1048576;

// The group of one row per recorded patch: its running number, its frame's id, its threshold, its
// rectangle in frame pixels and its raw pixels (index "{group}/data", bytes in "{group}/__data__/data").
// Append numbers the patch (its id becomes the running number) so that its particles can refer to it.
// Used by one thread at a time; construction and destruction wait for the HDF5 thread.
class PatchGroupAppender {
public:
    PatchGroupAppender(std::shared_ptr<H5File> file, const std::string& group);
    PatchGroupAppender(const PatchGroupAppender&) = delete;
    PatchGroupAppender& operator=(const PatchGroupAppender&) = delete;

    // Never waits. A patch whose image is not 8-bit single-channel of the rectangle's size is logged
    // and stored without pixels, so that the rows stay aligned.
    void Append(const std::shared_ptr<ImagePatch>& patch);
    // Hands every pending row to the HDF5 thread, the pixels before their index (a flush point).
    void HandOver();
    // While held, rows stay pending until HandOver.
    void SetHeld(bool held) noexcept;

private:
    H5Appender<uint64_t> id_;
    H5Appender<uint64_t> frame_id_;
    H5Appender<float> thresh_;
    H5Appender<cv::Rect> rect_;
    H5ListAppender<uint8_t> data_;
    uint64_t next_id_ = 0;
};

} // namespace kz
