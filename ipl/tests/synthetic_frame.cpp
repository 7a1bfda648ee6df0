/*
 * Builds a test frame whose pixels, metadata, patches and particles follow from the id and shape
 * alone, so a second call with the same arguments gives equal content.
 */
#include "synthetic_frame.h"

#include <opencv2/core.hpp>

namespace kz::testing {

std::shared_ptr<Frame> MakeFrame(uint64_t id, const FrameShape& shape)
{
    auto frame = std::make_shared<Frame>();
    frame->id = id;
    frame->timestamp_ns = 1000000 * id + 17;
    frame->celsius = 36.6;
    frame->pixel_size_um = 0.5;
    frame->format = ImageFormat::gray;
    frame->flag = static_cast<FrameFlag>(id % 5);
    frame->top = 12.5;
    frame->bot = 0.25 * static_cast<double>(id);
    frame->thresh = 40.0;

    cv::Mat noise(shape.rows, shape.cols, CV_8UC1);
    cv::RNG rng(id + 1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 8);
    frame->full_host = cv::Mat(shape.rows, shape.cols, CV_8UC1);
    for (int r = 0; r < shape.rows; ++r) {
        for (int c = 0; c < shape.cols; ++c) {
            // Noise is 0 to 7, so the default 64 x 96 shape peaks at 100 + 63 + 47 + 7 = 217; sums
            // above 255 wrap.
            frame->full_host.at<uint8_t>(r, c) = static_cast<uint8_t>(100 + r + c / 2 + noise.at<uint8_t>(r, c));
        }
    }

    for (int k = 0; k < shape.patches; ++k) {
        auto patch = std::make_shared<ImagePatch>();
        patch->frame_id = id;
        // Patch k ends at column 20 + 16k and row 20; the image must reach that far or taking the
        // region throws.
        patch->rect = cv::Rect(4 + 16 * k, 8, 16, 12);
        patch->format = frame->format;
        patch->image = frame->full_host(patch->rect).clone();
        patch->thresh = 30.0 + k;
        frame->patches.push_back(patch);
        for (int j = 0; j < shape.particles_per_patch; ++j) {
            auto particle = std::make_shared<Particle>();
            particle->patch = patch;
            const int x = 1 + j % 4;
            const int y = 2;
            // Contour points are patch coordinates; particles j and j + 4 coincide.
            particle->contour = {{x, y}, {x + 3, y}, {x + 3, y + 4}, {x, y + 4}};
            particle->rect = cv::Rect(x, y, 4, 5);
            particle->cx = patch->rect.x + x + 1.5;
            particle->cy = patch->rect.y + y + 2.0;
            // The outline spans 3 x 4 pixels between corner points: 12 x 0.5 x 0.5 = 3 square um.
            particle->area = 12.0 * frame->pixel_size_um * frame->pixel_size_um;
            frame->particles.push_back(particle);
        }
    }
    return frame;
}

} // namespace kz::testing
