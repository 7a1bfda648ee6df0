// GPU tokens completed by stream callbacks on the driver thread and awaited by pool coroutines, in both
// modes of the GPU layer.
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/gpu/gpu.h"
#include "kz/gpu/testing/modes.h"
#include "kz/gpu_token.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps the driver thread in a callback until opened, so that everything behind it waits. Declare it after
// the stream it closes: it opens itself if need be and outlives its callback, which may still be returning
// from the wait when the test is done.
class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate()
    {
        if (!opened_flag_) {
            Open();
        }
        if (stream_ != nullptr) {
            try {
                stream_->waitForCompletion();
            } catch (const cv::Exception& e) {
                // A failure the test injected and left unread; the test has judged it already.
                std::fprintf(stderr, "Gate: stream ended with %s\n", e.what());
            }
        }
    }
    void Close(gpu::Stream& stream)
    {
        stream_ = &stream;
        stream.enqueueHostCallback(&Gate::Hold, this);
    }
    void Open()
    {
        opened_flag_ = true;
        open_.set_value();
    }

private:
    static void Hold(int, void* self) { static_cast<Gate*>(self)->opened_.wait(); }
    gpu::Stream* stream_ = nullptr;
    bool opened_flag_ = false;
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
};

// One AsyncWait on a pool strand, cancellable; its result is read once Done().
class Waiter {
public:
    explicit Waiter(const GpuToken& token) : state_(std::make_shared<State>())
    {
        asio::co_spawn(executor_, Wait(&token, state_),
                       asio::bind_cancellation_slot(state_->signal.slot(), [s = state_](std::exception_ptr e) {
                           // Read here: the exception object's reference count is invisible to
                           // ThreadSanitizer, so the test thread never touches it.
                           s->failed = static_cast<bool>(e);
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::system_error& err) {
                                   s->code = err.code();
                                   s->text = err.what();
                               } catch (const std::exception& err) {
                                   s->text = err.what();
                               }
                           }
                           s->done = true;
                       }));
    }
    void Cancel()
    {
        asio::dispatch(executor_, [s = state_] { s->signal.emit(asio::cancellation_type::all); });
    }
    bool Done() const { return state_->done; }
    // Waits for the end with a generous bound.
    bool Finish() const
    {
        const auto end = Clock::now() + 20s;
        while (!Done() && Clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        return Done();
    }
    int Value() const { return state_->value; }
    Clock::time_point Returned() const { return state_->returned; }
    bool Failed() const { return state_->failed; }
    std::error_code Code() const { return state_->code; }
    const std::string& Text() const { return state_->text; }

private:
    struct State {
        asio::cancellation_signal signal;
        int value = -1;
        Clock::time_point returned{};
        bool failed = false;
        std::error_code code;
        std::string text;
        std::atomic<bool> done{false};
    };
    static asio::awaitable<void> Wait(const GpuToken* token, std::shared_ptr<State> state)
    {
        state->value = co_await token->AsyncWait();
        state->returned = Clock::now();
    }

    asio::any_io_executor executor_ = asio::make_strand(EventLoop::GetPoolExecutor());
    std::shared_ptr<State> state_;
};

cv::Mat Constant(int value)
{
    return cv::Mat(64, 80, CV_8UC1, cv::Scalar(value));
}

class GpuTokenTest : public gpu::testing::BothModes {
protected:
    void SetUp() override
    {
        BothModes::SetUp();
        EventLoop::Init();
    }
    void TearDown() override
    {
        EventLoop::Shutdown();
        BothModes::TearDown();
    }
    // Shows that a waiter is still parked: it has not ended after a while.
    static bool StillWaiting(const Waiter& w)
    {
        std::this_thread::sleep_for(30ms);
        return !w.Done();
    }
};

TEST_P(GpuTokenTest, NewTokenIsCompleteWithValueZeroAtTheEpoch)
{
    GpuToken token;
    EXPECT_EQ(token.GetTime(), Clock::time_point{});
    Waiter w(token);
    ASSERT_TRUE(w.Finish());
    EXPECT_FALSE(w.Failed()) << w.Text();
    EXPECT_EQ(w.Value(), 0);
}

TEST_P(GpuTokenTest, WaitEndsAfterTheWorkQueuedBeforeTheEnqueue)
{
    GpuToken token;
    gpu::Stream stream;
    Gate gate;
    gpu::GpuMat image;
    cv::Mat host;
    gate.Close(stream);
    image.upload(Constant(99), stream);
    image.download(host, stream);
    token.Enqueue(stream);
    Waiter w(token);
    EXPECT_TRUE(StillWaiting(w));

    const auto opened = Clock::now();
    gate.Open();
    ASSERT_TRUE(w.Finish());
    EXPECT_FALSE(w.Failed()) << w.Text();
    EXPECT_EQ(w.Value(), 0);
    EXPECT_EQ(cv::countNonZero(host != 99), 0);
    EXPECT_GE(token.GetTime(), opened);
    EXPECT_LE(token.GetTime(), w.Returned());
}

TEST_P(GpuTokenTest, OneCompletionWakesEveryWaiterWithTheFailedStatus)
{
    GpuToken token;
    gpu::Stream stream;
    Gate gate;
    gpu::GpuMat image;
    gate.Close(stream);
    gpu::InjectFailure(stream, "device fault");
    image.upload(Constant(1), stream);
    token.Enqueue(stream);
    Waiter first(token);
    Waiter second(token);
    EXPECT_TRUE(StillWaiting(first));
    gate.Open();
    ASSERT_TRUE(first.Finish());
    ASSERT_TRUE(second.Finish());
    EXPECT_FALSE(first.Failed()) << first.Text();
    EXPECT_FALSE(second.Failed()) << second.Text();
    EXPECT_NE(first.Value(), 0);
    EXPECT_EQ(second.Value(), first.Value());
    EXPECT_THROW(stream.waitForCompletion(), cv::Exception);
}

TEST_P(GpuTokenTest, SetStampsAnIdleToken)
{
    GpuToken token;
    const auto before = Clock::now();
    token.Set(0);
    EXPECT_GE(token.GetTime(), before);
    EXPECT_LE(token.GetTime(), Clock::now());
    Waiter w(token);
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(w.Value(), 0);
}

// A pooled token is enqueued again (or set) for the next frame while the previous frame's callback, with a
// failed status, is still pending: that callback must not complete the new use.
TEST_P(GpuTokenTest, OlderCallbackDoesNotCompleteANewerUse)
{
    struct Case {
        const char* name;
        bool reenqueue;  // enqueued again on a healthy stream, or else set directly
    };
    for (const Case c : {Case{"enqueued again", true}, Case{"set", false}}) {
        SCOPED_TRACE(c.name);
        GpuToken token;
        gpu::Stream held, old_frame, new_frame;
        Gate gate;
        gate.Close(held);
        gpu::GpuMat image;
        gpu::InjectFailure(old_frame, "device fault");
        image.upload(Constant(1), old_frame);
        token.Enqueue(old_frame);
        Clock::time_point set_time{};
        if (c.reenqueue) {
            token.Enqueue(new_frame);
        } else {
            token.Set(0);
            set_time = token.GetTime();
        }
        Waiter w(token);
        gate.Open();
        ASSERT_TRUE(w.Finish());
        EXPECT_THROW(old_frame.waitForCompletion(), cv::Exception);  // the old callback has run by now
        new_frame.waitForCompletion();
        EXPECT_EQ(w.Value(), 0);
        Waiter after(token);
        ASSERT_TRUE(after.Finish());
        EXPECT_EQ(after.Value(), 0);
        if (!c.reenqueue) {
            EXPECT_EQ(token.GetTime(), set_time);
        }
    }
}

TEST_P(GpuTokenTest, CancelledWaitEndsWithTerminalAndALaterCompletionStillStamps)
{
    GpuToken token;
    gpu::Stream stream;
    Gate gate;
    gate.Close(stream);
    token.Enqueue(stream);
    Waiter w(token);
    EXPECT_TRUE(StillWaiting(w));
    w.Cancel();
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(w.Code(), make_error_code(Errc::terminal));
    EXPECT_NE(w.Text().find("gpu_token.cpp"), std::string::npos) << w.Text();
    EXPECT_EQ(token.GetTime(), Clock::time_point{});

    const auto opened = Clock::now();
    gate.Open();
    stream.waitForCompletion();
    EXPECT_GE(token.GetTime(), opened);
    Waiter after(token);
    ASSERT_TRUE(after.Finish());
    EXPECT_EQ(after.Value(), 0);
}

// Under AddressSanitizer: the token (and the buffers it marks) go away while the callback is still queued.
TEST_P(GpuTokenTest, TokenDestroyedWhileItsCallbackIsPending)
{
    gpu::Stream stream;
    Gate gate;
    gate.Close(stream);
    {
        auto token = std::make_unique<GpuToken>();
        gpu::GpuMat image;
        cv::Mat host;
        image.upload(Constant(5), stream);
        image.download(host, stream);
        token->Enqueue(stream);
        Waiter w(*token);
        EXPECT_TRUE(StillWaiting(w));
        w.Cancel();
        ASSERT_TRUE(w.Finish());
        EXPECT_EQ(w.Code(), make_error_code(Errc::terminal));
    }
    gate.Open();
    stream.waitForCompletion();
}

struct Frame {
    GpuToken token;
    gpu::Stream stream;
    gpu::GpuMat image;
    cv::Mat host;
    int bad = 0;
};

asio::awaitable<void> RunFrame(Frame* f, int id, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        const int value = (id * rounds + round) % 200;
        f->image.upload(Constant(value), f->stream);
        f->image.download(f->host, f->stream);
        f->token.Enqueue(f->stream);
        co_await f->token.AsyncWait();
        f->bad += cv::countNonZero(f->host != value) != 0;
    }
}

// Frames on the pool, each with its own stream and token: a wait never returns before its download landed
// (test mode poisons the target until then).
TEST_P(GpuTokenTest, ConcurrentFramesSeeTheirDownloadsAfterTheirTokens)
{
    constexpr int kFrames = 8;
    constexpr int kRounds = 20;
    std::vector<std::unique_ptr<Frame>> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(std::make_unique<Frame>());
    }
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    for (int i = 0; i < kFrames; ++i) {
        asio::co_spawn(asio::make_strand(EventLoop::GetPoolExecutor()), RunFrame(frames[i].get(), i, kRounds),
                       [&finished, &failures](std::exception_ptr e) {
                           failures += static_cast<bool>(e);
                           ++finished;
                       });
    }
    const auto end = Clock::now() + 60s;
    while (finished < kFrames && Clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(finished, kFrames);
    EXPECT_EQ(failures, 0);
    for (const auto& f : frames) {
        EXPECT_EQ(f->bad, 0);
    }
}

KZ_GPU_BOTH_MODES(GpuTokenTest);

} // namespace
} // namespace kz
