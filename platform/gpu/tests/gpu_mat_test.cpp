// Memory semantics of device images and host buffers: create, sharing, views written in place.
#include "kz/gpu/gpu.h"
#include "kz/gpu/testing/modes.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace kz::gpu {
namespace {

using testing::BothModes;

// Waits on a stream of its own, which does not order the copy after work on other streams: callers
// first wait for the stream that writes m.
cv::Mat Download(const GpuMat& m)
{
    Stream stream;
    cv::Mat host;
    m.download(host, stream);
    stream.waitForCompletion();
    return host;
}

// The image is complete on return, so a test may use it on another stream without ordering the
// two.
GpuMat Upload(const cv::Mat& host)
{
    Stream stream;
    GpuMat m;
    m.upload(host, stream);
    stream.waitForCompletion();
    return m;
}

cv::Mat Constant(int rows, int cols, int value)
{
    return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(value));
}

TEST(GpuMat, CreateKeepsMemoryOnlyWhenSizeAndTypeMatch)
{
    struct Case {
        int rows, cols, type;
        bool kept;
    };
    const Case cases[] = {
        {40, 30, CV_8UC1, true},
        {40, 31, CV_8UC1, false},
        {41, 30, CV_8UC1, false},
        {40, 30, CV_16UC1, false},
        {40, 30, CV_8UC3, false},
    };
    for (const Case& c : cases) {
        GpuMat m(40, 30, CV_8UC1);
        const GpuMat old = m;  // keeps the old memory, so a new allocation cannot reuse its address
        m.create(c.rows, c.cols, c.type);
        // Equal addresses mean create kept the buffer; only the first case, with the same size and
        // type, should.
        EXPECT_EQ(m.data() == old.data(), c.kept) << c.rows << "x" << c.cols << " type " << c.type;
        EXPECT_EQ(m.size(), cv::Size(c.cols, c.rows));
        EXPECT_EQ(m.type(), c.type);
    }
}

TEST(GpuMat, AssignmentAndViewsShareMemory)
{
    GpuMat a = Upload(Constant(8, 10, 7));
    GpuMat b;
    b = a;
    EXPECT_EQ(b.data(), a.data());
    GpuMat view = a(cv::Rect(2, 3, 4, 5));
    EXPECT_EQ(view.size(), cv::Size(4, 5));
    // The view starts 3 rows down and 2 one-byte pixels in.
    EXPECT_EQ(view.data(), a.data() + 3 * a.step() + 2);
    // A view keeps the memory alive after its parent has gone.
    a.release();
    b.release();
    EXPECT_EQ(cv::countNonZero(Download(view) != 7), 0);
}

TEST(GpuMat, ViewOutsideTheImageThrows)
{
    GpuMat a(8, 10, CV_8UC1);
    // Asks for columns 8 to 10 of an image that ends at column 9; the next line asks for rows 7
    // and 8 where the last is 7.
    EXPECT_THROW(a(cv::Rect(8, 0, 3, 2)), cv::Exception);
    EXPECT_THROW(GpuMat(a, cv::Rect(0, 7, 2, 2)), cv::Exception);
}

TEST(HostMem, CreateAndHeadersShareMemory)
{
    HostMem mem(6, 9, CV_8UC1);
    const uchar* before = mem.data();
    mem.create(6, 9, CV_8UC1);
    EXPECT_EQ(mem.data(), before);

    cv::Mat header = mem.createMatHeader();
    EXPECT_EQ(header.data, before);
    header.setTo(5);
    // Created again at another size, the buffer moves; the old header keeps the old memory alive.
    mem.create(7, 9, CV_8UC1);
    EXPECT_EQ(mem.size(), cv::Size(9, 7));
    EXPECT_EQ(cv::countNonZero(header != 5), 0);
    mem.release();
    EXPECT_TRUE(mem.empty());
}

class GpuMatModes : public BothModes {};

TEST_P(GpuMatModes, UploadAndDownloadRoundTrip)
{
    cv::Mat host(33, 47, CV_8UC3);
    cv::randu(host, 0, 256);
    // The infinity norm is the largest difference over pixels and channels, so zero means the
    // images are equal.
    EXPECT_EQ(cv::norm(Download(Upload(host)), host, cv::NORM_INF), 0);
}

TEST_P(GpuMatModes, DownloadIntoPageLockedHeaderWritesInPlace)
{
    HostMem mem(12, 16, CV_8UC1);
    cv::Mat header = mem.createMatHeader();
    Stream stream;
    GpuMat m = Upload(Constant(12, 16, 42));
    m.download(header, stream);
    stream.waitForCompletion();
    // Equal pointers show that download wrote into the buffer of mem; a reallocated header would
    // have left mem without the 42s.
    EXPECT_EQ(header.data, mem.data());
    EXPECT_EQ(cv::countNonZero(mem.createMatHeader() != 42), 0);
}

TEST_P(GpuMatModes, OperationIntoViewWritesParentInPlace)
{
    // Three quarter-size results side by side in one image, as the frame builder lays them out.
    GpuMat half = Upload(Constant(20, 24, 1));
    GpuMat left = half(cv::Rect(0, 0, 12, 10));
    GpuMat right = half(cv::Rect(12, 0, 12, 10));
    GpuMat below = half(cv::Rect(0, 10, 12, 10));
    GpuMat a = Upload(Constant(10, 12, 9));
    GpuMat b = Upload(Constant(10, 12, 4));
    Stream stream;
    // The views already have the result's size and type, so creating the destination leaves them
    // attached to half. 9 and 4 give 5 from both absdiff and subtract, and 9 exceeds the threshold
    // of 5, giving 255.
    absdiff(a, b, left, stream);
    subtract(a, b, right, GpuMat(), CV_8U, stream);
    threshold(a, below, 5, 255, cv::THRESH_BINARY, stream);
    stream.waitForCompletion();

    EXPECT_EQ(left.data(), half.data());
    // The bottom right quarter is written by no operation and must keep its 1s.
    cv::Mat expected = Constant(20, 24, 1);
    expected(cv::Rect(0, 0, 12, 10)).setTo(5);
    expected(cv::Rect(12, 0, 12, 10)).setTo(5);
    expected(cv::Rect(0, 10, 12, 10)).setTo(255);
    EXPECT_EQ(cv::norm(Download(half), expected, cv::NORM_INF), 0);
}

KZ_GPU_BOTH_MODES(GpuMatModes);

} // namespace
} // namespace kz::gpu
