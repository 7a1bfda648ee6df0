// The event loop pumped by a console wx application (no display): poll slices, queued calls and wake-ups.
#include "kz/event_loop.h"
#include "kz/res.h"
#include "kz/testing/wx_console.h"

#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <thread>
#include <vector>
#include <wx/app.h>

namespace kz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the asynchronous method calls queued on the application (the queued calls of kz::poll).
class CountingApp : public wxAppConsole {
public:
    void QueueEvent(wxEvent* event) override
    {
        if (event->GetEventType() == wxEVT_ASYNC_METHOD_CALL) {
            ++queued;
        }
        wxAppConsole::QueueEvent(event);
    }
    std::atomic<int> queued{0};
};

class EventLoopWxTest : public ::testing::Test {
protected:
    static constexpr int kSliceMs = 100;
    static constexpr std::chrono::milliseconds kLonger{kSliceMs + 20};

    EventLoopWxTest() : app_(new CountingApp), wx_(app_)
    {
        // A long slice, so that a busy machine cannot end one between two handlers by preemption alone.
        Res::Set(kSliceMs, "/system/poll_slice_ms");
        EventLoop::Init();
    }
    ~EventLoopWxTest() override { EventLoop::Shutdown(); }

    int Queued() const { return app_->queued.load(); }
    void PostSleepers(int n, std::chrono::milliseconds each)
    {
        for (int i = 0; i < n; ++i) {
            asio::post(EventLoop::GetExecutor(), [this, each] {
                std::this_thread::sleep_for(each);
                ++ran;
            });
        }
    }

    CountingApp* app_;
    testing::WxConsoleApp wx_;
    // Handlers left over run at Shutdown, before the fixture's members go.
    int ran = 0;
};

// The first handler runs untimed; the next one starts inside the slice and ends it.
TEST_F(EventLoopWxTest, ASliceThatRunsOutQueuesExactlyOneCall)
{
    PostSleepers(5, kLonger);
    poll();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(Queued(), 1);
    poll(); // as the queued call would
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(Queued(), 2);
}

TEST_F(EventLoopWxTest, ACallThatFindsNothingQueuesNothing)
{
    poll();
    EXPECT_EQ(Queued(), 0);
    // Its reset handler ran, so the next wake-up asks again.
    EventLoop::WakeUp();
    EXPECT_EQ(Queued(), 1);
    EventLoop::WakeUp();
    EXPECT_EQ(Queued(), 1);
}

// A wake-up that comes after the call's reset handler has run queues the next call itself; the slice that
// runs out afterwards then adds none.
TEST_F(EventLoopWxTest, ASliceThatRunsOutAfterAWakeUpAddsNoSecondCall)
{
    asio::post(EventLoop::GetExecutor(), [&] {
        ++ran;
        // Queued behind this call's reset handler.
        asio::post(EventLoop::GetExecutor(), [&] {
            EventLoop::WakeUp();
            std::this_thread::sleep_for(kLonger);
            ++ran;
        });
        asio::post(EventLoop::GetExecutor(), [&] { ++ran; });
    });
    poll();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(Queued(), 1);
}

TEST_F(EventLoopWxTest, ABurstOfWakeUpsFromEightThreadsCostsAHandfulOfCalls)
{
    constexpr int kThreads = 8;
    constexpr int kPosts = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i) {
                asio::post(EventLoop::GetExecutor(), [&] { ++ran; });
                EventLoop::WakeUp();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(Queued(), 1);
    EXPECT_TRUE(wx_.PumpUntil([&] { return ran == kThreads * kPosts; }));
    EXPECT_LE(Queued(), kThreads * kPosts / 50);
}

TEST_F(EventLoopWxTest, APostWithoutWakeUpRunsOnTheTimer)
{
    std::atomic<bool> ran{false};
    const auto start = Clock::now();
    std::thread poster([&] { asio::post(EventLoop::GetExecutor(), [&] { ran = true; }); });
    poster.join();
    EXPECT_EQ(Queued(), 0);
    EXPECT_TRUE(wx_.PumpUntil([&] { return ran.load(); }, 5s));
    // The timer fires every 10 ms; the bound only keeps a loaded machine from failing the test.
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_GE(Queued(), 1);
}

TEST_F(EventLoopWxTest, WakeUpsDuringShutdownAreHarmless)
{
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        asio::post(EventLoop::GetPoolExecutor(), [&] {
            for (int k = 0; k < 100; ++k) {
                EventLoop::WakeUp();
                std::this_thread::sleep_for(100us);
            }
            ++done;
        });
    }
    EventLoop::Shutdown();
    EXPECT_EQ(done.load(), 8);
    // The calls queued meanwhile find no loop.
    wx_.Pump();
    wx_.Pump();
}

} // namespace
} // namespace kz
