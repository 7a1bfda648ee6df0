/*
 * Checks the image coding used for recordings: a delta filter that subtracts from each byte the
 * one a stride earlier, followed by zstd. The stride comes from the image format and the column
 * count, so the decoder has to be given the same format and size as the encoder. The tests go from
 * the stride and the filter alone to whole round trips, then to refused images and damaged data.
 * The last one stores images in an HDF5 file and restores them in Python, which would reveal an
 * error that encoder and decoder share.
 */
#include "h5_test_util.h"
#include "kz/error.h"
#include "kz/h5_blob_appender.h"
#include "kz/image_codec.h"

#include <fmt/format.h>
#include <fstream>

#include <gtest/gtest.h>
#include <random>
#include <zstd.h>

namespace kz {
namespace {

// The list must not have more than rows * cols values, as they are copied straight into the pixel
// memory without a check.
cv::Mat Image(int rows, int cols, std::initializer_list<uint8_t> bytes)
{
    cv::Mat image(rows, cols, CV_8UC1);
    std::copy(bytes.begin(), bytes.end(), image.data);
    return image;
}

// The same seed gives the same image on every run, so a failure can be repeated. The cast keeps
// the low 8 bits of each random number.
cv::Mat Noise(int rows, int cols, unsigned seed)
{
    cv::Mat image(rows, cols, CV_8UC1);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < image.total(); ++i) {
        image.data[i] = static_cast<uint8_t>(rng());
    }
    return image;
}

// Reads total() bytes in one run, which is right only for one-byte pixels in rows without gaps;
// all images passed here are of that kind.
std::vector<uint8_t> Bytes(const cv::Mat& image)
{
    return {image.data, image.data + image.total()};
}

// Gives the decoder the size of the original, since the stored bytes alone do not tell rows from
// columns.
cv::Mat RoundTrip(ImageFormat format, const cv::Mat& image)
{
    std::vector<uint8_t> scratch, stored;
    CompressImage(format, image, scratch, stored);
    cv::Mat decoded(3, 3, CV_8UC1, cv::Scalar(77)); // reallocated by the decoder
    DecompressImage(format, image.rows, image.cols, stored, decoded);
    return decoded;
}

bool IsCode(const std::system_error& e, Errc code)
{
    return e.code() == make_error_code(code);
}

TEST(ImageCodec, StrideFollowsTheFormat)
{
    struct Case {
        ImageFormat format;
        int cols;
        uint64_t stride;
    };
    // The stride is one row of bytes for gray, two for the Bayer formats, where the same colour
    // comes back two rows up, and three for RGB: 7 columns give 7, 14 and 21. The values 6 and -1
    // expect the one-row stride of gray.
    for (const Case c : {Case{ImageFormat::gray, 7, 7}, Case{ImageFormat::RGB, 7, 21},
                         Case{ImageFormat::bayerRG, 7, 14}, Case{ImageFormat::bayerGB, 5, 10},
                         Case{ImageFormat::bayerBG, 5, 10}, Case{ImageFormat::bayerGR, 1, 2},
                         Case{static_cast<ImageFormat>(6), 9, 9}, Case{static_cast<ImageFormat>(-1), 9, 9},
                         Case{ImageFormat::gray, 0, 0}}) {
        EXPECT_EQ(DeltaStride(c.format, c.cols), c.stride) << static_cast<int>(c.format) << " " << c.cols;
    }
}

TEST(ImageCodec, DeltaFilterExamples)
{
    struct Case {
        std::vector<uint8_t> in;
        uint64_t d;
        std::vector<uint8_t> filtered;
    };
    // In the first case the second row becomes 12 - 10 = 2, 250 - 20 = 230 and 31 - 30 = 1, while
    // the first row has nothing before it and stays. Differences are taken modulo 256: 5 - 250 =
    // -245 is stored as 11, and adding 250 gives 261, which is 5 again.
    for (const Case& c : {
             Case{{10, 20, 30, 12, 250, 31}, 3, {10, 20, 30, 2, 230, 1}}, // gray 2 x 3
             Case{{1, 2, 3, 4, 5, 6}, 4, {1, 2, 3, 4, 4, 4}},             // bayerRG 3 x 2
             Case{{250, 5}, 1, {250, 11}},                               // wrap-around
             Case{{9, 8, 7}, 3, {9, 8, 7}},                              // n <= d: stored as is
             Case{{9, 8, 7}, 5, {9, 8, 7}},
             Case{{9, 8, 7}, 0, {0, 0, 0}}, // stride 0: nothing written
         }) {
        // The output starts as zeros, so that the case with stride 0 can show that nothing was
        // written to it.
        std::vector<uint8_t> out(c.in.size(), 0);
        DeltaEncode(out.data(), c.in.data(), c.in.size(), c.d);
        EXPECT_EQ(out, c.filtered);
        // With stride 0 there is no filtered data to bring back, so that case ends with the
        // encoder.
        if (c.d > 0) {
            DeltaDecode(out.data(), out.size(), c.d);
            EXPECT_EQ(out, c.in);
        }
    }
    // With a length of 0 neither function may touch its pointers; the check is that both calls
    // return.
    DeltaEncode(nullptr, nullptr, 0, 4);
    DeltaDecode(nullptr, 0, 4);
}

// Every layout at narrow and odd sizes, including one-row images and strides shorter than any block
// an implementation might process at once.
TEST(ImageCodec, RoundTripsEveryLayoutAndSize)
{
    unsigned seed = 1;
    for (const ImageFormat format : {ImageFormat::gray, ImageFormat::RGB, ImageFormat::bayerRG, ImageFormat::bayerGB,
                                     ImageFormat::bayerBG, ImageFormat::bayerGR, static_cast<ImageFormat>(6)}) {
        // One and two rows matter for the longer strides: a Bayer image of up to two rows, or an
        // RGB one of up to three, is no longer than its stride and passes the filter unchanged.
        for (int rows : {1, 2, 3, 5, 17}) {
            for (int cols = 1; cols <= 17; ++cols) {
                // The seed goes up with each image, so data left over from the one before cannot
                // pass for a correct result.
                const cv::Mat image = Noise(rows, cols, seed++);
                const cv::Mat decoded = RoundTrip(format, image);
                ASSERT_EQ(decoded.rows, rows);
                ASSERT_EQ(decoded.cols, cols);
                ASSERT_EQ(decoded.type(), CV_8UC1);
                ASSERT_EQ(Bytes(decoded), Bytes(image))
                    << "format " << static_cast<int>(format) << " " << rows << " x " << cols;
            }
        }
    }
    const cv::Mat large = Noise(1001, 1203, 99);
    EXPECT_EQ(Bytes(RoundTrip(ImageFormat::bayerGR, large)), Bytes(large));
}

TEST(ImageCodec, StoresOneZstdFrameWithinTheBound)
{
    std::vector<uint8_t> scratch, stored;
    const cv::Mat noise = Noise(64, 100, 5);
    CompressImage(ImageFormat::gray, noise, scratch, stored);
    // Random bytes cannot be made smaller, so the frame's own overhead makes the result larger
    // than the image. An output buffer of just the image's size would be too small.
    EXPECT_GT(stored.size(), noise.total());
    EXPECT_LE(stored.size(), ZSTD_compressBound(noise.total()));
    // The size of the first frame equals the size of the whole buffer, so nothing follows it,
    // neither a second frame nor unused room from the bound.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(stored.data(), stored.size()), stored.size());
    EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), noise.total());
    // the filtered bytes stay in the scratch buffer
    std::vector<uint8_t> filtered(noise.total());
    // 100 is the stride of a gray image with 100 columns.
    DeltaEncode(filtered.data(), noise.data, noise.total(), 100);
    EXPECT_EQ(scratch, filtered);

    // A smooth image compresses; buffers are reused at their size.
    cv::Mat ramp(64, 100, CV_8UC1);
    // Each pixel is one more than the pixel above it, so after the filter all 6300 bytes below the
    // first row are 1. The largest value, 63 + 99 = 162, still fits a byte.
    for (int r = 0; r < ramp.rows; ++r) {
        for (int c = 0; c < ramp.cols; ++c) {
            ramp.at<uint8_t>(r, c) = static_cast<uint8_t>(r + c);
        }
    }
    CompressImage(ImageFormat::gray, ramp, scratch, stored);
    EXPECT_LT(stored.size(), ramp.total() / 10);
    EXPECT_EQ(scratch.size(), ramp.total());

    // An empty image is a frame with empty content.
    CompressImage(ImageFormat::gray, cv::Mat(), scratch, stored);
    EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), 0u);
    // Starts with a pixel in it, so that the check for an empty result proves that the decoder
    // replaced the image.
    cv::Mat decoded = Image(1, 1, {5});
    DecompressImage(ImageFormat::gray, 0, 0, stored, decoded);
    EXPECT_TRUE(decoded.empty());
}

TEST(ImageCodec, RefusesImagesItCannotCodeWhole)
{
    std::vector<uint8_t> scratch, stored;
    cv::Mat big = Noise(10, 10, 3);
    // The first two images have pixels of more than one byte. The third has the right type, but it
    // is a window into a 10-column image: its rows of 4 bytes lie 10 bytes apart, and one run of
    // 16 bytes would take in pixels outside it.
    for (const cv::Mat& image : {cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), cv::Mat(4, 4, CV_16UC1, cv::Scalar(9)),
                                 big(cv::Rect(2, 2, 4, 4))}) {
        try {
            CompressImage(ImageFormat::gray, image, scratch, stored);
            ADD_FAILURE() << "coded image of type " << image.type();
        } catch (const std::system_error& e) {
            EXPECT_TRUE(IsCode(e, Errc::invalid_argument)) << e.what();
        }
    }
}

TEST(ImageCodec, DecodingFailsOnBadInput)
{
    std::vector<uint8_t> scratch, stored;
    const cv::Mat image = Noise(6, 8, 11);
    CompressImage(ImageFormat::gray, image, scratch, stored);
    // Both halves are valid frames, so only a check that the input ends with the first one can
    // refuse this.
    std::vector<uint8_t> twice = stored;
    twice.insert(twice.end(), stored.begin(), stored.end());

    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        int rows, cols;
        Errc code;
    };
    // The stored image has 6 * 8 = 48 bytes, so 7 x 8 asks for 56 and 6 x 7 for 42; both differ
    // from the frame's content. The sizes -6 and -8 multiply to 48 again, so comparing the product
    // alone would let them through, and the signs need a check of their own.
    for (const Case& c : {Case{"truncated", {stored.begin(), stored.end() - 3}, 6, 8, Errc::parse_error},
                          Case{"header only", {stored.begin(), stored.begin() + 6}, 6, 8, Errc::parse_error},
                          Case{"empty", {}, 6, 8, Errc::parse_error},
                          Case{"garbage", std::vector<uint8_t>(40, 0xAB), 6, 8, Errc::parse_error},
                          Case{"two frames", twice, 6, 8, Errc::parse_error},
                          Case{"more rows than stored", stored, 7, 8, Errc::parse_error},
                          Case{"fewer columns than stored", stored, 6, 7, Errc::parse_error},
                          Case{"negative size", stored, -6, -8, Errc::invalid_argument}}) {
        cv::Mat decoded;
        try {
            DecompressImage(ImageFormat::gray, c.rows, c.cols, c.in, decoded);
            ADD_FAILURE() << c.what << " decoded";
        } catch (const std::system_error& e) {
            EXPECT_TRUE(IsCode(e, c.code)) << c.what << ": " << e.what();
        }
        // A failed decode must leave the caller's image empty instead of handing over pixels that
        // were only partly restored.
        EXPECT_TRUE(decoded.empty()) << c.what;
    }
}

// Images stored the way a recording stores them decode, with an independent zstd and numpy, to the
// original bytes.
TEST(ImageCodec, IndependentDecoderRestoresStoredImages)
{
    const auto dir = testing::TestDir();
    const auto path = dir / "images.h5";
    struct Case {
        ImageFormat format;
        const char* name;
        int rows, cols;
    };
    const std::vector<Case> cases{{ImageFormat::gray, "gray", 37, 53},
                                  {ImageFormat::bayerRG, "bayerRG", 40, 64},
                                  {ImageFormat::bayerGR, "bayerGR", 9, 7},
                                  {ImageFormat::RGB, "RGB", 5, 12}};
    std::vector<std::vector<cv::Mat>> originals;
    {
        const auto file = H5File::Open(path);
        for (const Case& c : cases) {
            // The appender lives for one format only, and the file reference ends with the
            // enclosing block, so both are gone before Python is started.
            H5BlobAppender<uint8_t> images(file, fmt::format("/{}/frame", c.name), 4096, 2048);
            H5Call([&] {
                images.SetAttribute("format", std::string(c.name));
                images.SetAttribute("height", int32_t{c.rows});
                images.SetAttribute("width", int32_t{c.cols});
            });
            originals.emplace_back();
            for (unsigned k = 0; k < 3; ++k) {
                cv::Mat image = Noise(c.rows, c.cols, 1000 + k);
                // The upper half, rounded down, gets one value: 18 of 37 rows in the first case,
                // with 0, 10 or 20 for the three images.
                image.rowRange(0, c.rows / 2).setTo(cv::Scalar(k * 10)); // smooth rows beside the noise
                // A new buffer for each image, because the appender is given shared ownership of
                // it; reusing one could change bytes that are still waiting to be written.
                auto stored = std::make_shared<std::vector<uint8_t>>();
                std::vector<uint8_t> scratch;
                CompressImage(c.format, image, scratch, *stored);
                images.Append(stored);
                originals.back().push_back(image);
            }
        }
    }
    // Each index row gives the offset and size of one frame in the data. The filter is undone from
    // front to back, one stride at a time, as each slice needs the restored one before it. The
    // last slice may be shorter: a bayerGR image of 9 x 7 has 63 bytes and a stride of 14, so the
    // slice at 56 has only 7. Adding uint8 arrays wraps modulo 256, as the filter does.
    const auto run = testing::RunPython(R"(import sys, os, h5py, numpy as np, zstandard
strides = {'gray': 1, 'RGB': 3, 'bayerRG': 2, 'bayerGB': 2, 'bayerBG': 2, 'bayerGR': 2}
with h5py.File(sys.argv[1], 'r') as f:
    for name in f:
        index = f[name]['frame']
        data = f[name]['__data__']['frame'][:]
        rows, cols = int(index.attrs['height']), int(index.attrs['width'])
        d = strides[index.attrs['format'].decode()] * cols
        for k, r in enumerate(index[:]):
            stored = data[r['offset']:r['offset'] + r['size']].tobytes()
            b = np.frombuffer(zstandard.ZstdDecompressor().decompress(stored), dtype=np.uint8).copy()
            assert len(b) == rows * cols
            for i in range(d, len(b), d):
                n = min(d, len(b) - i)
                b[i:i + n] += b[i - d:i - d + n]
            b.tofile(os.path.join(os.path.dirname(sys.argv[1]), '%s_%d.bin' % (name, k)))
print('done')
)",
                                        path);
    ASSERT_EQ(run.status, 0) << run.out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        for (std::size_t k = 0; k < originals[i].size(); ++k) {
            // The script puts its results beside the HDF5 file, named after the format and the
            // image number, for example gray_0.bin.
            std::ifstream in(dir / fmt::format("{}_{}.bin", cases[i].name, k), std::ios::binary);
            const std::vector<uint8_t> decoded{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(decoded, Bytes(originals[i][k])) << cases[i].name << " image " << k;
        }
    }
}

} // namespace
} // namespace kz
