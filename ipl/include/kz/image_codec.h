#pragma once

// The coding of recorded camera images: a byte-wise delta against the byte one stride earlier (the
// same colour position one row, or for Bayer images two rows, above), then one zstd frame at level 1.
// The stored bytes are exactly that frame; format, rows and columns are kept beside them.

#include "kz/camera_types.h"

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <vector>

namespace kz {

// The filter stride in bytes: cols for gray, 3 * cols for RGB, 2 * cols for the Bayer layouts, cols
// for any other value.
uint64_t DeltaStride(ImageFormat format, int cols);
// dst[i] = src[i] for i < d, (src[i] - src[i - d]) mod 256 after; nothing when n or d is 0.
void DeltaEncode(uint8_t* dst, const uint8_t* src, uint64_t n, uint64_t d);
// Undoes DeltaEncode in place.
void DeltaDecode(uint8_t* buf, uint64_t n, uint64_t d);

// Codes an 8-bit single-channel continuous image into out (scratch receives the filtered bytes).
// Both buffers keep their capacity between calls. Throws invalid_argument for any other image.
void CompressImage(ImageFormat format, const cv::Mat& image, std::vector<uint8_t>& scratch,
                   std::vector<uint8_t>& out);
// Decodes stored bytes into a rows x cols single-channel 8-bit image. Throws parse_error unless the
// bytes are exactly one zstd frame whose content is rows * cols bytes.
void DecompressImage(ImageFormat format, int rows, int cols, const std::vector<uint8_t>& in, cv::Mat& image);

} // namespace kz
