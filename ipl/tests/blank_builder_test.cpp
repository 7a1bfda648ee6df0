// The background builder: the order statistic per pixel over the ring of samples, refusals, progress and
// a cancelled build.

#include "kz/async.h"
#include "kz/blank_builder.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/res.h"
#include "kz/task_group.h"
#include "kz/testing/event_loop_scope.h"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

namespace kz {
namespace {

constexpr int kRows = 3;
constexpr int kCols = 5;
constexpr int kPoolThreads = 2;

asio::awaitable<void> Build(BlankBuilder* builder, cv::Mat* output)
{
    co_await builder->AsyncBuild(*output);
}

asio::awaitable<void> YieldUntil(std::function<bool()> done, std::chrono::steady_clock::time_point end)
{
    while (!done() && std::chrono::steady_clock::now() < end) {
        co_await AsyncYield();
    }
}

// Runs the UI context until done() holds (false once the bound has passed) without a timer, which needs a
// free pool thread.
bool UntilWithoutTimers(std::function<bool()> done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    EXPECT_FALSE(EventLoop::Run(YieldUntil(done, end)));
    return done();
}

cv::Mat Uniform(std::uint8_t value, int rows = kRows, int cols = kCols)
{
    return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(value));
}

cv::Mat BuildOf(BlankBuilder& builder)
{
    cv::Mat output;
    EXPECT_FALSE(EventLoop::Run(Build(&builder, &output)));
    return output;
}

// A worker pool of two threads, which a test can hold so that posted row tasks wait.
class BlankBuilderTest : public ::testing::Test {
protected:
    struct PoolSize {
        PoolSize() { Res::Set(kPoolThreads, "/system/num_threads"); }
    } pool_size;
    testing::EventLoopScope loop;
};

// Each case adds images of one value per image and expects one value everywhere.
TEST_F(BlankBuilderTest, OrderStatisticPerPixel)
{
    struct Case {
        std::string name;
        int n;
        std::vector<int> values;  // one image each, in this order
        int expected;
    };
    std::vector<int> shuffled(31);
    std::iota(shuffled.begin(), shuffled.end(), 0);
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    std::vector<int> particle(31, 150);
    for (int i = 3; i < 13; ++i) {
        particle[static_cast<std::size_t>(i)] = 20;  // a dark particle in 10 of 31 images
    }
    std::vector<int> bright(31, 150);
    for (int i = 0; i < 10; ++i) {
        bright[static_cast<std::size_t>(i)] = 250;
    }
    std::vector<int> older(31, 40);  // 31 images of 40, then 31 of 90: only the last 31 count
    older.insert(older.end(), 31, 90);
    const Case cases[] = {
        {"0..30 in any order", 31, shuffled, 16},
        {"dark particle in 10 of 31", 31, particle, 150},
        {"bright particle in 10 of 31", 31, bright, 150},
        {"20 of 31 images", 31, std::vector<int>(20, 100), 100},
        {"15 of 31 images", 31, std::vector<int>(15, 100), 100},
        {"14 of 31 images", 31, std::vector<int>(14, 100), 0},
        {"n = 2", 2, {10, 20}, 20},
        {"n = 2 reversed", 2, {20, 10}, 20},
        {"n = 3", 3, {7, 1, 4}, 7},
        {"more than n images", 31, older, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlankBuilder builder(c.n);
        for (int v : c.values) {
            builder.Add(Uniform(static_cast<std::uint8_t>(v)));
        }
        const cv::Mat output = BuildOf(builder);
        ASSERT_EQ(output.size(), cv::Size(kCols, kRows));
        ASSERT_EQ(output.type(), CV_8UC1);
        EXPECT_EQ(cv::countNonZero(output != c.expected), 0) << output;
        EXPECT_EQ(builder.GetState().total, kRows);
        EXPECT_EQ(builder.GetState().done, kRows);
    }
}

// Pixels are independent: each gets its own statistic, and a second build gives the same image.
TEST_F(BlankBuilderTest, PixelsAreIndependent)
{
    constexpr int n = 31;
    std::mt19937 random(9);
    std::vector<cv::Mat> images;
    BlankBuilder builder(n);
    for (int i = 0; i < n; ++i) {
        cv::Mat image(17, 23, CV_8UC1);
        cv::randu(image, 0, 256);
        builder.Add(image);
        images.push_back(image);
    }
    const cv::Mat output = BuildOf(builder);
    for (int r = 0; r < output.rows; ++r) {
        for (int c = 0; c < output.cols; ++c) {
            std::vector<std::uint8_t> samples;
            for (const cv::Mat& image : images) {
                samples.push_back(image.at<std::uint8_t>(r, c));
            }
            std::sort(samples.begin(), samples.end());
            ASSERT_EQ(output.at<std::uint8_t>(r, c), samples[16]) << r << ", " << c;
        }
    }
    const cv::Mat again = BuildOf(builder);
    EXPECT_EQ(cv::norm(output, again, cv::NORM_INF), 0.0);
}

TEST_F(BlankBuilderTest, BuildWithoutImagesIsEmpty)
{
    BlankBuilder builder(31);
    cv::Mat output = Uniform(1);
    EXPECT_FALSE(EventLoop::Run(Build(&builder, &output)));
    EXPECT_TRUE(output.empty());
}

TEST_F(BlankBuilderTest, RefusesBadInput)
{
    const std::error_code invalid = make_error_code(Errc::invalid_argument);
    for (int n : {1, 0, -5}) {
        try {
            BlankBuilder builder(n);
            ADD_FAILURE() << n << " accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), invalid) << n;
        }
    }
    BlankBuilder builder(31);
    EXPECT_THROW(builder.Add(cv::Mat()), std::system_error);
    for (int i = 0; i < 14; ++i) {
        builder.Add(Uniform(50));
    }
    const cv::Mat wide(kRows, 2 * kCols, CV_8UC1, cv::Scalar(9));
    const cv::Mat refused[] = {
        Uniform(9, kRows + 1, kCols),
        Uniform(9, kRows, kCols + 1),
        cv::Mat(kRows, kCols, CV_8UC3, cv::Scalar::all(9)),
        cv::Mat(kRows, kCols, CV_16UC1, cv::Scalar(9)),
        wide(cv::Rect(0, 0, kCols, kRows)),  // not continuous
        cv::Mat(),
    };
    for (const cv::Mat& image : refused) {
        try {
            builder.Add(image);
            ADD_FAILURE() << "accepted " << image.size() << " " << image.type();
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), invalid);
        }
    }
    // The refusals wrote no sample: 14 images of 50 among 31 still give 0.
    EXPECT_EQ(cv::countNonZero(BuildOf(builder)), 0);
}

// Cancelling the build ends it with "terminal" while its rows are still queued, and destroying the builder
// at once waits for the posted rows.
TEST_F(BlankBuilderTest, CancelledBuildThenDestroyed)
{
    for (int round = 0; round < 3; ++round) {
        auto builder = std::make_unique<BlankBuilder>(31);
        cv::Mat image(256, 384, CV_8UC1);
        for (int i = 0; i < 31; ++i) {
            cv::randu(image, 0, 256);
            builder->Add(image);
        }
        // Every pool thread waits at the gate until the build has been cancelled (no timer fires meanwhile).
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> open_at_exit(
            &gate, [](std::promise<void>* g) { g->set_value(); });
        auto held = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kPoolThreads; ++i) {
            asio::post(EventLoop::GetPoolExecutor(), [opened, held] {
                ++*held;
                opened.wait();
            });
        }
        ASSERT_TRUE(UntilWithoutTimers([&] { return *held == kPoolThreads; }));

        auto output = std::make_unique<cv::Mat>();
        TaskGroup tasks;
        std::exception_ptr error;
        bool ended = false;
        auto handle = tasks.Start(Build(builder.get(), output.get()), [&](std::exception_ptr e, std::source_location) {
            error = e;
            ended = true;
        });
        ASSERT_TRUE(UntilWithoutTimers([&] { return builder->GetState().total == 256; }));
        // The cancellation reaches the parked wait at once (on this thread); the rows may run from here on.
        tasks.Cancel(handle);
        EXPECT_EQ(builder->GetState().done, 0);
        open_at_exit.reset();
        tasks.Join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(testing::CodeOf(error), make_error_code(Errc::terminal)) << testing::TextOf(error);
        output.reset();
        builder.reset();
    }
}

} // namespace
} // namespace kz
