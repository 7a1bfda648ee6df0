// Every image operation gives what the same OpenCV call gives on the host, bit for bit.
#include "kz/gpu/gpu.h"
#include "kz/gpu/testing/modes.h"

#include <functional>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace kz::gpu {
namespace {

using testing::BothModes;

// One operation in two forms, device and host, expected to give equal pixels. Both get the same
// two inputs; single-input operations ignore b.
struct OpCase {
    const char* name;
    std::function<void(const GpuMat& a, const GpuMat& b, GpuMat& dst, Stream& stream)> gpu;
    std::function<void(const cv::Mat& a, const cv::Mat& b, cv::Mat& dst)> host;
};

// Cases() drops the returned filter as soon as apply returns, so in test mode the queued work can
// outlive it and runs on the settings copied into the operation. An anchor of (-1, -1) is the
// kernel's centre.
cv::Ptr<Filter> Morphology(int op, int shape, int size, int iterations)
{
    return createMorphologyFilter(op, CV_8UC1, cv::getStructuringElement(shape, cv::Size(size, size)),
                                  cv::Point(-1, -1), iterations);
}

// Leaves the border arguments at OpenCV's defaults, a constant border with the morphology default
// value, which the device filter passes explicitly. For an image that is not a view the two calls
// therefore treat the edges alike.
void HostMorphology(const cv::Mat& a, cv::Mat& dst, int op, int shape, int size, int iterations)
{
    cv::morphologyEx(a, dst, op, cv::getStructuringElement(shape, cv::Size(size, size)), cv::Point(-1, -1),
                     iterations);
}

const std::vector<OpCase>& Cases()
{
    static const std::vector<OpCase> cases = {
        {"flip rows", [](auto& a, auto&, auto& d, auto& s) { flip(a, d, 0, s); },
         [](auto& a, auto&, auto& d) { cv::flip(a, d, 0); }},
        {"flip columns", [](auto& a, auto&, auto& d, auto& s) { flip(a, d, 1, s); },
         [](auto& a, auto&, auto& d) { cv::flip(a, d, 1); }},
        {"flip both", [](auto& a, auto&, auto& d, auto& s) { flip(a, d, -1, s); },
         [](auto& a, auto&, auto& d) { cv::flip(a, d, -1); }},
        {"transpose", [](auto& a, auto&, auto& d, auto& s) { transpose(a, d, s); },
         [](auto& a, auto&, auto& d) { cv::transpose(a, d); }},
        {"pyrDown", [](auto& a, auto&, auto& d, auto& s) { pyrDown(a, d, s); },
         [](auto& a, auto&, auto& d) { cv::pyrDown(a, d); }},
        {"absdiff", [](auto& a, auto& b, auto& d, auto& s) { absdiff(a, b, d, s); },
         [](auto& a, auto& b, auto& d) { cv::absdiff(a, b, d); }},
        {"subtract 8U", [](auto& a, auto& b, auto& d, auto& s) { subtract(a, b, d, GpuMat(), CV_8U, s); },
         [](auto& a, auto& b, auto& d) { cv::subtract(a, b, d, cv::noArray(), CV_8U); }},
        {"subtract 16S", [](auto& a, auto& b, auto& d, auto& s) { subtract(a, b, d, GpuMat(), CV_16S, s); },
         [](auto& a, auto& b, auto& d) { cv::subtract(a, b, d, cv::noArray(), CV_16S); }},
        {"threshold binary", [](auto& a, auto&, auto& d, auto& s) { threshold(a, d, 100, 255, cv::THRESH_BINARY, s); },
         [](auto& a, auto&, auto& d) { cv::threshold(a, d, 100, 255, cv::THRESH_BINARY); }},
        {"resize area to quarter",
         [](auto& a, auto&, auto& d, auto& s) {
             // Rounds up, so no side becomes zero: 3x2 gives 1x1 where plain division would give
             // 0x0, and 53x37 gives 14x10.
             resize(a, d, cv::Size((a.cols() + 3) / 4, (a.rows() + 3) / 4), 0, 0, cv::INTER_AREA, s);
         },
         [](auto& a, auto&, auto& d) {
             cv::resize(a, d, cv::Size((a.cols + 3) / 4, (a.rows + 3) / 4), 0, 0, cv::INTER_AREA);
         }},
        {"resize area by factor", [](auto& a, auto&, auto& d, auto& s) { resize(a, d, {}, 0.5, 0.5, cv::INTER_AREA, s); },
         [](auto& a, auto&, auto& d) { cv::resize(a, d, {}, 0.5, 0.5, cv::INTER_AREA); }},
        {"close 3x3 cross x3",
         [](auto& a, auto&, auto& d, auto& s) { Morphology(cv::MORPH_CLOSE, cv::MORPH_CROSS, 3, 3)->apply(a, d, s); },
         [](auto& a, auto&, auto& d) { HostMorphology(a, d, cv::MORPH_CLOSE, cv::MORPH_CROSS, 3, 3); }},
        {"gradient 5x5 rect",
         [](auto& a, auto&, auto& d, auto& s) { Morphology(cv::MORPH_GRADIENT, cv::MORPH_RECT, 5, 1)->apply(a, d, s); },
         [](auto& a, auto&, auto& d) { HostMorphology(a, d, cv::MORPH_GRADIENT, cv::MORPH_RECT, 5, 1); }},
        {"erode 3x3 ellipse x2",
         [](auto& a, auto&, auto& d, auto& s) { Morphology(cv::MORPH_ERODE, cv::MORPH_ELLIPSE, 3, 2)->apply(a, d, s); },
         [](auto& a, auto&, auto& d) { HostMorphology(a, d, cv::MORPH_ERODE, cv::MORPH_ELLIPSE, 3, 2); }},
    };
    return cases;
}

class ImageOps : public BothModes {};

// Runs the case on the device for a and b (regions of ga and gb) and checks it against the host call.
void ExpectSameAsHost(const OpCase& c, const GpuMat& ga, const GpuMat& gb, const cv::Mat& a, const cv::Mat& b,
                      Stream& stream)
{
    // Starts empty, so the size and type come from the operation itself and can be compared below.
    GpuMat gd;
    c.gpu(ga, gb, gd, stream);
    cv::Mat got;
    // Queued on the same stream, hence behind the operation. The single wait then covers the
    // uploads, the operation and this copy, and throws if one of them failed.
    gd.download(got, stream);
    stream.waitForCompletion();

    cv::Mat expected;
    c.host(a, b, expected);
    // Fatal checks, because cv::norm throws on images of different size or type. They leave only
    // this helper; the caller's loop goes on to the next case.
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_EQ(got.type(), expected.type());
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0);
}

TEST_P(ImageOps, MatchHostOpenCv)
{
    // 3x2 is smaller than the 5x5 kernel, so the border matters everywhere; 53x37 has odd sides,
    // which makes halving and quartering round; 360x270 has a height that does not divide by 4.
    const cv::Size sizes[] = {{3, 2}, {53, 37}, {360, 270}};
    // The fixed seed gives the same pixels in each run; the upper bound 256 below is exclusive, so
    // bytes span 0 to 255.
    cv::RNG rng(12345);
    for (const cv::Size size : sizes) {
        cv::Mat a(size, CV_8UC1);
        cv::Mat b(size, CV_8UC1);
        rng.fill(a, cv::RNG::UNIFORM, 0, 256);
        rng.fill(b, cv::RNG::UNIFORM, 0, 256);
        for (const OpCase& c : Cases()) {
            SCOPED_TRACE(::testing::Message() << c.name << " at " << size);
            Stream stream;
            GpuMat ga, gb;
            ga.upload(a, stream);
            gb.upload(b, stream);
            ExpectSameAsHost(c, ga, gb, a, b, stream);
        }
    }
}

// A region view is an image of its own: no operation reads the parent's pixels around it (the device
// filters add their border to the view, not to the parent).
TEST_P(ImageOps, ViewsAreImagesOfTheirOwn)
{
    const cv::Size size(53, 37);
    const cv::Rect region(cv::Point(7, 5), size);
    cv::RNG rng(99);
    // Leaves random pixels on each side of the region: 7 left, 9 right, 5 above and 7 below. An
    // operation that read past the view would pick them up and could differ from the host result.
    cv::Mat a_parent(size.height + 12, size.width + 16, CV_8UC1);
    cv::Mat b_parent(a_parent.size(), CV_8UC1);
    rng.fill(a_parent, cv::RNG::UNIFORM, 0, 256);
    rng.fill(b_parent, cv::RNG::UNIFORM, 0, 256);
    // Cloned because OpenCV filters on a plain region header may read the parent's pixels beyond
    // it; the host result has to come from an isolated image.
    const cv::Mat a = a_parent(region).clone();
    const cv::Mat b = b_parent(region).clone();
    for (const OpCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        Stream stream;
        GpuMat ga_parent, gb_parent;
        ga_parent.upload(a_parent, stream);
        gb_parent.upload(b_parent, stream);
        // upload gives the parents their size at once, so regions can be taken while the pixels
        // are still on their way.
        ExpectSameAsHost(c, ga_parent(region), gb_parent(region), a, b, stream);
    }
}

TEST_P(ImageOps, OtsuThresholdReturnsTheLevelOfHostOpenCv)
{
    // Two populations, so the level is well inside the range; plus a flat image (Otsu's degenerate case).
    cv::Mat bimodal(120, 160, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(bimodal, cv::RNG::NORMAL, 60, 12);
    cv::Mat bright = bimodal(cv::Rect(40, 30, 60, 50));
    rng.fill(bright, cv::RNG::NORMAL, 170, 15);
    const cv::Mat flat(50, 40, CV_8UC1, cv::Scalar(9));

    for (const cv::Mat& host : {bimodal, flat}) {
        Stream stream;
        GpuMat src, dst;
        src.upload(host, stream);
        // Otsu picks the level itself, so the 0 passed as threshold is not used. The call waits
        // for the stream, and so for the upload before it, since it returns the level.
        const double level = threshold(src, dst, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU, stream);
        cv::Mat got;
        dst.download(got, stream);
        stream.waitForCompletion();

        cv::Mat expected;
        const double expected_level = cv::threshold(host, expected, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
        EXPECT_EQ(level, expected_level);
        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0);
    }
}

TEST_P(ImageOps, SubtractWithMaskKeepsUnmaskedDestinationPixels)
{
    const cv::Mat a(6, 8, CV_8UC1, cv::Scalar(50));
    const cv::Mat b(6, 8, CV_8UC1, cv::Scalar(20));
    cv::Mat mask = cv::Mat::zeros(6, 8, CV_8UC1);
    mask(cv::Rect(0, 0, 4, 6)).setTo(1);
    Stream stream;
    GpuMat ga, gb, gm, gd;
    ga.upload(a, stream);
    gb.upload(b, stream);
    gm.upload(mask, stream);
    // The 3s must still be there after subtract creates its destination: dtype -1 keeps 8 bits, so
    // size and type match and the buffer stays. The result is 50 - 20 = 30 in the left four
    // columns and 3 in the rest.
    gd.upload(cv::Mat(6, 8, CV_8UC1, cv::Scalar(3)), stream);
    subtract(ga, gb, gd, gm, -1, stream);
    cv::Mat got;
    gd.download(got, stream);
    stream.waitForCompletion();

    cv::Mat expected(6, 8, CV_8UC1, cv::Scalar(3));
    cv::subtract(a, b, expected, mask);
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0);
}

TEST_P(ImageOps, ArgumentErrorsThrowWhenEnqueuedAndQueueNothing)
{
    const GpuMat a8(10, 12, CV_8UC1);
    const GpuMat b8(10, 13, CV_8UC1);
    const GpuMat a16(10, 12, CV_16UC1);
    const GpuMat empty;
    const cv::Ptr<Filter> close = Morphology(cv::MORPH_CLOSE, cv::MORPH_CROSS, 3, 3);
    struct Case {
        const char* name;
        std::function<void(GpuMat& dst, Stream& s)> call;
    };
    const Case cases[] = {
        {"absdiff of other sizes", [&](auto& d, auto& s) { absdiff(a8, b8, d, s); }},
        {"absdiff of other types", [&](auto& d, auto& s) { absdiff(a8, a16, d, s); }},
        {"subtract of other sizes", [&](auto& d, auto& s) { subtract(a8, b8, d, GpuMat(), CV_8U, s); }},
        {"subtract with a mask of another size", [&](auto& d, auto& s) { subtract(a8, a8, d, b8, CV_8U, s); }},
        {"Otsu on 16 bits", [&](auto& d, auto& s) { threshold(a16, d, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU, s); }},
        {"pyrDown of nothing", [&](auto& d, auto& s) { pyrDown(empty, d, s); }},
        {"resize of nothing", [&](auto& d, auto& s) { resize(empty, d, cv::Size(2, 2), 0, 0, cv::INTER_AREA, s); }},
        {"resize to nothing", [&](auto& d, auto& s) { resize(a8, d, cv::Size(), 0, 0, cv::INTER_AREA, s); }},
        {"filter on another type", [&](auto& d, auto& s) { close->apply(a16, d, s); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream;
        // 4x4 is not the result size in any case, so creating the destination early would move the
        // data. old holds the first buffer, so a new one cannot get its address.
        GpuMat dst(4, 4, CV_8UC1);
        const GpuMat old = dst;
        EXPECT_THROW(c.call(dst, stream), cv::Exception);
        EXPECT_EQ(dst.data(), old.data());
        // A bad operation that had been queued would have set the stream's status, and this wait
        // would throw it.
        EXPECT_NO_THROW(stream.waitForCompletion());
    }
    // 99 lies above cv::MORPH_BLACKHAT, the highest operation accepted.
    EXPECT_THROW(createMorphologyFilter(99, CV_8UC1, cv::Mat::ones(3, 3, CV_8UC1)), cv::Exception);
}

KZ_GPU_BOTH_MODES(ImageOps);

} // namespace
} // namespace kz::gpu
