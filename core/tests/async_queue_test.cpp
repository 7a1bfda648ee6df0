#include "kz/async_queue.h"
#include "kz/async.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/task_group.h"
#include "kz/testing/test_env.h"
#include "kz/testing/event_loop_scope.h"
#include "task_end.h"

#include <asio/post.hpp>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kz {
namespace {

using kz::testing::CodeOf;
using kz::testing::Eventually;
using kz::testing::Idle;
using kz::testing::kStillParked;
using kz::testing::TaskEnd;

// Items are shared pointers, as the frames are; a value stands for a frame.
using Item = std::shared_ptr<int>;
using Queue = AsyncQueue<Item>;

struct Sink : AsyncQueueSink<Item> {
    using AsyncQueueSink<Item>::SubscriberCount;
};

Item Make(int value)
{
    return std::make_shared<int>(value);
}

// Pops n items on the UI loop; -1 stands for an empty pointer.
std::vector<int> PopAll(Queue& queue, std::size_t n)
{
    std::vector<int> values;
    const auto error = EventLoop::Run([](Queue& q, std::size_t count, std::vector<int>& out) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) {
            const Item item = co_await q.AsyncPop();
            out.push_back(item ? *item : -1);
        }
    }(queue, n, values));
    EXPECT_FALSE(error);
    return values;
}

class AsyncQueueTest : public ::testing::Test {
protected:
    kz::testing::EventLoopScope loop;
};

TEST_F(AsyncQueueTest, LimitKeepsTheNewestItems)
{
    struct Case {
        std::uint64_t limit;
        std::vector<int> pushed;
        std::vector<int> popped;
    };
    const Case cases[] = {
        {1, {1, 2, 3}, {3}},
        {2, {1, 2, 3}, {2, 3}},
        {0, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {3, {1, 2}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        Queue queue(c.limit);
        for (int v : c.pushed) {
            queue.Push(Make(v));
        }
        EXPECT_EQ(queue.Size(), c.popped.size());
        // Every item pushed is either popped or counted as dropped, once.
        EXPECT_EQ(queue.TakeDropped(), c.pushed.size() - c.popped.size());
        EXPECT_EQ(queue.TakeDropped(), 0u);
        EXPECT_EQ(PopAll(queue, c.popped.size()), c.popped);
        EXPECT_EQ(queue.Size(), 0u);
    }
}

// With a keep rule for the end-of-run marker (an empty pointer) the limit drops the oldest other items and
// never a marker, and markers take no room: a run's end is never lost however full the queue is.
TEST_F(AsyncQueueTest, LimitNeverDropsKeptItems)
{
    struct Case {
        std::uint64_t limit;
        std::vector<int> pushed;
        std::vector<int> popped;
    };
    const Case cases[] = {
        {2, {1, 2, 3, -1}, {2, 3, -1}},
        {2, {1, -1, 2, 3, 4}, {-1, 3, 4}},
        {1, {1, 2, -1, -1, 3}, {-1, -1, 3}},
        {2, {1, 2, -1, 3}, {2, -1, 3}},
        {2, {-1, -1, -1, 1}, {-1, -1, -1, 1}},
        {3, {-1, 1, 2, 3, 4, 5, -1, 6, 7}, {-1, 5, -1, 6, 7}},
        {0, {1, -1, 2}, {1, -1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pushed));
        Queue queue(c.limit, [](const Item& item) { return !item; });
        for (int v : c.pushed) {
            queue.Push(v < 0 ? Item() : Make(v));
        }
        EXPECT_EQ(queue.Size(), c.popped.size());
        EXPECT_EQ(queue.TakeDropped(), c.pushed.size() - c.popped.size());
        EXPECT_EQ(PopAll(queue, c.popped.size()), c.popped);
        // Emptied, the queue has room for limit items again.
        for (std::uint64_t i = 0; i < c.limit; ++i) {
            queue.Push(Make(10 + static_cast<int>(i)));
        }
        EXPECT_EQ(queue.Size(), c.limit);
        EXPECT_EQ(queue.TakeDropped(), 0u);
        EXPECT_EQ(PopAll(queue, c.limit).size(), c.limit);
    }
}

// A pusher on another thread that outruns the consumer loses items at the limit but none of its markers.
TEST_F(AsyncQueueTest, MarkersSurviveAFastPusher)
{
    constexpr int kRuns = 200;
    constexpr int kPerRun = 50;
    auto queue = std::make_shared<Queue>(2, [](const Item& item) { return !item; });
    int markers = 0;
    int last = -1;
    bool ordered = true;
    TaskGroup group;
    TaskEnd consumer;
    group.StartInPool(
        [](std::shared_ptr<Queue> q, int& seen, int& previous, bool& in_order) -> asio::awaitable<void> {
            while (seen < kRuns) {
                const Item item = co_await q->AsyncPop();
                if (!item) {
                    ++seen;
                    continue;
                }
                in_order = in_order && *item > previous;
                previous = *item;
            }
        }(queue, markers, last, ordered),
        consumer.Handler());
    std::thread pusher([queue] {
        for (int run = 0; run < kRuns; ++run) {
            for (int i = 0; i < kPerRun; ++i) {
                queue->Push(Make(run * kPerRun + i));
            }
            queue->Push(Item());
        }
    });
    pusher.join();
    ASSERT_TRUE(Eventually([&] { return consumer.done; }, std::chrono::seconds(60)));
    EXPECT_FALSE(consumer.error);
    EXPECT_EQ(markers, kRuns);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(queue->Size(), 0u);
}

asio::awaitable<void> PopInto(std::shared_ptr<Queue> queue, std::optional<int>& value)
{
    const Item item = co_await queue->AsyncPop();
    value = item ? *item : -1;
}

TEST_F(AsyncQueueTest, PopOnEmptyQueueCompletesWithTheNextPush)
{
    auto queue = std::make_shared<Queue>();
    std::optional<int> popped;
    TaskGroup group;
    TaskEnd pop;
    group.Start(PopInto(queue, popped), pop.Handler());
    Idle(kStillParked);
    EXPECT_FALSE(pop.done);

    // Pushed from another thread, as the camera does.
    std::thread pusher([queue] { queue->Push(Make(42)); });
    pusher.join();
    ASSERT_TRUE(Eventually([&] { return pop.done; }));
    EXPECT_FALSE(pop.error);
    EXPECT_EQ(popped, 42);
}

TEST_F(AsyncQueueTest, CancelledPopLeavesTheItems)
{
    auto queue = std::make_shared<Queue>();
    std::optional<int> popped;
    TaskGroup group;
    TaskEnd pop;
    const auto task = group.Start(PopInto(queue, popped), pop.Handler());
    Idle(kStillParked);
    EXPECT_FALSE(pop.done);
    group.Cancel(task);
    ASSERT_TRUE(Eventually([&] { return pop.done; }));
    EXPECT_EQ(CodeOf(pop.error), make_error_code(Errc::terminal));
    EXPECT_FALSE(popped);

    queue->Push(Make(1));
    queue->Push(Make(2));
    EXPECT_EQ(queue->Size(), 2u);
    EXPECT_EQ(PopAll(*queue, 2), (std::vector<int>{1, 2}));
}

TEST_F(AsyncQueueTest, SinkFansOutToLiveSubscribers)
{
    Sink sink;
    sink.Push(Make(0)); // nobody subscribed: nothing happens
    EXPECT_EQ(sink.SubscriberCount(), 0u);

    auto a = std::make_shared<Queue>();
    auto b = std::make_shared<Queue>();
    auto c = std::make_shared<Queue>();
    sink.Subscribe(a);
    sink.Subscribe(b);
    sink.Subscribe(c);
    sink.Subscribe(a); // once more: still one entry, one copy per push
    EXPECT_EQ(sink.SubscriberCount(), 3u);

    auto item = Make(1);
    sink.Push(item);
    EXPECT_EQ(item.use_count(), 4); // the item is shared, not copied
    sink.Push(Item()); // the end-of-run marker is an item like any other

    // A dropped queue stays listed until the next push, which erases it; the others still get that item.
    const Queue* const dropped = c.get();
    c.reset();
    EXPECT_EQ(sink.SubscriberCount(), 3u);
    sink.Push(Make(2));
    EXPECT_EQ(sink.SubscriberCount(), 2u);
    sink.Unsubscribe(dropped); // no longer subscribed: nothing happens
    EXPECT_EQ(sink.SubscriberCount(), 2u);

    // Unsubscribed by pointer or by address: no more items, but what was queued stays.
    sink.Unsubscribe(a);
    sink.Unsubscribe(b.get());
    EXPECT_EQ(sink.SubscriberCount(), 0u);
    sink.Push(Make(3));
    sink.Unsubscribe(a);
    EXPECT_EQ(PopAll(*a, 3), (std::vector<int>{1, -1, 2}));
    EXPECT_EQ(PopAll(*b, 3), (std::vector<int>{1, -1, 2}));
    EXPECT_EQ(a->Size(), 0u);
    EXPECT_EQ(b->Size(), 0u);
}

asio::awaitable<void> PopMany(std::shared_ptr<Queue> queue, int count, std::vector<int>& values)
{
    for (int i = 0; i < count; ++i) {
        values.push_back(*co_await queue->AsyncPop());
    }
}

TEST_F(AsyncQueueTest, ConcurrentPushersGiveEverySubscriberTheSameOrder)
{
    constexpr int kPushers = 4;
    constexpr int kPerPusher = 2000;
    constexpr int kTotal = kPushers * kPerPusher;
    Sink sink;
    std::vector<std::vector<int>> seen(2);
    TaskGroup group;
    std::vector<TaskEnd> consumers(seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        auto queue = std::make_shared<Queue>();
        sink.Subscribe(queue);
        // Consumers on the worker pool; each takes its own queue along.
        group.StartInPool(PopMany(queue, kTotal, seen[i]), consumers[i].Handler());
    }

    std::vector<std::thread> pushers;
    for (int t = 0; t < kPushers; ++t) {
        pushers.emplace_back([&sink, t] {
            for (int i = 0; i < kPerPusher; ++i) {
                sink.Push(Make(t * kPerPusher + i));
            }
        });
    }
    for (auto& pusher : pushers) {
        pusher.join();
    }
    ASSERT_TRUE(Eventually([&] { return consumers[0].done && consumers[1].done; }, std::chrono::seconds(60)));
    EXPECT_FALSE(consumers[0].error);
    EXPECT_FALSE(consumers[1].error);

    ASSERT_EQ(seen[0].size(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(seen[0], seen[1]);
    // Nothing lost or doubled, and each pusher's items in its own order.
    std::vector<int> last(kPushers, -1);
    std::vector<bool> present(kTotal, false);
    for (int v : seen[0]) {
        ASSERT_GE(v, 0);
        ASSERT_LT(v, kTotal);
        EXPECT_FALSE(present[v]) << v;
        present[v] = true;
        EXPECT_GT(v, last[v / kPerPusher]);
        last[v / kPerPusher] = v;
    }
}

} // namespace
} // namespace kz
