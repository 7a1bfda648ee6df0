// The camera sink: frames built concurrently and delivered in the camera's order to subscribed queues,
// the last frame and the waiters for the next frame; failed frames are passed over; the bound of frames in
// flight and frames of sizes that cannot be built; an idle sink over no camera; destruction with frames in
// flight.

#include "fake_camera.h"
#include "kz/async_condition.h"
#include "kz/camera_sink.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/gpu/gpu.h"
#include "kz/res.h"
#include "kz/task_group.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using FramePtr = std::shared_ptr<Frame>;
using FrameQueue = AsyncQueue<FramePtr>;
using testing::Eventually;

constexpr const char* kMaxInFlightKey = "/camera/max_in_flight";

// Sets a configuration value for the lifetime of the object and puts the previous one back.
class ScopedSetting {
public:
    ScopedSetting(std::string key, const nlohmann::json& value) : key_(std::move(key)), previous_(Res::Get(key_))
    {
        Res::Set(value, key_);
    }
    ~ScopedSetting() { Res::Set(previous_, key_); }
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string key_;
    nlohmann::json previous_;
};

// A camera whose subscriber table the test can look at.
class TestCamera : public testing::FakeCamera {
public:
    using AsyncQueueSink::SubscriberCount;
};

// A builder whose builds finish when the test opens their frame's gate; some of them fail.
class GatedBuilder : public FrameBuilder {
public:
    struct Call {
        std::uint64_t frame;
        std::uint64_t prev;  // 0: none
    };

    asio::awaitable<void> AsyncSetBlank(const cv::Mat& blank) override
    {
        condition_.Notify([&] { blank_size_ = blank.size(); });
        co_return;
    }

    asio::awaitable<void> AsyncMakeFrame(FramePtr frame, FramePtr prev, bool on_gpu) override
    {
        const std::uint64_t id = frame->id;
        condition_.Notify([&] { calls_.push_back({id, prev ? prev->id : 0}); });
        EXPECT_TRUE(on_gpu);
        bool fail = false;
        auto open = [&] {
            fail = failing_.count(id) != 0;
            return open_.count(id) != 0;
        };
        co_await condition_.AsyncWait(open);
        if (fail) {
            throw std::runtime_error("build failed");
        }
        frame->thresh = 1.0;  // built
    }

    void Open(std::uint64_t id, bool fail = false)
    {
        condition_.Notify([&] {
            open_.insert(id);
            if (fail) {
                failing_.insert(id);
            }
        });
    }

    std::vector<Call> Calls() const
    {
        std::vector<Call> calls;
        condition_.Update([&] { calls = calls_; });
        return calls;
    }

    cv::Size BlankSize() const
    {
        cv::Size size;
        condition_.Update([&] { size = blank_size_; });
        return size;
    }

private:
    mutable AsyncCondition condition_;
    std::set<std::uint64_t> open_;      // guarded by condition_
    std::set<std::uint64_t> failing_;   // guarded by condition_
    std::vector<Call> calls_;           // guarded by condition_
    cv::Size blank_size_;               // guarded by condition_
};

// A sink over the camera with a gated builder (its pointer into builder), once the sink's pump has
// subscribed to the camera. The sink reads the configuration in force.
std::shared_ptr<CameraSink> GatedSink(const std::shared_ptr<TestCamera>& camera, GatedBuilder** builder)
{
    auto owned = std::make_unique<GatedBuilder>();
    *builder = owned.get();
    auto sink = std::make_shared<CameraSink>(camera, std::move(owned));
    EXPECT_TRUE(Eventually([&] { return camera->SubscriberCount() == 1; }));
    return sink;
}

// The builder's calls by frame id: frame tasks start on the worker pool in any order.
std::vector<GatedBuilder::Call> ByFrame(std::vector<GatedBuilder::Call> calls)
{
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
    return calls;
}

// Whether the sink's last frame becomes the frame with this id (it is stored just after the push to the
// subscribers).
bool LastBecomes(const CameraSink& sink, std::uint64_t id)
{
    return Eventually([&] {
        const FramePtr last = sink.GetLastFrame();
        return last && last->id == id;
    });
}

FramePtr Grab(std::uint64_t id)
{
    auto f = std::make_shared<Frame>();
    f->id = id;
    f->host_time = Frame::Clock::now();
    return f;
}

// A frame whose image (on the GPU) has this size.
FramePtr GrabSized(std::uint64_t id, cv::Size size)
{
    FramePtr f = Grab(id);
    f->gpu_image.upload(cv::Mat(size, CV_8UC1, cv::Scalar(128)), gpu::Stream::Null());
    return f;
}

asio::awaitable<void> WaitNext(const CameraSink* sink, FramePtr* out, bool* done)
{
    *out = co_await sink->AsyncWaitForNextFrame();
    *done = true;
}

asio::awaitable<void> PopAll(FrameQueue* queue, std::size_t n, std::vector<std::uint64_t>* ids)
{
    for (std::size_t i = 0; i < n; ++i) {
        const FramePtr f = co_await queue->AsyncPop();
        ids->push_back(f->id);
    }
}

asio::awaitable<void> SetBlank(CameraSink* sink, cv::Mat blank)
{
    co_await sink->AsyncSetBlank(blank);
}

class CameraSinkTest : public ::testing::Test {
protected:
    CameraSinkTest()
    {
        sink = GatedSink(camera, &builder);
        sink->Subscribe(delivered);
    }

    // The ids of the frames delivered so far, waiting for n of them.
    std::vector<std::uint64_t> Delivered(std::size_t n)
    {
        std::vector<std::uint64_t> ids;
        EXPECT_FALSE(EventLoop::Run(PopAll(delivered.get(), n, &ids)));
        return ids;
    }

    // Waits until the builder has been called for n frames.
    void Started(std::size_t n)
    {
        ASSERT_TRUE(Eventually([&] { return builder->Calls().size() >= n; }));
    }

    testing::EventLoopScope loop;
    // More than any test here has in flight: no frame is dropped.
    ScopedSetting max_in_flight{kMaxInFlightKey, 16};
    std::shared_ptr<TestCamera> camera = std::make_shared<TestCamera>();
    GatedBuilder* builder = nullptr;
    std::shared_ptr<CameraSink> sink;
    std::shared_ptr<FrameQueue> delivered = std::make_shared<FrameQueue>();
};

// Builds finishing in the order 3, 1, 2 are pushed, stored and announced in the order 1, 2, 3.
TEST_F(CameraSinkTest, DeliversInCameraOrder)
{
    EXPECT_FALSE(sink->GetLastFrame());
    for (std::uint64_t id : {1, 2, 3}) {
        camera->Push(Grab(id));
    }
    Started(3);
    builder->Open(3);
    testing::Idle(50ms);
    EXPECT_EQ(delivered->Size(), 0u);
    EXPECT_FALSE(sink->GetLastFrame());
    builder->Open(1);
    EXPECT_EQ(Delivered(1), (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(LastBecomes(*sink, 1));
    builder->Open(2);
    EXPECT_EQ(Delivered(2), (std::vector<std::uint64_t>{2, 3}));
    ASSERT_TRUE(LastBecomes(*sink, 3));
    EXPECT_EQ(sink->GetLastFrame()->thresh, 1.0);
}

// The first frame has no previous frame; an end-of-run marker takes no ticket and keeps the previous frame.
TEST_F(CameraSinkTest, PreviousFrames)
{
    testing::LogCapture log;
    camera->Push(Grab(1));
    camera->Push(nullptr);
    camera->Push(Grab(2));
    Started(2);
    builder->Open(2);
    builder->Open(1);
    EXPECT_EQ(Delivered(2), (std::vector<std::uint64_t>{1, 2}));
    const auto calls = builder->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].frame, 1u);
    EXPECT_EQ(calls[0].prev, 0u);
    EXPECT_EQ(calls[1].frame, 2u);
    EXPECT_EQ(calls[1].prev, 1u);
    EXPECT_EQ(log.Count(spdlog::level::err, "CameraSink: frame is null"), 1);
}

// A failed frame is neither delivered nor stored, whether it fails while it is the oldest in progress or
// while an earlier frame is still being built; the frames after it are delivered in order.
TEST_F(CameraSinkTest, FailedFramesArePassedOver)
{
    testing::AssertCapture asserts;
    for (std::uint64_t id = 1; id <= 5; ++id) {
        camera->Push(Grab(id));
    }
    Started(5);
    builder->Open(2, true);  // fails while frame 1 is still in progress
    builder->Open(3);
    builder->Open(1);
    EXPECT_EQ(Delivered(2), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(LastBecomes(*sink, 3));
    builder->Open(4, true);  // fails while it is the oldest
    ASSERT_TRUE(Eventually([&] { return asserts.count() == 2; }));
    EXPECT_EQ(sink->GetLastFrame()->id, 3u);
    builder->Open(5);
    EXPECT_EQ(Delivered(1), (std::vector<std::uint64_t>{5}));
    EXPECT_TRUE(LastBecomes(*sink, 5));
}

// Before any frame the wait returns an empty pointer at once. A wait called while frame k, grabbed before
// the call, is being built does not end with k but with k + 1.
TEST_F(CameraSinkTest, WaitForNextFrame)
{
    TaskGroup tasks;
    FramePtr result = Grab(99);
    bool done = false;
    tasks.Start(WaitNext(sink.get(), &result, &done), TaskGroup::DefaultHandler);
    ASSERT_TRUE(Eventually([&] { return done; }));
    EXPECT_FALSE(result);

    camera->Push(Grab(1));
    builder->Open(1);
    EXPECT_EQ(Delivered(1), (std::vector<std::uint64_t>{1}));
    ASSERT_TRUE(LastBecomes(*sink, 1));

    camera->Push(Grab(2));
    Started(2);
    done = false;
    tasks.Start(WaitNext(sink.get(), &result, &done), TaskGroup::DefaultHandler);
    testing::Idle(20ms);
    EXPECT_FALSE(done);
    camera->Push(Grab(3));
    Started(3);
    builder->Open(2);
    EXPECT_EQ(Delivered(1), (std::vector<std::uint64_t>{2}));
    testing::Idle(50ms);
    EXPECT_FALSE(done);
    builder->Open(3);
    ASSERT_TRUE(Eventually([&] { return done; }));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->id, 3u);
}

// A wait has no deadline; cancelling its task ends it.
TEST_F(CameraSinkTest, WaitEndsWhenCancelled)
{
    camera->Push(Grab(1));
    builder->Open(1);
    EXPECT_EQ(Delivered(1), (std::vector<std::uint64_t>{1}));
    ASSERT_TRUE(LastBecomes(*sink, 1));
    TaskGroup tasks;
    FramePtr result;
    bool done = false;
    std::exception_ptr error;
    auto handle = tasks.Start(WaitNext(sink.get(), &result, &done),
                              [&](std::exception_ptr e, std::source_location) { error = e; });
    testing::Idle(30ms);
    EXPECT_FALSE(done);
    tasks.Cancel(handle);
    tasks.Join();
    EXPECT_FALSE(done);
    EXPECT_TRUE(IsCancellation(error));
}

TEST_F(CameraSinkTest, BackgroundGoesToTheBuilder)
{
    ASSERT_FALSE(EventLoop::Run(SetBlank(sink.get(), cv::Mat(8, 12, CV_8UC1, cv::Scalar(3)))));
    EXPECT_EQ(builder->BlankSize(), cv::Size(12, 8));
    EXPECT_EQ(sink->GetCamera(), camera);
}

// Destroying the sink with builds in flight and frames waiting for their turn ends all its tasks.
TEST_F(CameraSinkTest, DestroyedWithFramesInFlight)
{
    for (std::uint64_t id = 1; id <= 4; ++id) {
        camera->Push(Grab(id));
    }
    Started(4);
    builder->Open(3);
    builder->Open(4);
    testing::Idle(20ms);
    std::weak_ptr<CameraSink> weak = sink;
    sink.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(delivered->Size(), 0u);
    // The pump's queue is gone: the camera drops its entry at the next push.
    camera->Push(Grab(5));
    EXPECT_EQ(camera->SubscriberCount(), 0u);
}

// Frames of a size the builder cannot take (height and width each 4k or 4k + 3) never reach it and are no
// previous frame; each such size is logged once however many frames come, and frames of the other sizes go
// on in order.
TEST_F(CameraSinkTest, UnbuildableSizesAreDroppedAndLoggedOncePerSize)
{
    testing::LogCapture log;
    struct Case {
        cv::Size size;  // width x height
        bool buildable;
    };
    const Case cases[] = {
        {{64, 41}, false},     {{64, 42}, false}, {{65, 40}, false},   {{66, 40}, false},
        {{1440, 1082}, false}, {{64, 40}, true},  {{67, 43}, true},    {{1440, 1080}, true},
        {{1443, 1083}, true},
    };
    constexpr int kRounds = 3;
    std::vector<std::uint64_t> built;
    std::uint64_t id = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const Case& c : cases) {
            camera->Push(GrabSized(++id, c.size));
            if (c.buildable) {
                built.push_back(id);
            }
        }
    }
    Started(built.size());
    testing::Idle(50ms);
    const auto calls = ByFrame(builder->Calls());
    ASSERT_EQ(calls.size(), built.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].frame, built[i]);
        EXPECT_EQ(calls[i].prev, i == 0 ? 0 : built[i - 1]);
    }
    for (const std::uint64_t b : built) {
        builder->Open(b);
    }
    EXPECT_EQ(Delivered(built.size()), built);
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} x {}", c.size.width, c.size.height));
        const std::string line = fmt::format("CameraSink: frames of {} x {} pixels cannot be built", c.size.width,
                                             c.size.height);
        EXPECT_EQ(log.CountContaining(line), c.buildable ? 0 : 1);
    }
    EXPECT_EQ(sink->GetDroppedFrames(), 0u);
}

// Holds every worker-pool thread (count of them) until it goes, so nothing else runs on the pool. Nothing
// that waits through the event loop works meanwhile.
class PoolHold {
public:
    explicit PoolHold(std::uint64_t threads) : released_(release_.get_future().share())
    {
        for (std::uint64_t i = 0; i < threads; ++i) {
            asio::post(EventLoop::GetPoolExecutor(), [held = held_, released = released_] {
                held->fetch_add(1);
                released.wait();
            });
        }
        // Not through the event loop: its waits need the pool.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (held_->load() < threads && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(held_->load(), threads) << "the pool threads are not all held";
    }
    ~PoolHold() { Release(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

    void Release()
    {
        if (!released_flag_) {
            released_flag_ = true;
            release_.set_value();
        }
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::shared_ptr<std::atomic<std::uint64_t>> held_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool released_flag_ = false;
};

// The bound of frames in flight between the camera and delivery, "/camera/max_in_flight", by default twice
// "/system/num_threads". While the pool is too busy for the sink to take the camera's frames, no more of them
// than the bound are held, the oldest dropped at once; a frame that arrives while the bound is reached by
// frames being built never reaches the builder. Both are counted as drops. Once the builds have ended there
// is room again, and the next frame is built with the last frame built before as its previous frame. Every
// frame taken is delivered or dropped, and the end of the run reports the run's drops.
TEST(CameraSinkBound, FramesOverTheBoundAreDroppedAndCounted)
{
    struct Case {
        nlohmann::json max_in_flight;
        nlohmann::json num_threads;
        std::uint64_t bound;
        std::uint64_t threads;
    };
    const Case cases[] = {
        {1, 4, 1, 4},
        {2, 4, 2, 4},
        {nullptr, 1, 2, 1},
        {nullptr, 2, 4, 2},
    };
    constexpr std::uint64_t kOver = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("max_in_flight {}, num_threads {}", c.max_in_flight.dump(), c.num_threads.dump()));
        ScopedSetting bound(kMaxInFlightKey, c.max_in_flight);
        ScopedSetting threads("/system/num_threads", c.num_threads);
        testing::EventLoopScope loop;
        testing::LogCapture log;
        auto camera = std::make_shared<TestCamera>();
        GatedBuilder* builder = nullptr;
        auto sink = GatedSink(camera, &builder);
        auto delivered = std::make_shared<FrameQueue>();
        sink->Subscribe(delivered);
        std::uint64_t taken = 0;
        std::vector<std::weak_ptr<Frame>> grabbed;
        const auto grab = [&] {
            FramePtr f = Grab(++taken);
            grabbed.push_back(f);
            camera->Push(f);
        };

        // The pool is busy: the camera's frames wait for the sink, the newest of them up to the bound.
        {
            PoolHold hold(c.threads);
            for (std::uint64_t i = 0; i < c.bound + kOver; ++i) {
                grab();
            }
            for (std::uint64_t id = 1; id <= c.bound + kOver; ++id) {
                EXPECT_EQ(grabbed[id - 1].expired(), id <= kOver) << "frame " << id;
            }
        }
        ASSERT_TRUE(Eventually([&] { return builder->Calls().size() == c.bound; }));
        EXPECT_TRUE(Eventually([&] { return sink->GetDroppedFrames() == kOver; }));
        auto calls = ByFrame(builder->Calls());
        for (std::uint64_t i = 0; i < c.bound; ++i) {
            EXPECT_EQ(calls[i].frame, kOver + 1 + i);
            EXPECT_EQ(calls[i].prev, i == 0 ? 0 : kOver + i);
        }

        // The bound is reached by frames being built: the next frames never reach the builder.
        for (std::uint64_t i = 0; i < kOver; ++i) {
            grab();
        }
        ASSERT_TRUE(Eventually([&] { return sink->GetDroppedFrames() == 2 * kOver; }));
        testing::Idle(50ms);
        EXPECT_EQ(sink->GetDroppedFrames(), 2 * kOver);
        EXPECT_EQ(builder->Calls().size(), c.bound);
        for (std::uint64_t id = c.bound + kOver + 1; id <= taken; ++id) {
            EXPECT_TRUE(grabbed[id - 1].expired()) << "dropped frame " << id << " is still held";
        }

        const std::uint64_t last_built = c.bound + kOver;
        for (std::uint64_t id = kOver + 1; id <= last_built; ++id) {
            builder->Open(id);
        }
        ASSERT_TRUE(Eventually([&] { return delivered->Size() == c.bound; }));
        std::vector<std::uint64_t> ids;
        ASSERT_FALSE(EventLoop::Run(PopAll(delivered.get(), c.bound, &ids)));
        for (std::uint64_t i = 0; i < c.bound; ++i) {
            EXPECT_EQ(ids[i], kOver + 1 + i);
        }
        // Every frame task has ended once the built frames are held only by the sink's last frame and the
        // pump's previous frame (both the last one built).
        ASSERT_TRUE(Eventually([&] {
            for (std::uint64_t id = 1; id < last_built; ++id) {
                if (!grabbed[id - 1].expired()) {
                    return false;
                }
            }
            return grabbed[last_built - 1].use_count() == 2;
        }));

        grab();
        const std::uint64_t next = taken;
        ASSERT_TRUE(Eventually([&] { return builder->Calls().size() == c.bound + 1; }));
        calls = ByFrame(builder->Calls());
        EXPECT_EQ(calls.back().frame, next);
        EXPECT_EQ(calls.back().prev, last_built);
        builder->Open(next);
        ASSERT_TRUE(Eventually([&] { return delivered->Size() == 1; }));
        ids.clear();
        ASSERT_FALSE(EventLoop::Run(PopAll(delivered.get(), 1, &ids)));
        EXPECT_EQ(ids, std::vector<std::uint64_t>{next});
        // Every frame taken from the camera was delivered or dropped.
        EXPECT_EQ(c.bound + 1, taken - sink->GetDroppedFrames());

        camera->Push(nullptr);
        const std::string end = fmt::format(
            "CameraSink: {} frames dropped in this run at the bound of {} frames in flight (/camera/max_in_flight)",
            2 * kOver, c.bound);
        EXPECT_TRUE(Eventually([&] { return log.Count(spdlog::level::warn, end) == 1; }));
        EXPECT_GE(log.CountContaining("frames dropped so far in this run"), 1);
    }
}

// The end of a run is never lost at the bound: while the pool is too busy for the sink, a run ends and the
// next one fills the waiting room again; the first run's end still comes, with the drops made before it,
// and the next run's frames are built.
TEST(CameraSinkBound, EndOfRunIsNeverDropped)
{
    constexpr std::uint64_t kBound = 2;
    constexpr std::uint64_t kThreads = 2;
    constexpr std::uint64_t kOver = 3;
    ScopedSetting bound(kMaxInFlightKey, kBound);
    ScopedSetting threads("/system/num_threads", kThreads);
    testing::EventLoopScope loop;
    testing::LogCapture log;
    auto camera = std::make_shared<TestCamera>();
    GatedBuilder* builder = nullptr;
    auto sink = GatedSink(camera, &builder);
    std::uint64_t taken = 0;
    {
        PoolHold hold(kThreads);
        for (std::uint64_t i = 0; i < kBound + kOver; ++i) {
            camera->Push(Grab(++taken));
        }
        camera->Push(nullptr);
        // The next run: as many frames as the bound, which push out every frame left from the first run.
        for (std::uint64_t i = 0; i < kBound; ++i) {
            camera->Push(Grab(++taken));
        }
    }
    const std::string end = fmt::format(
        "CameraSink: {} frames dropped in this run at the bound of {} frames in flight (/camera/max_in_flight)",
        kBound + kOver, kBound);
    EXPECT_TRUE(Eventually([&] { return log.Count(spdlog::level::warn, end) == 1; }));
    ASSERT_TRUE(Eventually([&] { return builder->Calls().size() == kBound; }));
    const auto calls = ByFrame(builder->Calls());
    for (std::uint64_t i = 0; i < kBound; ++i) {
        EXPECT_EQ(calls[i].frame, kBound + kOver + 1 + i);
    }
    EXPECT_EQ(sink->GetDroppedFrames(), kBound + kOver);
    for (std::uint64_t id = kBound + kOver + 1; id <= taken; ++id) {
        builder->Open(id);
    }
    EXPECT_TRUE(LastBecomes(*sink, taken));
}

// Drops are logged at most once a second while they happen, however many there are.
TEST(CameraSinkBound, DropsAreLoggedAtMostOnceASecond)
{
    ScopedSetting bound(kMaxInFlightKey, 1);
    testing::EventLoopScope loop;
    testing::LogCapture log;
    auto camera = std::make_shared<TestCamera>();
    GatedBuilder* builder = nullptr;
    auto sink = GatedSink(camera, &builder);
    camera->Push(Grab(1));
    ASSERT_TRUE(Eventually([&] { return builder->Calls().size() == 1; }));

    constexpr std::uint64_t kDrops = 3000;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t id = 2; id <= kDrops + 1; ++id) {
        camera->Push(Grab(id));
    }
    ASSERT_TRUE(Eventually([&] { return sink->GetDroppedFrames() == kDrops; }));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const int lines = log.CountContaining("frames dropped so far in this run");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, seconds.count() + 1);
    EXPECT_EQ(builder->Calls().size(), 1u);
    builder->Open(1);
}

// A bound below one frame would drop every frame: the sink is refused.
TEST(CameraSinkBound, BoundBelowOneIsRefused)
{
    testing::EventLoopScope loop;
    for (const int value : {0, -2}) {
        SCOPED_TRACE(value);
        ScopedSetting bound(kMaxInFlightKey, value);
        try {
            CameraSink sink(std::make_shared<TestCamera>(), std::make_unique<GatedBuilder>());
            ADD_FAILURE() << "made";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument));
            EXPECT_NE(std::string(e.what()).find("/camera/max_in_flight"), std::string::npos) << e.what();
        }
    }
}

// A builder whose builds never suspend (as the GPU layer's operations run at enqueue) and hold their
// thread until the test opens them.
class BlockingBuilder : public FrameBuilder {
public:
    asio::awaitable<void> AsyncSetBlank(const cv::Mat&) override { co_return; }

    asio::awaitable<void> AsyncMakeFrame(FramePtr frame, FramePtr, bool) override
    {
        std::unique_lock lock(mutex_);
        started_.push_back(frame->id);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        frame->thresh = 1.0;
        co_return;
    }

    // Waits (without the event loop, whose waits need the pool) until n builds have started.
    bool WaitStarted(std::size_t n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return started_.size() >= n; });
    }

    std::vector<std::uint64_t> Started()
    {
        const std::lock_guard lock(mutex_);
        return started_;
    }

    void Open()
    {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> started_;  // guarded by mutex_
    bool open_ = false;                   // guarded by mutex_
};

// Builds that never suspend still run side by side on the pool: the sink's pump only starts them, each on
// a pool turn of its own, and goes on taking frames.
TEST(CameraSinkBuilds, BuildsThatNeverSuspendRunSideBySide)
{
    constexpr std::uint64_t kFrames = 3;
    ScopedSetting threads("/system/num_threads", kFrames + 1);
    ScopedSetting bound(kMaxInFlightKey, 2 * kFrames);
    testing::EventLoopScope loop;
    auto camera = std::make_shared<TestCamera>();
    auto owned = std::make_unique<BlockingBuilder>();
    BlockingBuilder* builder = owned.get();
    auto sink = std::make_shared<CameraSink>(camera, std::move(owned));
    ASSERT_TRUE(Eventually([&] { return camera->SubscriberCount() == 1; }));
    auto delivered = std::make_shared<FrameQueue>();
    sink->Subscribe(delivered);
    // Opened on every way out, so that no pool thread stays held.
    const struct OpenAtEnd {
        BlockingBuilder* builder;
        ~OpenAtEnd() { builder->Open(); }
    } open_at_end{builder};

    for (std::uint64_t id = 1; id <= kFrames; ++id) {
        camera->Push(Grab(id));
    }
    EXPECT_TRUE(builder->WaitStarted(kFrames));
    std::vector<std::uint64_t> started = builder->Started();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::uint64_t>{1, 2, 3}));
    builder->Open();
    ASSERT_TRUE(Eventually([&] { return delivered->Size() == kFrames; }));
    std::vector<std::uint64_t> ids;
    ASSERT_FALSE(EventLoop::Run(PopAll(delivered.get(), kFrames, &ids)));
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
}

// A sink over no camera stays idle: no builder, no frame, an immediate empty wait and background.
TEST(CameraSinkIdle, OverNoCamera)
{
    testing::EventLoopScope loop;
    auto sink = std::make_shared<CameraSink>(nullptr);
    EXPECT_FALSE(sink->GetCamera());
    EXPECT_FALSE(sink->GetLastFrame());
    FramePtr result = Grab(1);
    bool done = false;
    EXPECT_FALSE(EventLoop::Run(WaitNext(sink.get(), &result, &done)));
    EXPECT_TRUE(done);
    EXPECT_FALSE(result);
    EXPECT_FALSE(EventLoop::Run(SetBlank(sink.get(), cv::Mat(8, 8, CV_8UC1))));
    auto queue = std::make_shared<FrameQueue>();
    sink->Subscribe(queue);
    testing::Idle(20ms);
    EXPECT_EQ(queue->Size(), 0u);
}

// The real frame builder: frames pushed as fast as they come are built several at a time and delivered in
// order; destroying the sink while frames are still being built ends every task, which let go of their
// frames, and nothing is delivered afterwards.
TEST(CameraSinkBuilds, RealBuilderInOrderAndDestroyedMidStream)
{
    constexpr std::uint64_t kFrames = 12;
    // Room for every frame pushed: none is dropped.
    ScopedSetting bound(kMaxInFlightKey, 3 * kFrames);
    testing::EventLoopScope loop;
    auto camera = std::make_shared<TestCamera>();
    auto sink = std::make_shared<CameraSink>(camera);
    ASSERT_TRUE(Eventually([&] { return camera->SubscriberCount() == 1; }));
    cv::Mat blank(240, 320, CV_8UC1, cv::Scalar(180));
    ASSERT_FALSE(EventLoop::Run(SetBlank(sink.get(), blank)));
    auto queue = std::make_shared<FrameQueue>();
    sink->Subscribe(queue);

    for (std::uint64_t id = 1; id <= kFrames; ++id) {
        cv::Mat image = blank.clone();
        cv::circle(image, cv::Point(40 + 16 * static_cast<int>(id), 120), 8, cv::Scalar(60), cv::FILLED);
        cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
        FramePtr f = Grab(id);
        f->gpu_image.upload(image, gpu::Stream::Null());
        camera->Push(f);
    }
    std::vector<std::uint64_t> ids;
    ASSERT_FALSE(EventLoop::Run(PopAll(queue.get(), kFrames, &ids)));
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(ids[i], i + 1);
    }
    ASSERT_TRUE(LastBecomes(*sink, kFrames));
    EXPECT_EQ(sink->GetLastFrame()->patches.size(), 1u);

    // More frames, and the sink goes while they are built (once the first of them has been delivered).
    std::vector<std::weak_ptr<Frame>> later;
    for (std::uint64_t id = kFrames + 1; id <= 3 * kFrames; ++id) {
        FramePtr f = Grab(id);
        f->gpu_image.upload(blank, gpu::Stream::Null());
        later.push_back(f);
        camera->Push(f);
    }
    ASSERT_TRUE(Eventually([&] { return queue->Size() >= 1; }));
    std::weak_ptr<CameraSink> weak = sink;
    sink.reset();
    EXPECT_TRUE(weak.expired());
    const std::size_t delivered = queue->Size();
    testing::Idle(50ms);
    EXPECT_EQ(queue->Size(), delivered);
    // What came out before is in the camera's order, from the frames of this batch. (A frame whose build
    // fails is passed over; under ThreadSanitizer the first frame of this batch once was.)
    ids.clear();
    ASSERT_FALSE(EventLoop::Run(PopAll(queue.get(), delivered, &ids)));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_GT(ids[i], i == 0 ? kFrames : ids[i - 1]);
        EXPECT_LE(ids[i], 3 * kFrames);
    }
    // No task, and nothing of the builder, holds a frame any more.
    for (std::size_t i = 0; i < later.size(); ++i) {
        EXPECT_TRUE(later[i].expired()) << "frame " << kFrames + 1 + i << " is still held";
    }
}

} // namespace
} // namespace kz
