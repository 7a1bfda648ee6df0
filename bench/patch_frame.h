#pragma once
// Frames as frame building leaves them, for the recording benchmarks.

#include "kz/frame.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kz::bench {

// A frame over the given full image (at least 1936 x 400 pixels) with `patches` patches of 64 x 64 cut
// from it, each with one particle of a 40-point contour.
inline std::shared_ptr<Frame> MakePatchFrame(uint64_t seed, int patches, cv::Mat full)
{
    auto frame = std::make_shared<Frame>();
    frame->id = seed;
    frame->pixel_size_um = 0.5;
    frame->format = ImageFormat::gray;
    frame->flag = FrameFlag::filled;
    frame->top = frame->bot = 0.9;
    frame->thresh = 20;
    frame->full_host = std::move(full);
    for (int k = 0; k < patches; ++k) {
        auto patch = std::make_shared<ImagePatch>();
        patch->frame_id = seed;
        patch->rect = cv::Rect(4 + (k % 25) * 76, 100 + (k / 25) * 200, 64, 64);
        patch->format = frame->format;
        patch->image = frame->full_host(patch->rect).clone();
        patch->thresh = 20;
        auto particle = std::make_shared<Particle>();
        particle->patch = patch;
        for (int p = 0; p < 40; ++p) {
            const double a = 2 * M_PI * p / 40;
            particle->contour.emplace_back(32 + int(std::lround(20 * std::cos(a))),
                                           32 + int(std::lround(14 * std::sin(a))));
        }
        particle->rect = cv::boundingRect(particle->contour);
        particle->cx = patch->rect.x + 32.0;
        particle->cy = patch->rect.y + 32.0;
        particle->area = 880 * 0.25;
        particle->peri = 108 * 0.5;
        frame->patches.push_back(patch);
        frame->particles.push_back(particle);
    }
    return frame;
}

} // namespace kz::bench
