#include "kz/camera.h"
#include "kz/gpu/image_ops.h"
#include "kz/gpu/stream.h"

#include <array>
#include <optional>
#include <spdlog/spdlog.h>

namespace kz {
namespace {

// The colours of a Bayer 2x2 cell, row by row.
using BayerCell = std::array<char, 4>;

constexpr std::array<BayerCell, 4> kBayerCells{{
    {'R', 'G', 'G', 'B'}, // bayerRG
    {'G', 'B', 'R', 'G'}, // bayerGB
    {'B', 'G', 'G', 'R'}, // bayerBG
    {'G', 'R', 'B', 'G'}, // bayerGR
}};
constexpr int kFirstBayer = static_cast<int>(ImageFormat::bayerRG);

// The source pixel (row, column) that the turn brings to (r, c) of an image of rows x cols (before the turn).
std::optional<cv::Point> SourceOf(CameraRot rot, int rows, int cols, int r, int c)
{
    switch (rot) {
    case CameraRot::none:
        return cv::Point(c, r);
    case CameraRot::CW90:
        return cv::Point(r, rows - 1 - c);
    case CameraRot::CW180:
        return cv::Point(cols - 1 - c, rows - 1 - r);
    case CameraRot::CW270:
        return cv::Point(cols - 1 - r, c);
    }
    return std::nullopt;
}

// The layout whose top-left cell holds the colours of the pixels source_of(r, c) of a mosaic of format,
// for r, c in 0..1; format itself when it is no Bayer layout or source_of has no pixel.
template <typename SourceOf>
ImageFormat RemapBayer(ImageFormat format, SourceOf source_of)
{
    const int index = static_cast<int>(format) - kFirstBayer;
    if (index < 0 || index >= static_cast<int>(kBayerCells.size())) {
        return format;
    }
    // The mosaic repeats every two pixels, so a pixel's colour follows from the parities of its coordinates.
    const BayerCell& before = kBayerCells[static_cast<std::size_t>(index)];
    BayerCell after{};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            const std::optional<cv::Point> source = source_of(r, c);
            if (!source) {
                return format;
            }
            after[static_cast<std::size_t>(2 * r + c)] = before[static_cast<std::size_t>(2 * (source->y & 1) + (source->x & 1))];
        }
    }
    for (std::size_t i = 0; i < kBayerCells.size(); ++i) {
        if (kBayerCells[i] == after) {
            return static_cast<ImageFormat>(kFirstBayer + static_cast<int>(i));
        }
    }
    return format; // not reached: a turned or shifted mosaic is a mosaic
}

} // namespace

ImageFormat BayerRotate(CameraRot rot, ImageFormat format, cv::Size source_size)
{
    return RemapBayer(format, [&](int r, int c) { return SourceOf(rot, source_size.height, source_size.width, r, c); });
}

ImageFormat BayerShift(ImageFormat format, cv::Point offset)
{
    return RemapBayer(format, [&](int r, int c) { return std::optional<cv::Point>(cv::Point(offset.x + c, offset.y + r)); });
}

void Camera::RotateToGpu(gpu::GpuMat& dst, const cv::Mat& src, CameraRot rot)
{
    gpu::Stream stream;
    try {
        switch (rot) {
        case CameraRot::none:
            dst.upload(src, stream);
            break;
        case CameraRot::CW180:
            upload_image_.upload(src, stream);
            gpu::flip(upload_image_, dst, -1, stream);
            break;
        case CameraRot::CW90:
        case CameraRot::CW270:
            upload_image_.upload(src, stream);
            gpu::transpose(upload_image_, transpose_image_, stream);
            gpu::flip(transpose_image_, dst, rot == CameraRot::CW90 ? 1 : 0, stream);
            break;
        default:
            break;
        }
    } catch (...) {
        // What was queued before the refused call may still read src: let it finish before the caller hands
        // the memory back.
        try {
            stream.waitForCompletion();
        } catch (const cv::Exception& e) {
            spdlog::debug("Camera: rotation stream failed after a refused operation: {}", e.what());
        }
        throw;
    }
    stream.waitForCompletion();
}

} // namespace kz
