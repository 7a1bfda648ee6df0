/*
 * Checks that images are turned correctly on their way to the GPU and that the Bayer layout
 * reported for a turned or cut image matches its pixels. The RotateToGpu tests compare small
 * images with hand-written results and look at when the call returns and which memory it uses. The
 * Bayer tests build mosaics whose pixels are colour letters, so a layout can be verified by
 * comparing whole images. BayerRotate is given the size before the turn, because the result
 * depends on odd and even sides.
 */
#include "fake_camera.h"
#include "host_images.h"
#include "kz/camera.h"
#include "kz/gpu/stream.h"
#include "kz/gpu/testing/modes.h"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using gpu::testing::BothModes;
using kz::testing::Download;
using kz::testing::Equal;
using kz::testing::FakeCamera;

cv::Mat Image(int rows, int cols, const std::vector<uchar>& values)
{
    // The clone gives the result its own pixels; without it the Mat would point into values, which
    // is often a temporary. The const_cast is needed because the Mat constructor takes a non-const
    // pointer, and nothing is written through it. The vector must hold at least rows * cols
    // values.
    return cv::Mat(rows, cols, CV_8UC1, const_cast<uchar*>(values.data())).clone();
}

class RotateToGpu : public BothModes {};

TEST_P(RotateToGpu, SmallAsymmetricImageInEveryRotation)
{
    // Rows (a b c), (d e f).
    enum : uchar { a = 1, b, c, d, e, f };
    // CW90 reads the columns from the bottom up: the first column (a d) becomes the first row (d
    // a).
    const struct {
        CameraRot rot;
        cv::Mat expected;
    } cases[] = {
        {CameraRot::none, Image(2, 3, {a, b, c, d, e, f})},
        {CameraRot::CW90, Image(3, 2, {d, a, e, b, f, c})},
        {CameraRot::CW180, Image(2, 3, {f, e, d, c, b, a})},
        {CameraRot::CW270, Image(3, 2, {c, f, b, e, a, d})},
    };
    FakeCamera camera;
    for (const auto& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.rot));
        for (int round = 0; round < 2; ++round) {
            cv::Mat source = Image(2, 3, {a, b, c, d, e, f});
            gpu::GpuMat destination;
            camera.RotateToGpu(destination, source, test.rot);
            const uchar* memory = destination.data();
            // Done on return: the source may be reused at once, and another stream sees the result.
            source.setTo(0);
            EXPECT_TRUE(Equal(Download(destination), test.expected)) << Download(destination);

            // The next frame of the same size lands in the same memory.
            source = Image(2, 3, {a, b, c, d, e, f});
            camera.RotateToGpu(destination, source, test.rot);
            EXPECT_EQ(destination.data(), memory);
            EXPECT_TRUE(Equal(Download(destination), test.expected));
        }
    }
}

// The source is 2 rows by 3 columns and the destination 2 by 2, so a reallocation, a resize or a
// plain copy would all be noticed.
TEST_P(RotateToGpu, RotationOutsideTheRangeLeavesTheDestinationAsItWas)
{
    FakeCamera camera;
    const cv::Mat before = Image(2, 2, {9, 8, 7, 6});
    for (const int value : {4, 255}) {
        gpu::GpuMat destination;
        destination.upload(before, gpu::Stream::Null());
        const uchar* memory = destination.data();
        camera.RotateToGpu(destination, Image(2, 3, {1, 2, 3, 4, 5, 6}), static_cast<CameraRot>(value));
        EXPECT_EQ(destination.data(), memory) << value;
        EXPECT_TRUE(Equal(Download(destination), before)) << value;
    }
}

KZ_GPU_BOTH_MODES(RotateToGpu);

TEST(RotateToGpuFailure, RefusedOperationStillWaitsForTheQueuedUpload)
{
    // The upload is queued on the device threads (up to 5 ms late), then the transpose refuses elements of
    // 40 bytes. The source is camera memory that goes back as soon as the call has returned: a copy still
    // pending then reads freed memory, which AddressSanitizer reports.
    gpu::UseTestMode(gpu::TestMode{std::chrono::milliseconds(5), true});
    FakeCamera camera;
    // 16 * 16 elements of 5 doubles. The Mat below only refers to this memory, so the reset really
    // frees the source pixels.
    auto memory = std::make_unique<std::vector<double>>(16 * 16 * 5, 1.0);
    const cv::Mat source(16, 16, CV_64FC(5), memory->data());
    gpu::GpuMat destination;
    // The check is EXPECT, not ASSERT, so that a failure still reaches UseDefaultMode at the end
    // and later tests do not run in the delayed mode.
    EXPECT_THROW(camera.RotateToGpu(destination, source, CameraRot::CW90), cv::Exception);
    memory.reset();
    // Ten times the longest delay, so that a copy left pending would run now, after the memory is
    // gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gpu::UseDefaultMode();
}

// Bayer layouts are written by their names: "bayerRG" has red, green in its first row and green, blue in
// its second; green lies on one diagonal of the cell.
char ColourAt(std::string_view name, int r, int c)
{
    // Skips the five letters of "bayer" and keeps the two colours of the first row. An empty name
    // would make substr throw, so the format must be one that has a name.
    const std::string_view first_row = name.substr(5, 2);
    const char colour = first_row[static_cast<std::size_t>(c & 1)];
    if ((r & 1) == 0) {
        return colour;
    }
    // The colour in the first row that is not green. The second row has green below it and the
    // remaining colour below green: for "bayerRG", column 0 has R above G, and column 1 has G
    // above B.
    const char other = first_row[0] == 'G' ? first_row[1] : first_row[0];
    return colour == 'G' ? (other == 'R' ? 'B' : 'R') : 'G';
}

// Each pixel holds the character code of its colour, so the four layouts give different images and
// Equal can tell them apart.
cv::Mat Mosaic(ImageFormat format, cv::Size size)
{
    cv::Mat image(size, CV_8UC1);
    for (int r = 0; r < size.height; ++r) {
        for (int c = 0; c < size.width; ++c) {
            image.at<uchar>(r, c) = static_cast<uchar>(ColourAt(ImageFormatName(format), r, c));
        }
    }
    return image;
}

constexpr ImageFormat kBayerFormats[] = {ImageFormat::bayerRG, ImageFormat::bayerGB, ImageFormat::bayerBG,
                                         ImageFormat::bayerGR};
constexpr CameraRot kRotations[] = {CameraRot::none, CameraRot::CW90, CameraRot::CW180, CameraRot::CW270};

// Odd sides matter because a turn changes which edge comes first. For bayerRG turned by CW90, the
// new first row is the old first column read from the bottom: with 4 rows it starts G, R and the
// layout is bayerGR, with 5 rows it starts R, G and stays bayerRG.
TEST(BayerRotate, LayoutAfterTurningAMosaicOfAnySize)
{
    // Turn a mosaic of every layout, rotation and odd or even side lengths and read its colours back:
    // the image must be the mosaic of the layout BayerRotate names.
    const cv::Size sizes[] = {{2, 2}, {6, 4}, {6, 5}, {7, 4}, {7, 5}, {3, 3}, {11, 7}, {1, 3}, {4, 1}};
    FakeCamera camera;
    for (const cv::Size size : sizes) {
        for (const ImageFormat format : kBayerFormats) {
            const cv::Mat source = Mosaic(format, size);
            for (const CameraRot rot : kRotations) {
                const ImageFormat after = BayerRotate(rot, format, size);
                const std::string trace = fmt::format("{} {}x{} rot {} -> {}", ImageFormatName(format), size.width,
                                                      size.height, static_cast<int>(rot), ImageFormatName(after));
                gpu::GpuMat turned;
                camera.RotateToGpu(turned, source, rot);
                const cv::Mat host = Download(turned);
                // Has to stop the test here, since Mosaic cannot be built for a format without a
                // name.
                ASSERT_FALSE(ImageFormatName(after).empty()) << trace;
                EXPECT_TRUE(Equal(host, Mosaic(after, host.size()))) << trace;
            }
        }
    }
}

TEST(BayerRotate, EvenSizesFollowTheLayoutTable)
{
    using F = ImageFormat;
    // Valid only when both sides are even. The CW180 column reverses the 2 by 2 cell: red, green
    // over green, blue becomes blue, green over green, red, which is bayerBG.
    const struct {
        F before, cw90, cw180, cw270;
    } table[] = {
        {F::bayerRG, F::bayerGR, F::bayerBG, F::bayerGB},
        {F::bayerGB, F::bayerRG, F::bayerGR, F::bayerBG},
        {F::bayerBG, F::bayerGB, F::bayerRG, F::bayerGR},
        {F::bayerGR, F::bayerBG, F::bayerGB, F::bayerRG},
    };
    for (const cv::Size size : {cv::Size(2, 2), cv::Size(1440, 1080), cv::Size(6, 4)}) {
        for (const auto& row : table) {
            EXPECT_EQ(BayerRotate(CameraRot::none, row.before, size), row.before);
            EXPECT_EQ(BayerRotate(CameraRot::CW90, row.before, size), row.cw90);
            EXPECT_EQ(BayerRotate(CameraRot::CW180, row.before, size), row.cw180);
            EXPECT_EQ(BayerRotate(CameraRot::CW270, row.before, size), row.cw270);
        }
    }
}

// Two ways to fall outside the layout table: a format that is not a Bayer layout under whatever
// rotation, and a Bayer layout under a rotation number that does not exist. Both must return the
// format unchanged.
TEST(BayerRotate, OtherFormatsAndRotationsKeepTheFormat)
{
    const cv::Size sizes[] = {{4, 4}, {7, 5}};
    for (const cv::Size size : sizes) {
        for (const int rot : {0, 1, 2, 3, 4, 255}) {
            for (const int format : {0, 1, 6, -1, 127}) {
                const auto value = static_cast<ImageFormat>(format);
                EXPECT_EQ(BayerRotate(static_cast<CameraRot>(rot), value, size), value) << rot << ' ' << format;
            }
        }
        for (const ImageFormat format : kBayerFormats) {
            for (const int rot : {4, 255}) {
                EXPECT_EQ(BayerRotate(static_cast<CameraRot>(rot), format, size), format) << rot;
            }
        }
    }
}

TEST(BayerRotate, FullTurnsGiveTheLayoutBack)
{
    for (const cv::Size size : {cv::Size(4, 6), cv::Size(7, 4), cv::Size(5, 7), cv::Size(3, 3)}) {
        for (const ImageFormat format : kBayerFormats) {
            ImageFormat quarter_turns = format;
            cv::Size turned = size;
            for (int i = 0; i < 4; ++i) {
                quarter_turns = BayerRotate(CameraRot::CW90, quarter_turns, turned);
                // The next turn starts from the turned image, so its sides are swapped. With 7 by
                // 4 pixels, bayerRG goes through bayerGR, bayerGB and bayerRG back to bayerRG;
                // keeping the first size would use the wrong odd or even height.
                turned = cv::Size(turned.height, turned.width);
            }
            EXPECT_EQ(quarter_turns, format) << size;
            EXPECT_EQ(BayerRotate(CameraRot::CW180, BayerRotate(CameraRot::CW180, format, size), size), format);
            const ImageFormat cw90 = BayerRotate(CameraRot::CW90, format, size);
            // CW270 undoes CW90, but it has to be given the size after the first turn. The half
            // turns above keep the size, so they can share one.
            EXPECT_EQ(BayerRotate(CameraRot::CW270, cw90, cv::Size(size.height, size.width)), format) << size;
        }
    }
}

// A region of a mosaic cut at any offset is the mosaic of the layout BayerShift names; other formats keep
// theirs.
TEST(BayerShift, LayoutOfARegionAtAnyOffset)
{
    // Offsets up to 3 keep the region inside the 12 by 9 sensor, since 3 + 5 and 3 + 4 both fit.
    // They also cover the two-pixel pattern twice: bayerRG becomes bayerGR at (1, 0), bayerGB at
    // (0, 1) and bayerBG at (1, 1), and is itself again at (2, 0).
    const cv::Size region(5, 4);
    for (const ImageFormat format : kBayerFormats) {
        const cv::Mat sensor = Mosaic(format, cv::Size(12, 9));
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const ImageFormat shifted = BayerShift(format, cv::Point(x, y));
                const std::string trace = fmt::format("{} at ({}, {}) -> {}", ImageFormatName(format), x, y,
                                                      ImageFormatName(shifted));
                ASSERT_FALSE(ImageFormatName(shifted).empty()) << trace;
                EXPECT_TRUE(Equal(sensor(cv::Rect(cv::Point(x, y), region)).clone(), Mosaic(shifted, region))) << trace;
            }
        }
    }
    for (const int format : {0, 1, 6, 127}) {
        const auto value = static_cast<ImageFormat>(format);
        // An offset of (1, 1) would change any Bayer layout, so an unchanged value shows that
        // these formats are really passed through.
        EXPECT_EQ(BayerShift(value, cv::Point(1, 1)), value) << format;
    }
}

} // namespace
} // namespace kz
