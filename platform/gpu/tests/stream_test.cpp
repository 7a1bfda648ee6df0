// Stream semantics: order, host callbacks on the driver thread, failures, waits, test mode's deferral.
#include "kz/gpu/gpu.h"
#include "kz/gpu/testing/modes.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <vector>

namespace kz::gpu {
namespace {

using testing::BothModes;
using namespace std::chrono_literals;

// The value must fit 0 to 255, since the pixels are single unsigned bytes.
cv::Mat Constant(int value, cv::Size size = {16, 12})
{
    return cv::Mat(size, CV_8UC1, cv::Scalar(value));
}

bool AllEqual(const cv::Mat& m, int value)
{
    // An empty image has no differing pixels and would count as equal, so a host image that was
    // never filled has to be ruled out first.
    return !m.empty() && cv::countNonZero(m != value) == 0;
}

// What the callbacks saw, in the order they ran.
struct Journal {
    struct Entry {
        int id;
        int status;
        std::thread::id thread;
        bool data_ready;
    };
    // Guards entries while callbacks append. The tests read entries without it, which is correct
    // only after they have waited for each stream that writes to the journal.
    std::mutex mutex;
    std::vector<Entry> entries;
};

// One callback's context: it notes its id and whether the host image it follows is already complete.
struct Mark {
    Journal* journal;
    int id;
    // With no host image the mark records data_ready as true, so only its id, status and thread
    // mean anything.
    const cv::Mat* host = nullptr;
    int expected = 0;

    static void OnDone(int status, void* user_data)
    {
        auto* mark = static_cast<Mark*>(user_data);
        // Compared at the moment the callback runs, not later in the test, because by then the
        // download would have finished anyway and a callback that ran too early would go
        // unnoticed.
        const bool ready = mark->host == nullptr || AllEqual(*mark->host, mark->expected);
        std::lock_guard lock(mark->journal->mutex);
        mark->journal->entries.push_back({mark->id, status, std::this_thread::get_id(), ready});
    }
};

class Streams : public BothModes {};

TEST_P(Streams, OperationsAndCallbacksRunInOrderOnTheDriverThread)
{
    constexpr int kSteps = 20;
    Journal journal;
    std::vector<Mark> marks;
    // The streams hold pointers to elements of this vector, so it must not reallocate while it
    // grows; 2 * 20 = 40 places cover each push_back below.
    marks.reserve(2 * kSteps);
    // Sized once and never resized, because both the pending downloads and the marks refer to its
    // elements.
    std::vector<cv::Mat> hosts(2 * kSteps);
    Stream streams[2];
    GpuMat images[2];
    for (int i = 0; i < kSteps; ++i) {
        for (int s = 0; s < 2; ++s) {
            // The same device image is overwritten each step: out-of-order work would mix the values.
            const int id = s * kSteps + i;
            // Differs for each pair of step and stream: step 2 on stream 1 gives 7, and the
            // largest is 3 * 19 + 1 = 58, which fits a byte.
            const int value = 3 * i + s;
            images[s].upload(Constant(value), streams[s]);
            images[s].download(hosts[id], streams[s]);
            marks.push_back(Mark{&journal, id, &hosts[id], value});
            streams[s].enqueueHostCallback(Mark::OnDone, &marks.back());
        }
    }
    streams[0].waitForCompletion();
    streams[1].waitForCompletion();

    // An assertion that ends the test, since front() further down needs at least one entry.
    ASSERT_EQ(journal.entries.size(), 2u * kSteps);
    // One below the first id of each stream (0 and 20), so the first callback passes the strict
    // comparison. Entries of the two streams may interleave freely; only the order within a stream
    // is checked.
    int last_id[2] = {-1, kSteps - 1};
    for (const Journal::Entry& e : journal.entries) {
        const int s = e.id / kSteps;
        EXPECT_GT(e.id, last_id[s]) << "callbacks of one stream out of order";
        last_id[s] = e.id;
        EXPECT_EQ(e.status, 0);
        EXPECT_TRUE(e.data_ready) << "callback " << e.id << " ran before the download it follows";
        EXPECT_EQ(e.thread, journal.entries.front().thread);
    }
    EXPECT_NE(journal.entries.front().thread, std::this_thread::get_id());
    for (int id = 0; id < 2 * kSteps; ++id) {
        // Rebuilds the uploaded value from the id: id 22 is step 2 of stream 1, so 3 * 2 + 1 = 7.
        EXPECT_TRUE(AllEqual(hosts[id], 3 * (id % kSteps) + id / kSteps)) << "step " << id;
    }
}

TEST_P(Streams, FailingOperationReachesCallbacksAndWait)
{
    Journal journal;
    Mark before{&journal, 1}, after{&journal, 2}, recovered{&journal, 3};
    Stream stream;
    GpuMat image;
    // Filled beforehand with a value that no upload here uses, so a target left untouched can be
    // told from one that was written.
    cv::Mat first, skipped = Constant(0x11);
    image.upload(Constant(5), stream);
    image.download(first, stream);
    stream.enqueueHostCallback(Mark::OnDone, &before);

    // The failure takes its place in the stream's order: the upload, download and callback queued
    // before it still succeed, and those after it see the fault.
    InjectFailure(stream, "device fault");
    image.upload(Constant(6), stream);
    image.download(skipped, stream);
    // A callback behind the failure is not skipped like the image work; it runs and receives a
    // nonzero status.
    stream.enqueueHostCallback(Mark::OnDone, &after);
    try {
        stream.waitForCompletion();
        ADD_FAILURE() << "waitForCompletion did not throw";
    } catch (const cv::Exception& e) {
        EXPECT_NE(e.code, 0);
        EXPECT_NE(std::string(e.what()).find("device fault"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(AllEqual(first, 5));
    // Work behind the failure is skipped: the target keeps what it held (or the test-mode poison).
    EXPECT_TRUE(AllEqual(skipped, Deferred() ? kPoisonByte : 0x11));

    // The failure was reported once; the stream works again.
    EXPECT_NO_THROW(stream.waitForCompletion());
    cv::Mat again;
    image.upload(Constant(7), stream);
    image.download(again, stream);
    stream.enqueueHostCallback(Mark::OnDone, &recovered);
    stream.waitForCompletion();
    EXPECT_TRUE(AllEqual(again, 7));

    ASSERT_EQ(journal.entries.size(), 3u);
    EXPECT_EQ(journal.entries[0].status, 0);
    EXPECT_NE(journal.entries[1].status, 0);
    EXPECT_EQ(journal.entries[2].status, 0);
}

TEST_P(Streams, OtsuThresholdRethrowsAnEarlierFailure)
{
    Stream stream;
    GpuMat image, binary;
    InjectFailure(stream, "device fault");
    image.upload(Constant(5), stream);
    // The call itself throws, without a wait by the caller. The wait that follows shows that the
    // failure counts as reported by then and is not raised a second time.
    EXPECT_THROW(threshold(image, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU, stream), cv::Exception);
    EXPECT_NO_THROW(stream.waitForCompletion());
}

TEST_P(Streams, WaitForCompletionWaitsForCallbacks)
{
    struct Slow {
        std::atomic<bool> done{false};
        static void OnDone(int, void* user_data)
        {
            // The flag is set only after the sleep, so a wait that returned as soon as the
            // callback had started would find it still false.
            std::this_thread::sleep_for(50ms);
            static_cast<Slow*>(user_data)->done = true;
        }
    } slow;
    Stream stream;
    stream.enqueueHostCallback(Slow::OnDone, &slow);
    stream.waitForCompletion();
    EXPECT_TRUE(slow.done);
}

TEST_P(Streams, WaitFromACallbackThrowsInsteadOfHanging)
{
    struct Nested {
        Stream stream;
        bool threw = false;
        static void OnDone(int, void* user_data)
        {
            auto* self = static_cast<Nested*>(user_data);
            try {
                // This would wait for the very callback it is called from, which could never end.
                // The exception is caught here so that it does not leave the callback.
                self->stream.waitForCompletion();
            } catch (const cv::Exception&) {
                self->threw = true;
            }
        }
    } nested;
    nested.stream.enqueueHostCallback(Nested::OnDone, &nested);
    // The same call is allowed from the test's thread. It returns after the callback has ended,
    // which is why threw can be a plain bool.
    nested.stream.waitForCompletion();
    EXPECT_TRUE(nested.threw);
}

TEST_P(Streams, HostCodeRunsAheadOnlyInTestMode)
{
    // A callback that holds the driver thread keeps everything behind it on its stream waiting.
    struct Gate {
        std::promise<void> open;
        // Initialised from open, so it must stay declared after it: members are initialised in
        // order of declaration.
        std::shared_future<void> opened = open.get_future().share();
        static void OnDone(int, void* user_data) { static_cast<Gate*>(user_data)->opened.wait(); }
    } gate;
    Stream stream;
    GpuMat image;
    cv::Mat host;
    stream.enqueueHostCallback(Gate::OnDone, &gate);
    image.upload(Constant(77), stream);
    image.download(host, stream);
    if (Deferred()) {
        EXPECT_TRUE(AllEqual(host, kPoisonByte));
    } else {
        EXPECT_TRUE(AllEqual(host, 77));
    }
    // Must come before the wait, which also waits for callbacks and would never return with the
    // gate closed.
    gate.open.set_value();
    stream.waitForCompletion();
    EXPECT_TRUE(AllEqual(host, 77));
}

TEST_P(Streams, NullStreamIsSynchronous)
{
    GpuMat image;
    cv::Mat host;
    image.upload(Constant(21), Stream::Null());
    // No wait follows; the check on the next line relies on the download being complete when the
    // call returns.
    image.download(host, Stream::Null());
    EXPECT_TRUE(AllEqual(host, 21));
}

TEST_P(Streams, DroppedStreamFinishesItsWork)
{
    // Declared outside the inner scope, as is host, because the callback and the download may
    // still need them after the stream object is gone.
    struct Done {
        std::promise<int> status;
        static void OnDone(int status, void* user_data) { static_cast<Done*>(user_data)->status.set_value(status); }
    } done;
    std::future<int> status = done.status.get_future();
    cv::Mat host;
    {
        Stream stream;
        GpuMat image;
        image.upload(Constant(33), stream);
        image.download(host, stream);
        stream.enqueueHostCallback(Done::OnDone, &done);
    }
    // The time limit turns a lost callback into a failed test instead of a hang, and the assertion
    // keeps get() from blocking. Once the status is there, the download queued ahead of the
    // callback has finished, so host may be read.
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    EXPECT_TRUE(AllEqual(host, 33));
}

TEST_P(Streams, ManyStreamsOnManyThreads)
{
    constexpr int kThreads = 4;
    constexpr int kFrames = 30;
    std::atomic<int> callbacks{0};
    std::atomic<int> mismatches{0};
    // Captures nothing and gets the counter through user_data. A callback with a failure status is
    // not counted, so it shows up as a total below 4 * 30 = 120.
    auto count = [](int status, void* user_data) {
        if (status == 0) {
            ++*static_cast<std::atomic<int>*>(user_data);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A seed per thread makes the frames repeatable yet different between threads, so data
            // mixed up between streams shows as a mismatch.
            cv::RNG rng(100 + t);
            Stream stream;
            GpuMat full, half, diff;
            for (int f = 0; f < kFrames; ++f) {
                cv::Mat frame(48, 64, CV_8UC1);
                rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
                cv::Mat got;
                full.upload(frame, stream);
                // The reduced image is never read back; the comparison below covers only the flip
                // and the difference.
                pyrDown(full, half, stream);
                flip(full, diff, -1, stream);
                // Runs in place, with diff as both second source and destination, so it depends on
                // the flip before it being complete.
                absdiff(full, diff, diff, stream);
                diff.download(got, stream);
                stream.enqueueHostCallback(count, &callbacks);
                // Needed before the comparison reads got, and before frame goes out of scope at
                // the end of the pass.
                stream.waitForCompletion();
                cv::Mat flipped, expected;
                cv::flip(frame, flipped, -1);
                cv::absdiff(frame, flipped, expected);
                if (cv::norm(got, expected, cv::NORM_INF) != 0) {
                    // Counted rather than checked on the worker thread; the total is tested after
                    // all threads are joined.
                    ++mismatches;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(callbacks, kThreads * kFrames);
    EXPECT_EQ(mismatches, 0);
}

KZ_GPU_BOTH_MODES(Streams);

} // namespace
} // namespace kz::gpu
