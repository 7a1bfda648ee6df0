/*
 * Records image patches as parallel columns in one HDF5 group, one row per patch in each. Append
 * adds a row to every column even when the pixels cannot be stored, which keeps the row numbers in
 * step. HandOver and SetHeld are passed on to the same five columns.
 */
#include "kz/patch_group_appender.h"

#include "kz/frame_group_appender.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kz {

PatchGroupAppender::PatchGroupAppender(std::shared_ptr<H5File> file, const std::string& group)
    : id_(file, fmt::format("{}/id", group), kRecordRowChunk),
      frame_id_(file, fmt::format("{}/frame_id", group), kRecordRowChunk),
      thresh_(file, fmt::format("{}/thresh", group), kRecordRowChunk),
      rect_(file, fmt::format("{}/rect", group), kRecordRowChunk),
      data_(file, fmt::format("{}/data", group), kPatchPixelChunk, kRecordRowChunk)
{
    // A recording into an existing file continues the numbering after the stored rows.
    next_id_ = id_.GetStoredRows();
}

void PatchGroupAppender::HandOver()
{
    data_.HandOver();
    id_.HandOver();
    frame_id_.HandOver();
    thresh_.HandOver();
    rect_.HandOver();
}

void PatchGroupAppender::SetHeld(bool held) noexcept
{
    data_.SetHeld(held);
    id_.SetHeld(held);
    frame_id_.SetHeld(held);
    thresh_.SetHeld(held);
    rect_.SetHeld(held);
}

// The patch must not be null. Its new id is written back into the shared object, where
// ParticleGroupAppender reads it for the patch's particles.
void PatchGroupAppender::Append(const std::shared_ptr<ImagePatch>& patch)
{
    ImagePatch& p = *patch;
    p.id = next_id_++;
    id_.Append(p.id);
    frame_id_.Append(p.frame_id);
    thresh_.Append(p.thresh);
    rect_.Append(p.rect);

    const cv::Mat& image = p.image;
    if (image.empty()) {
        // An empty row holds the patch's place; without it, later pixels would belong to the wrong
        // id.
        data_.Append(nullptr, 0);
        return;
    }
    if (image.type() != CV_8UC1 || image.rows != p.rect.height || image.cols != p.rect.width) {
        // Readers shape the pixels by the rectangle: other pixels would be misread or overrun.
        spdlog::error("PatchGroupAppender: patch {} of frame {} has a {}x{} image of type {} for a {}x{} "
                      "rectangle; its pixels are not stored",
                      p.id, p.frame_id, image.cols, image.rows, image.type(), p.rect.width, p.rect.height);
        data_.Append(nullptr, 0);
        return;
    }
    // A view into a larger image has gaps between its rows, and reading total() bytes from its
    // start would take in foreign pixels. The clone is compact but lives only to the end of its
    // block.
    if (image.isContinuous()) {
        data_.Append(image.data, image.total());
    } else {
        const cv::Mat copy = image.clone();
        data_.Append(copy.data, copy.total());
    }
}

} // namespace kz
