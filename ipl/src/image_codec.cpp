/*
 * Compresses 8-bit single-channel images without loss and restores them. Encoding replaces each
 * byte by its difference from the byte one stride earlier and packs the result with zstd; decoding
 * unpacks it and adds the differences up again in place. The stride is not stored: it follows from
 * format and column count, so both have to be the same for reading as for writing.
 */
#include "kz/image_codec.h"

#include "kz/error.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <zstd.h>

namespace kz {

uint64_t DeltaStride(ImageFormat format, int cols)
{
    const auto width = static_cast<uint64_t>(std::max(cols, 0));
    switch (format) {
    case ImageFormat::RGB: return 3 * width;
    // A Bayer mosaic repeats every two rows, so the byte two rows up has the same filter colour:
    // 640 columns give a stride of 1280.
    case ImageFormat::bayerRG:
    case ImageFormat::bayerGB:
    case ImageFormat::bayerBG:
    case ImageFormat::bayerGR: return 2 * width;
    default: return width;
    }
}

// The first d bytes have no predecessor and are copied as they are. Differences wrap modulo 256:
// with d = 1, 250 followed by 5 is stored as 250, 11, and decoding gets 250 + 11 = 261, which
// wraps to 5. The buffers must not overlap.
void DeltaEncode(uint8_t* __restrict dst, const uint8_t* __restrict src, uint64_t n, uint64_t d)
{
    if (n == 0 || d == 0) {
        return;
    }
    const uint64_t head = std::min(n, d);
    std::memcpy(dst, src, head);
    for (uint64_t i = d; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(src[i] - src[i - d]);
    }
}

void DeltaDecode(uint8_t* buf, uint64_t n, uint64_t d)
{
    if (n == 0 || d == 0) {
        return;
    }
    // Row by row of d bytes: each run adds the run before it, already restored.
    for (uint64_t start = d; start < n; start += d) {
        // The last run may be short: n = 10 and d = 4 give runs at 4 and 8, the second of 2 bytes.
        const uint64_t end = std::min(n, start + d);
        // A run is at most d bytes long and starts d bytes after the one above, so the two never
        // overlap and __restrict holds.
        uint8_t* __restrict row = buf + start;
        const uint8_t* __restrict above = buf + start - d;
        for (uint64_t i = 0; i < end - start; ++i) {
            row[i] = static_cast<uint8_t>(row[i] + above[i]);
        }
    }
}

void CompressImage(ImageFormat format, const cv::Mat& image, std::vector<uint8_t>& scratch,
                   std::vector<uint8_t>& out)
{
    // Every byte of the image must be one pixel, rows directly after each other: anything else would
    // be coded short or read across row gaps.
    if (!image.empty() && (image.type() != CV_8UC1 || !image.isContinuous() || image.dims != 2)) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("image to compress is not a continuous 8-bit single-channel image (type {})",
                               image.type()));
    }
    const uint64_t n = image.total();
    const uint64_t d = DeltaStride(format, image.cols);
    scratch.resize(n);
    DeltaEncode(scratch.data(), image.data, n, d);
    // The bound is zstd's worst case, so the output cannot run out of room; the vector is cut to
    // the real size afterwards.
    out.resize(ZSTD_compressBound(n));
    const size_t size = ZSTD_compress(out.data(), out.size(), scratch.data(), n, 1);
    if (ZSTD_isError(size)) {
        out.clear();
        ThrowError(make_error_code(Errc::exception), fmt::format("zstd: {}", ZSTD_getErrorName(size)));
    }
    out.resize(size);
}

void DecompressImage(ImageFormat format, int rows, int cols, const std::vector<uint8_t>& in, cv::Mat& image)
{
    // Checked before the casts below, which would turn -1 into a huge unsigned size.
    if (rows < 0 || cols < 0) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("image size {} x {} is negative", rows, cols));
    }
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    const auto fail = [&image](const std::string& why) {
        image.release();
        ThrowError(make_error_code(Errc::parse_error), fmt::format("stored image: {}", why));
    };
    // Truncated data and trailing bytes both end here; a zstd error code is a huge size_t and
    // cannot equal the input size either.
    if (ZSTD_findFrameCompressedSize(in.data(), in.size()) != in.size()) {
        fail("not exactly one zstd frame");
    }
    const unsigned long long content = ZSTD_getFrameContentSize(in.data(), in.size());
    // Compared before the image is allocated, so the decoded size is known to fit the buffer.
    if (content != n) {
        fail(content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR
                 ? std::string("no content size")
                 : fmt::format("{} bytes for a {} x {} image", content, rows, cols));
    }
    image.create(rows, cols, CV_8UC1);
    const size_t size = ZSTD_decompress(image.data, n, in.data(), in.size());
    if (ZSTD_isError(size) || size != n) {
        fail(ZSTD_isError(size) ? ZSTD_getErrorName(size) : "short content");
    }
    DeltaDecode(image.data, n, DeltaStride(format, cols));
}

} // namespace kz
