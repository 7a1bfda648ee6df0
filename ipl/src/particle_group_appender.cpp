/*
 * Records particles as parallel columns in one HDF5 group, where a row number means the same
 * particle in every column. Append numbers a particle and adds one row to each column, while
 * HandOver and SetHeld are passed on to all of them. A new column therefore has to be added to all
 * three and to the constructor.
 */
#include "kz/particle_group_appender.h"

#include "kz/frame_group_appender.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kz {

ParticleGroupAppender::ParticleGroupAppender(std::shared_ptr<H5File> file, const std::string& group)
    : id_(file, fmt::format("{}/id", group), kRecordRowChunk),
      frame_id_(file, fmt::format("{}/frame_id", group), kRecordRowChunk),
      patch_id_(file, fmt::format("{}/patch_id", group), kRecordRowChunk),
      rect_(file, fmt::format("{}/rect", group), kRecordRowChunk),
      contour_(file, fmt::format("{}/contour", group), kContourPointChunk, kRecordRowChunk)
{
    // Append uses the same index, which ties each dataset name to its member.
    for (std::size_t i = 0; i < kParticleFeatures.size(); ++i) {
        features_[i] = std::make_unique<H5Appender<double>>(
            file, fmt::format("{}/{}", group, kParticleFeatures[i].name), kRecordRowChunk);
    }
    // A recording into an existing file continues the numbering after the stored rows.
    next_id_ = id_.GetStoredRows();
}

void ParticleGroupAppender::HandOver()
{
    contour_.HandOver();
    id_.HandOver();
    frame_id_.HandOver();
    patch_id_.HandOver();
    rect_.HandOver();
    for (const auto& feature : features_) {
        feature->HandOver();
    }
}

void ParticleGroupAppender::SetHeld(bool held) noexcept
{
    contour_.SetHeld(held);
    id_.SetHeld(held);
    frame_id_.SetHeld(held);
    patch_id_.SetHeld(held);
    rect_.SetHeld(held);
    for (const auto& feature : features_) {
        feature->SetHeld(held);
    }
}

void ParticleGroupAppender::Append(const std::shared_ptr<Particle>& particle)
{
    Particle& p = *particle;
    // Refused before an id is taken or a column is touched, so neither a gap nor a partial row
    // arises.
    if (!p.patch) {
        spdlog::error("ParticleGroupAppender: a particle without a patch is not recorded");
        return;
    }
    p.id = next_id_++;
    id_.Append(p.id);
    frame_id_.Append(p.patch->frame_id);
    // PatchGroupAppender::Append assigns this id, so a patch has to be appended before its
    // particles.
    patch_id_.Append(p.patch->id);
    rect_.Append(p.rect);
    contour_.Append(p.contour.data(), p.contour.size());
    for (std::size_t i = 0; i < kParticleFeatures.size(); ++i) {
        features_[i]->Append(p.*kParticleFeatures[i].field);
    }
}

} // namespace kz
