/*
 * Checks how a camera hands frames to its subscribers and how those frames return to their pool.
 * Deliver takes a frame from the pool, stamps it and pushes it into the camera; PopIds later
 * drains a subscriber's queue on the event loop and reduces the frames to ids that can be
 * compared. The fixture starts the event loop before a test and shuts it down afterwards, since
 * PopIds runs on it.
 */
#include "fake_camera.h"
#include "kz/event_loop.h"
#include "kz/object_pool.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace kz {
namespace {

using kz::testing::FakeCamera;
using FramePtr = std::shared_ptr<Frame>;
using FrameQueue = AsyncQueue<FramePtr>;

// What an acquisition loop does with one buffer: a frame from the pool, stamped and pushed.
void Deliver(Camera& camera, ObjectPool<Frame>& pool, std::uint64_t id)
{
    auto frame = pool.Acquire();
    frame->id = id;
    camera.Push(std::move(frame));
}

// Pops n frames on the UI loop; the ids, 0 standing for the empty end-of-run pointer.
std::vector<std::uint64_t> PopIds(FrameQueue& queue, std::size_t n)
{
    std::vector<std::uint64_t> ids;
    // Queue, count and output are parameters, not captures: a coroutine keeps its parameters in
    // its own frame, while captures stay behind in the closure object.
    const auto error = EventLoop::Run([](FrameQueue& q, std::size_t count,
                                         std::vector<std::uint64_t>& out) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) {
            const FramePtr frame = co_await q.AsyncPop();
            out.push_back(frame ? frame->id : 0);
        }
    }(queue, n, ids));
    EXPECT_FALSE(error);
    return ids;
}

class CameraTest : public ::testing::Test {
protected:
    void SetUp() override { EventLoop::Init(); }
    void TearDown() override { EventLoop::Shutdown(); }
};

TEST_F(CameraTest, SubscriberJoiningMidRunGetsTheLaterFramesAndTheEndOfRun)
{
    ObjectPool<Frame> pool(4);
    const std::shared_ptr<Camera> camera = std::make_shared<FakeCamera>();
    const auto early = std::make_shared<FrameQueue>();
    const auto late = std::make_shared<FrameQueue>();
    camera->Subscribe(early);

    std::promise<void> subscribed;
    std::thread acquisition([&, joined = subscribed.get_future()] {
        Deliver(*camera, pool, 1);
        Deliver(*camera, pool, 2);
        // Frame 3 is held back until the second queue has subscribed, so late can expect exactly 3
        // and the end of run.
        joined.wait();
        Deliver(*camera, pool, 3);
        camera->Push(nullptr);
    });
    // Subscribe only once the first two frames are queued.
    while (early->Size() < 2) {
        std::this_thread::yield();
    }
    camera->Subscribe(late);
    subscribed.set_value();
    acquisition.join();

    EXPECT_EQ(PopIds(*early, 4), (std::vector<std::uint64_t>{1, 2, 3, 0}));
    EXPECT_EQ(PopIds(*late, 2), (std::vector<std::uint64_t>{3, 0}));
    EXPECT_EQ(early->Size(), 0u);
    EXPECT_EQ(late->Size(), 0u);
    EXPECT_EQ(pool.GetInUse(), 0u);
}

TEST_F(CameraTest, WithoutSubscribersFramesGoBackToThePoolAtOnce)
{
    ObjectPool<Frame> pool(4);
    FakeCamera camera;
    {
        // Leaving the block drops the test's own reference to the queue without telling the
        // camera, so a frame kept by either would show up as in use below.
        const auto gone = std::make_shared<FrameQueue>();
        camera.Subscribe(gone);
    }
    for (std::uint64_t id = 1; id <= 10; ++id) {
        Deliver(camera, pool, id);
        EXPECT_EQ(pool.GetInUse(), 0u) << id;
    }
    // Ten deliveries in a row get by with the four frames the pool was built with.
    EXPECT_EQ(pool.GetCreated(), 4u);
}

} // namespace
} // namespace kz
