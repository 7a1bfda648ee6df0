// Patch tasks of one frame on the worker pool: patches and their particles reach the frame in ticket
// order whatever order the tasks run in; dropped, failing and cancelled tasks pass their turn on.

#include "kz/async_seq.h"
#include "kz/event_loop.h"
#include "kz/frame.h"
#include "kz/gpu_frame_builder.h"
#include "kz/res.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <algorithm>
#include <asio/error.hpp>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <random>
#include <system_error>
#include <vector>

namespace kz {
namespace {

constexpr int kRows = 64;
constexpr int kCols = 144;

// Candidate i: the quarter-size rectangle (2 + 8 i, 2, 7, 4), at full resolution (8 + 32 i, 8, 28, 16).
cv::Rect QuarterRect(int i)
{
    return {2 + 8 * i, 2, 7, 4};
}

std::vector<cv::Point> Outline(cv::Rect q)
{
    return {{q.x, q.y}, {q.x, q.y + q.height - 1}, {q.x + q.width - 1, q.y + q.height - 1}, {q.x + q.width - 1, q.y}};
}

class PatchTask : public ::testing::Test {
protected:
    PatchTask()
    {
        frame->id = 3;
        frame->full_host = cv::Mat(kRows, kCols, CV_8UC1, cv::Scalar(120));
        state->closed_host.setTo(10);
    }

    // Particles of candidate i: `count` blocks of 3 x (2 + i) pixels, 2 columns apart.
    void Particles(Frame& f, int i, int count)
    {
        for (int k = 0; k < count; ++k) {
            const cv::Rect r(10 + 32 * i + 5 * k, 12, 3, 2 + i);
            state->closed_host(r).setTo(200);
            f.full_host(r).setTo(40);
        }
    }

    void Start(std::uint64_t seq, std::shared_ptr<Frame> f, int candidate)
    {
        const cv::Rect q = QuarterRect(candidate);
        builder->StartInPool(builder->AsyncMakePatch(seq, state, std::move(f), q, Outline(q)),
                             [this](std::exception_ptr error, std::source_location) {
                                 std::lock_guard lock(mutex);
                                 errors.push_back(error);
                             });
    }

    // Waits until no ticket of the frame is outstanding and every started task has reported.
    void Finish(std::size_t started)
    {
        EXPECT_FALSE(EventLoop::Run(state->sequence.AsyncWaitAll()));
        EXPECT_TRUE(testing::Eventually([&] {
            std::lock_guard lock(mutex);
            return errors.size() == started;
        }));
    }

    std::vector<std::exception_ptr> Errors()
    {
        std::lock_guard lock(mutex);
        return errors;
    }

    testing::EventLoopScope loop;
    std::unique_ptr<GpuFrameBuilder> builder = std::make_unique<GpuFrameBuilder>();
    std::shared_ptr<GpuFrameBuilder::State> state = builder->AcquireState(kRows, kCols);
    std::shared_ptr<Frame> frame = std::make_shared<Frame>();
    std::mutex mutex;
    std::vector<std::exception_ptr> errors;
};

// Candidate i has i + 1 particles; the tasks start in a different order each round.
TEST_F(PatchTask, AppendsInTicketOrder)
{
    constexpr int kCandidates = 4;
    for (int i = 0; i < kCandidates; ++i) {
        Particles(*frame, i, i + 1);
    }
    std::mt19937 random(5);
    std::vector<int> order{2, 0, 1, 3};
    std::size_t started = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        frame->patches.clear();
        frame->particles.clear();
        std::vector<std::uint64_t> tickets;
        for (int i = 0; i < kCandidates; ++i) {
            tickets.push_back(state->sequence.Acquire());
        }
        for (int i : order) {
            Start(tickets[static_cast<std::size_t>(i)], frame, i);
        }
        started += kCandidates;
        Finish(started);

        ASSERT_EQ(frame->patches.size(), static_cast<std::size_t>(kCandidates));
        ASSERT_EQ(frame->particles.size(), 1u + 2u + 3u + 4u);
        std::size_t next = 0;
        for (int i = 0; i < kCandidates; ++i) {
            const auto& patch = frame->patches[static_cast<std::size_t>(i)];
            EXPECT_EQ(patch->rect, cv::Rect(8 + 32 * i, 8, 28, 16));
            EXPECT_EQ(patch->frame_id, 3u);
            // The patch's particles form one run, right after those of the patch before.
            for (int k = 0; k <= i; ++k, ++next) {
                const auto& particle = frame->particles[next];
                EXPECT_EQ(particle->patch, patch);
                EXPECT_EQ(particle->rect.height, 2 + i);
            }
        }
        std::shuffle(order.begin(), order.end(), random);
    }
    for (const auto& error : Errors()) {
        EXPECT_FALSE(error);
    }
}

// Ticket 1 drops its candidate (nothing above the background difference) or fails (its image cannot be
// measured); the frame gets the patches of tickets 0 and 2, in this order, and its last wait ends.
TEST_F(PatchTask, DroppedAndFailingTasksPassTheirTurn)
{
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing" : "dropped");
        frame->patches.clear();
        frame->particles.clear();
        state->closed_host.setTo(10);
        Particles(*frame, 0, 1);
        Particles(*frame, 2, 1);
        auto other = std::make_shared<Frame>();
        if (fail) {
            Particles(*frame, 1, 1);
            other->full_host = cv::Mat(kRows, kCols, CV_16UC1, cv::Scalar(120));
        } else {
            state->closed_host(cv::Rect(8 + 32, 8, 28, 16)).setTo(0);
            other = frame;
        }
        errors.clear();
        const std::uint64_t t0 = state->sequence.Acquire();
        const std::uint64_t t1 = state->sequence.Acquire();
        const std::uint64_t t2 = state->sequence.Acquire();
        Start(t2, frame, 2);
        Start(t1, other, 1);
        Start(t0, frame, 0);
        Finish(3);

        ASSERT_EQ(frame->patches.size(), 2u);
        EXPECT_EQ(frame->patches[0]->rect.x, 8);
        EXPECT_EQ(frame->patches[1]->rect.x, 8 + 64);
        ASSERT_EQ(frame->particles.size(), 2u);
        EXPECT_EQ(frame->particles[0]->patch, frame->patches[0]);
        EXPECT_EQ(frame->particles[1]->patch, frame->patches[1]);
        if (fail) {
            EXPECT_TRUE(other->patches.empty());
            EXPECT_TRUE(other->particles.empty());
        }
        const auto reported = Errors();
        const auto failed = std::count_if(reported.begin(), reported.end(), [](auto& e) { return !!e; });
        EXPECT_EQ(failed, fail ? 1 : 0);
    }
}

// A task waiting for its turn when the builder stops ends without appending anything.
TEST_F(PatchTask, CancelledWhileWaitingAppendsNothing)
{
    Particles(*frame, 1, 1);
    const std::uint64_t t0 = state->sequence.Acquire();
    const std::uint64_t t1 = state->sequence.Acquire();
    Start(t1, frame, 1);
    testing::Idle(std::chrono::milliseconds(50));
    builder->Stop();
    {
        auto reported = Errors();
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_TRUE(reported[0]);
    }
    EXPECT_TRUE(frame->patches.empty());
    EXPECT_TRUE(frame->particles.empty());
    // The cancelled ticket was given back: once ticket 0 goes, nothing is outstanding.
    state->sequence.Release(t0);
    EXPECT_FALSE(EventLoop::Run(state->sequence.AsyncWaitAll()));
}

} // namespace
} // namespace kz
