/*
 * Checks how work reaches the HDF5 thread and what happens when it fails. Posted and blocking
 * items share one queue, so a blocking call also serves as a wait for what was posted before it.
 * Failures come back to a blocking caller as exceptions, while those of posted items can be seen
 * only in the log, which the tests capture and read after draining the queue. The last test runs a
 * child process, because work left over at process exit can only be judged from outside.
 */
#include "h5_test_util.h"
#include "kz/h5_dataset.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"
#include "kz/testing/test_env.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using testing::DrainH5;
using testing::LogCapture;
using testing::TestDir;

bool IsH5Failure(const std::system_error& e)
{
    return e.code() == std::errc::io_error && std::string(e.what()).starts_with("h5");
}

TEST(H5Check, PassesNonNegativeAndThrowsOnNegative)
{
    struct Case {
        int64_t id;
        bool throws;
    };
    // The id 1 << 56 has its low 32 bits all zero, so a check that narrowed it to int would return
    // 0 instead of the id.
    for (const Case c : {Case{0, false}, Case{5, false}, Case{int64_t{1} << 56, false}, Case{-1, true}}) {
        if (c.throws) {
            try {
                H5Check(hid_t{c.id});
                ADD_FAILURE() << "no exception for id " << c.id;
            } catch (const std::system_error& e) {
                EXPECT_TRUE(IsH5Failure(e)) << e.what();
            }
        } else {
            EXPECT_EQ(H5Check(hid_t{c.id}), c.id);
        }
    }
    for (const herr_t status : {0, 1}) {
        EXPECT_EQ(H5Check(status), status);
    }
    const htri_t failed_test = -1;
    EXPECT_THROW(H5Check(failed_test), std::system_error);
    EXPECT_THROW(H5Check(herr_t{-5}), std::system_error);
}

TEST(H5Thread, FirstUseFromManyThreadsMakesOneThreadWithItsSetUp)
{
    constexpr int kThreads = 8;
    // Holds the threads back until all eight have arrived, so that their first calls for the
    // executor fall as close together as possible.
    std::barrier start(kThreads);
    // The executor of a temporary pool only fills the slots; each thread overwrites its own one.
    // Both vectors have their full size before the threads start, so no slot moves and no lock is
    // needed.
    std::vector<H5Executor> executors(kThreads, H5Executor(asio::thread_pool(0).get_executor()));
    std::vector<std::thread::id> ran_on(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            executors[i] = GetH5Executor();
            ran_on[i] = H5Call([] { return std::this_thread::get_id(); });
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_TRUE(executors[i] == executors[0]);
        EXPECT_EQ(ran_on[i], ran_on[0]);
    }
    EXPECT_NE(ran_on[0], std::this_thread::get_id());
    // The set-up ran on the HDF5 thread: its error handler is ours.
    const auto handler = H5Call([] {
        H5E_auto2_t func = nullptr;
        void* data = nullptr;
        H5Eget_auto2(H5E_DEFAULT, &func, &data);
        return func;
    });
    EXPECT_EQ(handler, &OnH5Error);
}

TEST(H5Thread, RunsBlockingAndFireAndForgetItemsInPostingOrder)
{
    std::vector<int> order; // touched on the HDF5 thread only
    for (int i = 0; i < 200; ++i) {
        // Items 49, 99, 149 and 199 block, the other 196 do not; a separate path for blocking
        // calls would let them overtake the posts before them.
        if (i % 50 == 49) {
            H5Call([&order, i] { order.push_back(i); });
        } else {
            H5Post([&order, i] { order.push_back(i); });
        }
    }
    // The copy is made on the HDF5 thread behind all 200 items, so this thread never reads the
    // vector while it is being filled.
    const std::vector<int> seen = H5Call([&order] { return order; });
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(seen[i], i);
    }
}

TEST(H5Thread, FailedCallIsLoggedWithTheCallAfterTheItemEnds)
{
    LogCapture log;
    const auto file = H5File::Open(TestDir() / "errors.h5");
    // Starts at -1 so that the later comparison with 0 also proves that the item got as far as
    // counting.
    int lines_inside = -1;
    try {
        H5Call([&] {
            // The negative id is kept and checked only at the end of the item, which leaves room
            // for another HDF5 call between the failure and the throw.
            const hid_t id = H5Dopen2(file->GetId(), "missing", H5P_DEFAULT);
            // Further calls of the failing item (its clean-up) clear HDF5's live stack.
            H5Fflush(file->GetId(), H5F_SCOPE_LOCAL);
            lines_inside = log.CountContaining("HDF5 error [");
            H5Check(id);
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(IsH5Failure(e)) << e.what();
    }
    // The exception can arrive before the error lines are written, so the log is counted only
    // after the queue has been drained.
    DrainH5();
    EXPECT_EQ(lines_inside, 0);
    EXPECT_GE(log.CountContaining("HDF5 error [0]: "), 1);
    EXPECT_GE(log.CountContaining("(func=H5Dopen2, line="), 1);
    EXPECT_GE(log.CountContaining("'missing'"), 1);
    for (const auto& line : log.lines()) {
        if (line.text.starts_with("HDF5 error")) {
            EXPECT_EQ(line.level, spdlog::level::err) << line.text;
        }
    }
}

TEST(H5Thread, FailingFireAndForgetItemIsLoggedAndTheThreadGoesOn)
{
    LogCapture log;
    H5Post([] { throw std::runtime_error("boom"); });
    H5Post([] { H5Check(H5Gopen2(H5I_INVALID_HID, "x", H5P_DEFAULT)); });
    // An int is not a std::exception and has no message, which leads to the "unknown exception"
    // line.
    H5Post([] { throw 42; });
    // This item is queued behind the three failing ones, so its result shows that none of them
    // ended the thread.
    EXPECT_EQ(H5Call([] { return 7; }), 7);
    DrainH5();
    EXPECT_EQ(log.Count(spdlog::level::err, "HDF5: work item failed: boom"), 1);
    EXPECT_EQ(log.CountContaining("HDF5: work item failed: h5"), 1);
    EXPECT_EQ(log.Count(spdlog::level::err, "HDF5: work item failed: unknown exception"), 1);
    EXPECT_GE(log.CountContaining("(func=H5Gopen2, line="), 1);
}

TEST(H5Thread, BlockingWorkFromTheThreadItselfRunsAtOnce)
{
    const auto path = TestDir() / "last.h5";
    std::weak_ptr<H5File> first;
    std::promise<int> done;
    {
        auto file = H5File::Open(path);
        first = file;
        // The item holds the last reference: the file's close step runs inside it.
        H5Post([file = std::move(file), &done]() mutable {
            // Drops the last reference while the item is still running on the HDF5 thread. The
            // lambda has to be mutable for this, as its captured pointer is changed.
            file.reset();
            // If this call were queued, the thread would wait for an item that can only start
            // after the current one, and the promise would never be set.
            done.set_value(H5Call([] { return 3; }));
        });
    }
    // The item may already have set the value by now; the promise keeps it, so asking for the
    // future afterwards loses nothing.
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(result.get(), 3);
    EXPECT_TRUE(first.expired());
    const auto again = H5File::Open(path);
    EXPECT_GE(again->GetId(), 0);
}

// The child queues writes behind a slow item and returns from main at once (mode "exit"), or shuts
// the thread down first and then closes its dataset on its own thread (mode "shutdown").
TEST(H5Thread, QueuedWorkIsCarriedOutAtProcessExit)
{
    for (const std::string mode : {"exit", "shutdown"}) {
        SCOPED_TRACE(mode);
        const auto path = TestDir() / "child.h5";
        // A child that hangs is stopped by timeout, whose non-zero status then fails the assertion
        // below.
        const auto run = testing::RunCommand("timeout 120 " + std::string(KZ_H5_EXIT_CHILD) + " " + mode + " '" + path.string() + "'");
        ASSERT_EQ(run.status, 0) << run.out;

        const auto file = H5File::Open(path);
        const std::vector<uint64_t> rows = H5Call([&] {
            H5Dataset dataset;
            dataset.OpenOrCreate(file, "/rows", 64, &H5Type<uint64_t>::Get);
            std::vector<uint64_t> values;
            dataset.Read(0, dataset.GetRows(), [&](std::size_t n) {
                values.resize(n);
                return values.data();
            });
            dataset.Close();
            return values;
        });
        // The child writes 50 batches of 10 rows, each row holding three times its number: batch
        // 49 starts at row 490, and the last row, 499, holds 1497.
        ASSERT_EQ(rows.size(), 500u);
        for (uint64_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i], i * 3) << "row " << i;
        }
    }
}

} // namespace
} // namespace kz
