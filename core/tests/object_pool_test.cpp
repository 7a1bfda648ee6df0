/*
 * Checks a pool that creates a reserve of objects up front, makes more when none is idle and
 * destroys the surplus as objects come back. Acquire hands out a shared_ptr, and letting go of it
 * is what returns the object, so the tests give back with reset or clear. Tracked counts live
 * instances in a static, which the tests compare with the pool's own counters. A pool logs its
 * peak usage when it ends, so a LogCapture has to be in place before that.
 */
#include "kz/object_pool.h"
#include "kz/testing/test_env.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kz {
namespace {

using kz::testing::LogCapture;

// Counts its live instances; construction can be made to fail.
struct Tracked {
    static inline std::atomic<int> live{0};
    static inline std::atomic<int> fail_next{0};

    Tracked()
    {
        // Throws before live is raised: a constructor that throws gets no destructor call, so
        // counting first would leave live one too high.
        if (fail_next > 0) {
            --fail_next;
            throw std::runtime_error("no memory for the buffer");
        }
        ++live;
    }
    ~Tracked() { --live; }
    // A copy would skip the ++live of the default constructor but still run --live at its end.
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

    int value = 0;
    std::vector<int> data;
    // Set by a taker and cleared before the object goes back; found set right after Acquire, it
    // means that two takers have the same object.
    std::atomic<bool> held{false};
};

class ObjectPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tracked::live = 0;
        Tracked::fail_next = 0;
    }
};

TEST_F(ObjectPoolTest, ReserveIsAtLeastFour)
{
    // Pairs of the count asked for and the reserve expected, the larger of count and 4: 3 gives 4,
    // 8 stays 8.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {8, 8}};
    for (const auto& [count, reserve] : cases) {
        ObjectPool<Tracked> pool(count);
        EXPECT_EQ(pool.GetCreated(), reserve) << count;
        EXPECT_EQ(pool.GetInUse(), 0u) << count;
        EXPECT_EQ(Tracked::live, static_cast<int>(reserve)) << count;

        // A burst of reserve + 1 makes one more; all back, the pool keeps reserve idle.
        std::vector<std::shared_ptr<Tracked>> held;
        for (std::uint64_t i = 0; i < reserve + 1; ++i) {
            held.push_back(pool.Acquire());
        }
        EXPECT_EQ(pool.GetCreated(), reserve + 1) << count;
        held.clear();
        EXPECT_EQ(pool.GetCreated(), reserve) << count;
        EXPECT_EQ(Tracked::live, static_cast<int>(reserve)) << count;
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST_F(ObjectPoolTest, BurstGrowsThenShrinksAndReportsPeak)
{
    LogCapture log;
    std::set<Tracked*> first_reserve;
    std::set<Tracked*> extra;
    {
        ObjectPool<Tracked> pool(5);
        std::vector<std::shared_ptr<Tracked>> held;
        for (int i = 0; i < 8; ++i) {
            held.push_back(pool.Acquire());
            ASSERT_TRUE(held.back());
            (i < 5 ? first_reserve : extra).insert(held.back().get());
        }
        EXPECT_EQ(pool.GetCreated(), 8u);
        EXPECT_EQ(pool.GetInUse(), 8u);
        EXPECT_EQ(Tracked::live, 8);
        EXPECT_EQ(first_reserve.size(), 5u);

        // Give back in order of taking: the first five stay idle, the three given back last are destroyed.
        for (auto& object : held) {
            object.reset();
        }
        EXPECT_EQ(pool.GetCreated(), 5u);
        EXPECT_EQ(pool.GetInUse(), 0u);
        EXPECT_EQ(Tracked::live, 5);

        std::set<Tracked*> again;
        for (int i = 0; i < 5; ++i) {
            held[i] = pool.Acquire();
            again.insert(held[i].get());
        }
        EXPECT_EQ(again, first_reserve);
        EXPECT_EQ(pool.GetCreated(), 5u);
        held.clear();
        EXPECT_EQ(log.CountContaining("reached peak usage"), 0);
    }
    EXPECT_EQ(Tracked::live, 0);
    const auto lines = log.lines();
    // The second round used only five at once, so the reported 8 is the highest count over the
    // pool's life and not the latest.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].text.rfind("ObjectPool: '", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find("(core/tests/object_pool_test.cpp:"), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[0].text.find("' reached peak usage of 8 objects"), std::string::npos) << lines[0].text;
}

TEST_F(ObjectPoolTest, UnusedPoolReportsPeakOfZero)
{
    LogCapture log;
    { ObjectPool<Tracked> pool(2); }
    EXPECT_EQ(log.CountContaining("' reached peak usage of 0 objects"), 1);
}

TEST_F(ObjectPoolTest, LastReturnedIsHandedOutFirstUnchanged)
{
    ObjectPool<Tracked> pool(4);
    auto a = pool.Acquire();
    auto b = pool.Acquire();
    EXPECT_EQ(a->value, 0); // value-initialised
    EXPECT_TRUE(a->data.empty());
    a->value = 42;
    a->data = {1, 2, 3};
    b->value = 7;
    Tracked* const raw_a = a.get();
    Tracked* const raw_b = b.get();
    // Two returns to a pool of four destroy nothing; b goes back before a, so the next two calls
    // give a, then b.
    b.reset();
    a.reset(); // a is now the most recently returned

    auto again = pool.Acquire();
    EXPECT_EQ(again.get(), raw_a);
    EXPECT_EQ(again->value, 42); // never reset
    EXPECT_EQ(again->data, (std::vector<int>{1, 2, 3}));
    auto next = pool.Acquire();
    EXPECT_EQ(next.get(), raw_b);
    EXPECT_EQ(next->value, 7);
}

TEST_F(ObjectPoolTest, ObjectReturnedAfterPoolEndIsDestroyedSilently)
{
    std::shared_ptr<Tracked> survivor;
    LogCapture log;
    {
        ObjectPool<Tracked> pool(4);
        survivor = pool.Acquire();
        survivor->value = 3;
    }
    EXPECT_EQ(log.CountContaining("reached peak usage of 1 objects"), 1);
    EXPECT_EQ(Tracked::live, 1); // the idle ones went with the pool
    EXPECT_EQ(survivor->value, 3);
    // The pool has ended, so this return destroys the object; the log stays at the one peak line.
    survivor.reset();
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(ObjectPoolTest, FailedCreationLeavesCountersAsBefore)
{
    ObjectPool<Tracked> pool(4);
    std::vector<std::shared_ptr<Tracked>> held;
    // Takes the whole reserve, so that the next Acquire has to construct and meets the failure.
    for (int i = 0; i < 4; ++i) {
        held.push_back(pool.Acquire());
    }
    Tracked::fail_next = 1;
    EXPECT_THROW(pool.Acquire(), std::runtime_error);
    EXPECT_EQ(pool.GetCreated(), 4u);
    EXPECT_EQ(pool.GetInUse(), 4u);

    // The pool goes on as if the failed call had not happened: nothing is destroyed needlessly.
    held.push_back(pool.Acquire());
    EXPECT_EQ(pool.GetCreated(), 5u);
    held.clear();
    EXPECT_EQ(pool.GetInUse(), 0u);
    EXPECT_EQ(pool.GetCreated(), 4u);
    EXPECT_EQ(Tracked::live, 4);
}

TEST_F(ObjectPoolTest, ConcurrentTakersKeepTheInvariant)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<int> double_handouts{0};
    {
        ObjectPool<Tracked> pool(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<std::shared_ptr<Tracked>> held;
                for (int i = 0; i < kRounds; ++i) {
                    // Hold one to three objects at a time, so the pool grows beyond its reserve and shrinks.
                    auto object = pool.Acquire();
                    if (object->held.exchange(true)) {
                        ++double_handouts;
                    }
                    object->value = t;
                    held.push_back(std::move(object));
                    // The limit runs through 1, 2, 3. At i = 3 four are held against a limit of 1
                    // and all go back; after that three go back at i = 6, 9 and so on.
                    if (held.size() > static_cast<std::size_t>(1 + (i % 3))) {
                        for (auto& h : held) {
                            if (h->value != t) {
                                ++double_handouts;
                            }
                            // Has to come before the clear: once back, the object may go to
                            // another thread, which would take a mark still set for a double
                            // handout.
                            h->held = false;
                        }
                        held.clear();
                    }
                    // Shares the counter with the double handouts, so a nonzero total can also
                    // mean that the pool fell below its reserve.
                    if (pool.GetCreated() < 4) {
                        ++double_handouts;
                    }
                }
                // The last clear is at i = 19998, so one object is still held; it goes back when
                // held leaves scope.
                for (auto& h : held) {
                    h->held = false;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(pool.GetInUse(), 0u);
        EXPECT_EQ(pool.GetCreated(), 4u);
        EXPECT_EQ(Tracked::live, 4);
    }
    EXPECT_EQ(double_handouts, 0);
    EXPECT_EQ(Tracked::live, 0);
}

TEST_F(ObjectPoolTest, GiveBackRacingPoolEnd)
{
    // Objects released on other threads while the pool ends are either kept until the Impl goes or destroyed;
    // none is lost or destroyed twice.
    for (int round = 0; round < 50; ++round) {
        std::vector<std::shared_ptr<Tracked>> held;
        auto pool = std::make_unique<ObjectPool<Tracked>>(4);
        for (int i = 0; i < 6; ++i) {
            held.push_back(pool->Acquire());
        }
        // The thread takes over the six references, so the returns happen there while this thread
        // ends the pool.
        std::thread releaser([held = std::move(held)]() mutable { held.clear(); });
        pool.reset();
        releaser.join();
        // Checked only after the join, when both sides are done: a lost object would leave live
        // above 0, one destroyed twice below.
        ASSERT_EQ(Tracked::live, 0) << round;
    }
}

} // namespace
} // namespace kz
