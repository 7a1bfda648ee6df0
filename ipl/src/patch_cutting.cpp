/*
 * Cuts one candidate rectangle out of a frame and finds the particles in it. The closed image is
 * thresholded within the rectangle, limited to the candidate's outline and split into outer
 * contours, each of which may become a particle with its features. A rejected candidate returns
 * without a patch; an accepted one may still hold no particles. The mask, binary and contours
 * arguments are work buffers that a call overwrites, so concurrent calls need their own.
 */
#include "kz/patch_cutting.h"

#include "kz/particle_features.h"

#include <climits>
#include <optional>
#include <opencv2/imgproc.hpp>
#include <spdlog/spdlog.h>
#include <utility>

namespace kz {
namespace {

// The intersection equals the rectangle only if nothing is cut off: in a 100 x 100 image, (90, 0,
// 20, 10) shrinks to width 10 and fails.
bool Inside(cv::Rect rect, const cv::Mat& image)
{
    return !rect.empty() && (rect & cv::Rect(0, 0, image.cols, image.rows)) == rect;
}

} // namespace

cv::Rect FullResolutionRect(cv::Rect quarter)
{
    return {quarter.x * 4, quarter.y * 4, quarter.width * 4, quarter.height * 4};
}

PatchCut CutPatch(const cv::Mat& closed, const Frame& frame, cv::Rect rect, const std::vector<cv::Point>& contour,
                  double min_thresh, cv::Mat& mask, cv::Mat& binary,
                  std::vector<std::vector<cv::Point>>& contours)
{
    PatchCut cut;
    if (!Inside(rect, closed) || !Inside(rect, frame.full_host)) {
        spdlog::debug("GpuFrameBuilder: candidate ({}, {}, {}, {}) leaves the {}x{} frame, skipped", rect.x, rect.y,
                      rect.width, rect.height, frame.full_host.cols, frame.full_host.rows);
        return cut;
    }

    const cv::Mat region = closed(rect);
    // Otsu's method picks the level itself and ignores the 0; a level under min_thresh rejects the
    // candidate before any pixels are copied.
    const double level = cv::threshold(region, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    if (level < min_thresh) {
        return cut;
    }

    auto patch = std::make_shared<ImagePatch>();
    patch->frame_id = frame.id;
    patch->rect = rect;
    patch->format = frame.format;
    patch->image = frame.full_host(rect).clone();
    patch->thresh = level;
    cut.patch = patch;

    // Only the thresholded pixels inside the candidate's filled outline count.
    std::vector<std::vector<cv::Point>> outline(1);
    outline[0].reserve(contour.size());
    for (const cv::Point& p : contour) {
        // The contour is in quarter resolution, rect in full: point (10, 6) with rect at (36, 20)
        // becomes (4, 4).
        outline[0].emplace_back(4 * p.x - rect.x, 4 * p.y - rect.y);
    }
    // The mask is not resized here: it has to arrive as an 8-bit image of rect's size.
    mask.setTo(0);
    cv::drawContours(mask, outline, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), INT_MAX,
                     cv::Point(0, 0));
    cv::bitwise_and(binary, mask, binary);

    contours.clear();
    cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, cv::Point(0, 0));

    std::optional<double> sharpness;
    for (std::vector<cv::Point>& points : contours) {
        if (points.size() < 4) {
            continue;
        }
        const cv::Moments m = cv::moments(points, false);
        // Also keeps the divisions by m00 below away from zero.
        if (m.m00 < 2.0) {
            continue;
        }
        auto particle = std::make_shared<Particle>();
        particle->patch = patch;
        // The centre is in frame coordinates, while rect and contour stay relative to the patch.
        particle->cx = m.m10 / m.m00 + rect.x;
        particle->cy = m.m01 / m.m00 + rect.y;
        // Still in square pixels; ComputeParticleFeatures reads it and overwrites it with the
        // scaled area.
        particle->area = m.m00;
        particle->peri = cv::arcLength(points, true);
        particle->rect = cv::boundingRect(points);
        particle->contour = std::move(points);
        // Sharpness covers the whole patch, so it is computed once, for the first particle kept.
        if (!sharpness) {
            sharpness = ComputePatchSharpness(patch->image);
        }
        ComputeParticleFeatures(particle, frame.pixel_size_um, sharpness);
        cut.particles.push_back(std::move(particle));
    }
    return cut;
}

} // namespace kz
