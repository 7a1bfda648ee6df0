#pragma once

#include "kz/h5_appender.h"
#include "kz/h5_list_appender.h"
#include "kz/particle.h"

#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core/types.hpp>
#include <string>
#include <string_view>

namespace kz {

// Contour points per chunk of a recording's contour data.
inline constexpr uint64_t kContourPointChunk = 1048576;

// One stored feature of a particle: its dataset's leaf name and its field.
struct ParticleFeature {
    std::string_view name;
    double Particle::*field;
};
// The 31 stored features in the order of their datasets (not the order of the fields).
inline constexpr std::array<ParticleFeature, 31> kParticleFeatures{{
    {"cx", &Particle::cx},
    {"cy", &Particle::cy},
    {"area", &Particle::area},
    {"peri", &Particle::peri},
    {"AED", &Particle::AED},
    {"PED", &Particle::PED},
    {"circularity", &Particle::circularity},
    {"MBRL", &Particle::MBRL},
    {"MBRS", &Particle::MBRS},
    {"MBRR", &Particle::MBRR},
    {"MFDL", &Particle::MFDL},
    {"MFDS", &Particle::MFDS},
    {"MFDR", &Particle::MFDR},
    {"extent", &Particle::extent},
    {"box_ratio", &Particle::box_ratio},
    {"compactness", &Particle::compactness},
    {"ELL", &Particle::ELL},
    {"ELS", &Particle::ELS},
    {"ELR", &Particle::ELR},
    {"ELA", &Particle::ELA},
    {"hull_area", &Particle::hull_area},
    {"hull_peri", &Particle::hull_peri},
    {"solidity", &Particle::solidity},
    {"convexity", &Particle::convexity},
    {"concavity", &Particle::concavity},
    {"intensity", &Particle::intensity},
    {"intensity_mean", &Particle::intensity_mean},
    {"intensity_std", &Particle::intensity_std},
    {"intensity_min", &Particle::intensity_min},
    {"intensity_max", &Particle::intensity_max},
    {"sharpness", &Particle::sharpness},
}};

// The group of one row per recorded particle: its running number, its patch's frame id and id, its
// rectangle and contour in patch coordinates (index "{group}/contour", points in
// "{group}/__data__/contour") and the 31 features, one dataset each. Append numbers the particle. The
// particle's patch must have gone through the patch group first. Used by one thread at a time;
// construction and destruction wait for the HDF5 thread.
class ParticleGroupAppender {
public:
    ParticleGroupAppender(std::shared_ptr<H5File> file, const std::string& group);
    ParticleGroupAppender(const ParticleGroupAppender&) = delete;
    ParticleGroupAppender& operator=(const ParticleGroupAppender&) = delete;

    // Never waits. A particle without a patch is logged and skipped.
    void Append(const std::shared_ptr<Particle>& particle);
    // Hands every pending row to the HDF5 thread, the contour points before their index (a flush point).
    void HandOver();
    // While held, rows stay pending until HandOver.
    void SetHeld(bool held) noexcept;

private:
    H5Appender<uint64_t> id_;
    H5Appender<uint64_t> frame_id_;
    H5Appender<uint64_t> patch_id_;
    H5Appender<cv::Rect> rect_;
    H5ListAppender<cv::Point> contour_;
    // In the order of kParticleFeatures; destroyed from the last back to the first.
    std::array<std::unique_ptr<H5Appender<double>>, kParticleFeatures.size()> features_;
    uint64_t next_id_ = 0;
};

} // namespace kz
