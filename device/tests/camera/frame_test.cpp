/*
 * Covers the life of a Frame in its pool and the size of its quarter image. A new frame must have
 * known initial values, while a frame handed out again must keep its buffers, so that a steady
 * stream of equal-sized images does not allocate again. The last test ties the computed quarter
 * size to what the GPU pyramid reduction really produces.
 */
#include "kz/frame.h"
#include "kz/gpu/image_ops.h"
#include "kz/gpu/stream.h"
#include "kz/object_pool.h"

#include <gtest/gtest.h>

namespace kz {
namespace {

TEST(Frame, FreshFromItsPoolItHasItsInitialValues)
{
    ObjectPool<Frame> pool(2);
    const auto frame = pool.Acquire();
    EXPECT_TRUE(frame->gpu_image.empty());
    EXPECT_TRUE(frame->full_buffer.empty());
    EXPECT_TRUE(frame->quarter_buffer.empty());
    EXPECT_TRUE(frame->processed_buffer.empty());
    EXPECT_EQ(frame->host_time.time_since_epoch().count(), 0);
    EXPECT_EQ(frame->id, 0u);
    EXPECT_EQ(frame->timestamp_ns, 0u);
    EXPECT_EQ(frame->celsius, 0.0);
    EXPECT_EQ(frame->pixel_size_um, 1.0);
    EXPECT_EQ(frame->format, ImageFormat::gray);
    EXPECT_TRUE(frame->full_host.empty());
    EXPECT_TRUE(frame->quarter_host.empty());
    EXPECT_TRUE(frame->processed_host.empty());
    EXPECT_EQ(frame->flag, FrameFlag::unknown);
    EXPECT_EQ(frame->top, 0.0);
    EXPECT_EQ(frame->bot, 0.0);
    EXPECT_EQ(frame->thresh, 0.0);
    EXPECT_TRUE(frame->patches.empty());
    EXPECT_TRUE(frame->particles.empty());
    EXPECT_TRUE(frame->step_times.empty());
    EXPECT_EQ(frame->step_times.max_load_factor(), 1.0f);
}

TEST(Frame, HandedOutAgainItKeepsItsImagesBuffersAndStepTimes)
{
    // With a pool of one, the second Acquire is expected to return the same object; the ASSERT on
    // the address guards the comparisons that follow.
    ObjectPool<Frame> pool(1);
    const cv::Mat image(6, 8, CV_8UC1, cv::Scalar(77));
    const auto when = Frame::Clock::now();
    // Only addresses are remembered, not a shared pointer, because holding one would keep the
    // frame from going back to the pool at the end of the block.
    const Frame* first = nullptr;
    const uchar* gpu_memory = nullptr;
    const uchar* host_memory = nullptr;
    {
        const auto frame = pool.Acquire();
        first = frame.get();
        frame->gpu_image.upload(image, gpu::Stream::Null());
        frame->full_buffer.create(image.size(), CV_8UC1);
        // This header shares the memory of full_buffer, it is not a copy. That is why host_memory,
        // taken from full_host, can later be compared with full_buffer.data().
        frame->full_host = frame->full_buffer.createMatHeader();
        image.copyTo(frame->full_host);
        frame->step_times["enter"] = when;
        frame->patches.push_back(std::make_shared<ImagePatch>());
        gpu_memory = frame->gpu_image.data();
        host_memory = frame->full_host.data;
    }

    const auto again = pool.Acquire();
    ASSERT_EQ(again.get(), first);
    EXPECT_EQ(again->gpu_image.data(), gpu_memory);
    EXPECT_EQ(again->full_host.data, host_memory);
    EXPECT_EQ(cv::countNonZero(again->full_host != image), 0);
    EXPECT_EQ(again->step_times.at("enter"), when);
    EXPECT_EQ(again->patches.size(), 1u); // the acquisition loop empties the lists, not the pool

    // Buffers of the same size keep their memory; another size allocates.
    again->full_buffer.create(image.size(), CV_8UC1);
    EXPECT_EQ(again->full_buffer.data(), host_memory);
    again->gpu_image.upload(image, gpu::Stream::Null());
    EXPECT_EQ(again->gpu_image.data(), gpu_memory);
}

// Each reduction halves a side and rounds up, so the rounding happens twice: 1001 becomes 501 and
// then 251, and 5 becomes 3 and then 2. Dividing by four and rounding down would give 250 and 1.
TEST(Frame, QuarterSizeIsWhatTwoPyramidReductionsGive)
{
    const struct {
        cv::Size full;
        cv::Size quarter;
    } cases[] = {
        {{1001, 1000}, {251, 250}}, {{1440, 1080}, {360, 270}}, {{1443, 1083}, {361, 271}},
        {{4, 4}, {1, 1}},           {{5, 6}, {2, 2}},           {{7, 8}, {2, 2}},
        {{1, 1}, {1, 1}},           {{3, 9}, {1, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuarterSize(c.full), c.quarter) << c.full;

        // The image content does not matter here, as only the sizes are compared; the pixels are
        // left unset.
        gpu::GpuMat full(c.full, CV_8UC1);
        gpu::GpuMat half;
        gpu::GpuMat quarter;
        gpu::pyrDown(full, half);
        gpu::pyrDown(half, quarter);
        EXPECT_EQ(quarter.size(), QuarterSize(c.full)) << c.full;
    }
}

} // namespace
} // namespace kz
