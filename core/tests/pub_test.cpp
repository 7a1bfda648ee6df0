#include "kz/pub.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kz {
namespace {

struct Counter : Pub<Counter> {
    int value = 0;
    void Set(int v)
    {
        value = v;
        Notify();
    }
    using Pub<Counter>::SubscriberCount;
};

TEST(Pub, NotifyReachesEveryLiveSubscriptionOnce)
{
    Counter counter;
    counter.Set(1); // no subscriptions: nothing to do
    EXPECT_EQ(counter.SubscriberCount(), 0u);

    std::vector<int> seen_a, seen_b;
    const auto record_a = [&](const Counter& c) { seen_a.push_back(c.value); };
    auto a1 = counter.Subscribe(record_a);
    auto a2 = counter.Subscribe(record_a); // the same callable again: a second subscription
    auto b = counter.Subscribe([&](const Counter& c) { seen_b.push_back(c.value); });
    EXPECT_NE(a1, a2);
    EXPECT_EQ(counter.SubscriberCount(), 3u);

    counter.Set(2);
    EXPECT_EQ(seen_a, (std::vector<int>{2, 2}));
    EXPECT_EQ(seen_b, (std::vector<int>{2}));

    // A dropped token is not called; its entry goes with the next notification.
    b.reset();
    EXPECT_EQ(counter.SubscriberCount(), 3u);
    counter.Set(3);
    EXPECT_EQ(seen_a, (std::vector<int>{2, 2, 3, 3}));
    EXPECT_EQ(seen_b, (std::vector<int>{2}));
    EXPECT_EQ(counter.SubscriberCount(), 2u);

    // A copy of the token keeps the subscription alive.
    auto copy = a1;
    a1.reset();
    a2.reset();
    counter.Set(4);
    EXPECT_EQ(seen_a, (std::vector<int>{2, 2, 3, 3, 4}));
    EXPECT_EQ(counter.SubscriberCount(), 1u);
}

TEST(Pub, SharedCallbackObjectIsItsOwnToken)
{
    Counter counter;
    int calls = 0;
    auto shared = std::make_shared<Counter::Callback>([&](const Counter&) { ++calls; });
    auto token = counter.Subscribe(shared);
    EXPECT_EQ(token, shared);
    counter.Subscribe(shared); // the same object again: still one subscription
    EXPECT_EQ(counter.SubscriberCount(), 1u);
    counter.Set(1);
    EXPECT_EQ(calls, 1);

    token.reset();
    shared.reset();
    counter.Set(2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(counter.SubscriberCount(), 0u);
}

TEST(Pub, CallbackDroppingItsOwnTokenFinishesItsCall)
{
    Counter counter;
    int calls = 0;
    int value_after_drop = -1;
    Counter::Token token;
    token = counter.Subscribe([&](const Counter& c) {
        ++calls;
        token.reset(); // destroys nothing yet: the walk holds the callback
        value_after_drop = c.value;
    });
    counter.Set(7);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(value_after_drop, 7);
    counter.Set(8);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(counter.SubscriberCount(), 0u);
}

TEST(Pub, CallbackMaySubscribeDuringNotify)
{
    // Many insertions during one walk force the table to rehash under it.
    Counter counter;
    std::vector<Counter::Token> made;
    int inner_calls = 0;
    auto outer = counter.Subscribe([&](const Counter&) {
        if (made.empty()) {
            for (int i = 0; i < 100; ++i) {
                made.push_back(counter.Subscribe([&](const Counter&) { ++inner_calls; }));
            }
        }
    });
    counter.Set(1);
    EXPECT_EQ(made.size(), 100u);
    EXPECT_EQ(inner_calls, 0); // new subscriptions wait for the next walk
    counter.Set(2);
    EXPECT_EQ(inner_calls, 100);
    EXPECT_EQ(counter.SubscriberCount(), 101u);
}

TEST(Pub, CallbackMayDropOtherTokensDuringNotify)
{
    Counter counter;
    std::vector<Counter::Token> tokens;
    int calls = 0;
    for (int i = 0; i < 10; ++i) {
        tokens.push_back(counter.Subscribe([&](const Counter&) {
            ++calls;
            tokens.clear(); // the first one called drops every subscription
        }));
    }
    counter.Set(1);
    EXPECT_EQ(calls, 1);
    counter.Set(2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(counter.SubscriberCount(), 0u);
}

TEST(Pub, ExceptionFromCallbackReachesNotifier)
{
    Counter counter;
    int calls = 0;
    auto a = counter.Subscribe([&](const Counter&) {
        ++calls;
        throw std::runtime_error("callback failed");
    });
    auto b = counter.Subscribe([&](const Counter&) {
        ++calls;
        throw std::runtime_error("callback failed");
    });
    EXPECT_THROW(counter.Set(1), std::runtime_error);
    EXPECT_EQ(calls, 1); // the walk ended at the first throw

    auto empty = counter.Subscribe(std::function<void(const Counter&)>());
    a.reset();
    b.reset();
    EXPECT_THROW(counter.Set(2), std::bad_function_call);
}

TEST(Pub, TokenOutlivesPublisher)
{
    int calls = 0;
    Counter::Token token;
    {
        Counter counter;
        token = counter.Subscribe([&](const Counter&) { ++calls; });
        counter.Set(1);
    }
    ASSERT_TRUE(token);
    ASSERT_TRUE(*token);
    EXPECT_EQ(calls, 1);
    // The token is still a usable callback object; nobody calls it any more.
    Counter other;
    (*token)(other);
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace kz
