#include "h5_test_util.h"
#include "synthetic_frame.h"

#include "kz/camera_recorder.h"
#include "kz/camera_sink.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"
#include "kz/res.h"
#include "kz/task_group.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace kz {

void PrintTo(CameraRecorder::State state, std::ostream* out)
{
    static const char* const names[] = {"idle", "priming", "recording", "writing"};
    const auto value = static_cast<int>(state);
    *out << (value >= 0 && value < 4 ? names[value] : "?");
}

namespace {

using namespace std::chrono_literals;
using State = CameraRecorder::State;
using testing::CheckRecording;
using testing::Eventually;
using testing::Rows;
using testing::TestDir;

constexpr int kPoolThreads = 3;

struct Publication {
    State state;
    uint64_t count;
    bool operator==(const Publication&) const = default;
};

void PrintTo(const Publication& p, std::ostream* out)
{
    PrintTo(p.state, out);
    *out << "(" << p.count << ")";
}

// The publications of a recording without images (every count 0): priming, `recordings` times recording,
// idle.
std::vector<Publication> WithoutImages(std::size_t recordings)
{
    std::vector<Publication> expected{{State::priming, 0}};
    expected.insert(expected.end(), recordings, Publication{State::recording, 0});
    expected.push_back({State::idle, 0});
    return expected;
}

// Holds every worker thread until released, so that no image task runs meanwhile. A frame queue
// wakes its waiting consumer through the worker pool too: push only while the recorder does not wait.
class PoolBlock {
public:
    PoolBlock() : shared_(std::make_shared<Shared>())
    {
        for (int k = 0; k < kPoolThreads; ++k) {
            asio::post(EventLoop::GetPoolExecutor(), [shared = shared_] {
                std::unique_lock lock(shared->mutex);
                ++shared->running;
                shared->changed.notify_all();
                shared->changed.wait_for(lock, 120s, [&] { return shared->released; });
            });
        }
        std::unique_lock lock(shared_->mutex);
        EXPECT_TRUE(shared_->changed.wait_for(lock, 60s, [&] { return shared_->running == kPoolThreads; }));
    }
    ~PoolBlock() { Release(); }
    PoolBlock(const PoolBlock&) = delete;
    PoolBlock& operator=(const PoolBlock&) = delete;

    void Release()
    {
        std::lock_guard lock(shared_->mutex);
        shared_->released = true;
        shared_->changed.notify_all();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0;
        bool released = false;
    };
    std::shared_ptr<Shared> shared_;
};

// Returns once every handler queued on the worker pool before the call, and what those queue in turn
// (a few hops deep), has run.
void DrainPool()
{
    for (int round = 0; round < 3; ++round) {
        PoolBlock block;
    }
}

struct PoolSize {
    PoolSize() { Res::Set(kPoolThreads, "/system/num_threads"); }
};

class CameraRecorderTest : public ::testing::Test {
protected:
    CameraRecorderTest()
    {
        token_ = recorder_->Subscribe([this](const CameraRecorder& recorder) {
            const auto status = recorder.GetStatus();
            published_.push_back({status.state, status.count});
            if (status.state == State::priming && on_priming_) {
                on_priming_();
            } else if (status.state == State::recording && (++recordings_, on_recording_)) {
                on_recording_(recordings_);
            } else if (status.state == State::writing && on_writing_) {
                on_writing_();
            }
        });
    }
    ~CameraRecorderTest() override { group_.Stop(); }

    // Starts a recording into a new file; the hooks run inside the publications.
    void Start(uint64_t max_empty)
    {
        path_ = TestDir() / "recording.h5";
        file_ = H5File::Open(path_);
        published_.clear();
        recordings_ = 0;
        done_ = false;
        error_ = nullptr;
        handle_ = group_.Start(recorder_->AsyncRecord(file_, max_empty), [this](std::exception_ptr error, auto) {
            error_ = error;
            done_ = true;
        });
    }

    // Waits for the end of the recording and closes the file.
    void Finish()
    {
        ASSERT_TRUE(Eventually([this] { return done_; }, 60s));
        file_.reset();
    }

    // Frames with ids 0, 1, ... and the fill flags of the letters: e empty, f filled, u unknown; n is
    // the empty pointer that ends a stream.
    void Feed(const std::string& flags, uint64_t first_id = 0)
    {
        for (std::size_t k = 0; k < flags.size(); ++k) {
            if (flags[k] == 'n') {
                sink_->Push(nullptr);
                continue;
            }
            auto frame = testing::MakeFrame(first_id + k);
            frame->flag = flags[k] == 'e' ? FrameFlag::empty : flags[k] == 'u' ? FrameFlag::unknown : FrameFlag::filled;
            sink_->Push(frame);
        }
    }

    std::vector<uint64_t> RecordedIds() { return Rows<uint64_t>(H5File::Open(path_), "/frame/id"); }

    PoolSize pool_size_;
    testing::EventLoopScope loop_;
    TaskGroup group_;
    std::shared_ptr<CameraSink> sink_ = std::make_shared<CameraSink>(nullptr);
    std::shared_ptr<CameraRecorder> recorder_ = std::make_shared<CameraRecorder>(sink_);
    CameraRecorder::Token token_;
    std::function<void()> on_priming_;
    std::function<void(int)> on_recording_;
    std::function<void()> on_writing_;

    std::filesystem::path path_;
    std::shared_ptr<H5File> file_;
    TaskGroup::Handle handle_;
    std::vector<Publication> published_;
    int recordings_ = 0;
    bool done_ = false;
    std::exception_ptr error_;
};

// Priming, the empty-run rule and manual mode, one recorder for every case in turn: manual mode is
// cleared by the end of the recording that used it.
TEST_F(CameraRecorderTest, FlagSequencesDecideWhichFramesAreRecordedAndWhenTheRecordingEnds)
{
    struct Case {
        const char* name;
        bool manual;
        uint64_t max_empty;
        std::string flags;
        std::vector<uint64_t> recorded;
    };
    const Case cases[] = {
        {"max_empty 0: priming skips empties, the first empty after it ends", false, 0, "eeffeff", {2, 3}},
        {"max_empty 4: four empties recorded, the fifth ends", false, 4, "feeeeeff", {0, 1, 2, 3, 4}},
        {"an interrupted empty run starts again from 0", false, 4, "feeeefeeeen", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"unknown ends priming and the empty run", false, 1, "eueuee", {1, 2, 3, 4}},
        {"manual: the empty first frame is recorded, empties never end", true, 0, "eefeen", {0, 1, 2, 3, 4}},
        {"after a manual recording priming is back", false, 0, "efe", {1}},
        {"the first item is the end of the stream", false, 4, "n", {}},
        {"the stream ends during priming", false, 4, "een", {}},
        {"manual: the stream ends at once", true, 4, "n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.manual) {
            recorder_->SetManual();
        }
        on_priming_ = [&] { Feed(c.flags); };
        Start(c.max_empty);
        Finish();
        EXPECT_FALSE(error_) << testing::TextOf(error_);
        EXPECT_EQ(published_, WithoutImages(c.recorded.size()));
        EXPECT_EQ(RecordedIds(), c.recorded);
        // The image description is given with the first frame past priming: with a frame, never without.
        const auto check = CheckRecording(path_);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(check.out.rfind(fmt::format("ok: {} frames, 0 images", c.recorded.size()), 0), 0u) << check.out;
    }
}

// Frames arrive while the image tasks cannot run, so the unappended count only grows.
TEST_F(CameraRecorderTest, AtTheQueueLimitWholeFramesAreDroppedCountedAndLogged)
{
    struct Case {
        uint64_t limit;
        bool save_images;
        std::vector<uint64_t> recorded;
        const char* dropped_line; // nullptr: no drop
    };
    const Case cases[] = {
        {3, true, {0, 1, 2}, "CameraRecorder: dropped 2 frames"},
        {0, true, {0, 1, 2, 3, 4}, nullptr},
        {1, false, {0, 1, 2, 3, 4}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        testing::LogCapture log;
        Res::Set(c.limit, "/system/record_queue_limit");
        recorder_->save_images = c.save_images;
        std::unique_ptr<PoolBlock> block;
        on_priming_ = [&] {
            if (c.save_images) {
                block = std::make_unique<PoolBlock>();
            }
            Feed("fffffn");
        };
        on_writing_ = [&] { block.reset(); };
        Start(4);
        Finish();
        block.reset();
        EXPECT_FALSE(error_) << testing::TextOf(error_);

        // Every frame past priming is published, dropped or not; no image task ran meanwhile.
        ASSERT_GE(published_.size(), 7u);
        std::vector<Publication> feed = WithoutImages(5);
        feed.pop_back();
        EXPECT_EQ(std::vector<Publication>(published_.begin(), published_.begin() + 6), feed);
        for (std::size_t k = 6; k + 1 < published_.size(); ++k) {
            EXPECT_EQ(published_[k].state, State::writing);
        }
        EXPECT_EQ(published_.size() > 7, c.save_images);
        EXPECT_EQ(published_.back().state, State::idle);
        EXPECT_EQ(published_.back().count, published_[published_.size() - 2].count);

        EXPECT_EQ(RecordedIds(), c.recorded);
        EXPECT_EQ(log.CountContaining("CameraRecorder: dropped"), c.dropped_line ? 1 : 0);
        if (c.dropped_line) {
            EXPECT_EQ(log.Count(spdlog::level::warn, c.dropped_line), 1);
        }
        const auto check = CheckRecording(path_);
        EXPECT_EQ(check.status, 0) << check.out;
        const std::size_t images = c.save_images ? c.recorded.size() : 0;
        EXPECT_EQ(check.out.rfind(fmt::format("ok: {} frames, {} images (0 missing)", c.recorded.size(), images), 0),
                  0u)
            << check.out;
    }
}

// Small images wait in the image blob for a full chunk: they no longer count against the limit, do not
// hold the writing phase, and stay in the published count to the end.
TEST_F(CameraRecorderTest, ImagesHeldForAChunkNeitherCauseDropsNorHoldTheWritingPhase)
{
    constexpr int kFrames = 6;
    Res::Set(1, "/system/record_queue_limit");
    recorder_->save_images = true;
    Start(4);
    ASSERT_TRUE(Eventually([this] { return !published_.empty(); }));
    for (int k = 0; k < kFrames; ++k) {
        Feed("f", static_cast<uint64_t>(k));
        ASSERT_TRUE(Eventually([&] { return recordings_ == k + 1; }));
        DrainPool(); // this frame's image task has appended its image
    }
    Feed("n");
    Finish();
    EXPECT_FALSE(error_) << testing::TextOf(error_);

    ASSERT_EQ(published_.size(), kFrames + 2u);
    for (const auto& p : published_) {
        EXPECT_NE(p.state, State::writing);
    }
    // The count after the end is the last pending count: every image, held for a chunk until the release.
    EXPECT_EQ(published_.back(), (Publication{State::idle, kFrames}));
    EXPECT_EQ(RecordedIds().size(), static_cast<std::size_t>(kFrames));
    const auto check = CheckRecording(path_);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.rfind(fmt::format("ok: {} frames, {} images (0 missing)", kFrames, kFrames), 0), 0u)
        << check.out;
}

// A cancellation in any state ends the recording idle, with the cancellation as its error and a file
// that readers accept; the recorder can record again.
TEST_F(CameraRecorderTest, ACancelInEveryStateEndsIdleWithAReadableFile)
{
    struct Case {
        State cancel_in;
        bool save_images;
        const char* flags;
        std::size_t frames; // rows in the file
    };
    const Case cases[] = {
        {State::priming, false, "ee", 0},
        {State::recording, false, "ff", 2},
        {State::writing, true, "fffn", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.cancel_in));
        recorder_->save_images = c.save_images;
        if (c.cancel_in == State::recording) {
            recorder_->SetManual(); // cleared by the cancelled end, as by any other
        }
        std::unique_ptr<PoolBlock> block;
        on_priming_ = [&] {
            if (c.save_images) {
                block = std::make_unique<PoolBlock>();
            }
            Feed(c.flags);
        };
        on_recording_ = [&](int n) {
            if (c.cancel_in == State::recording && n == 2) {
                group_.Cancel(handle_);
            }
        };
        on_writing_ = [&] {
            if (block) {
                group_.Cancel(handle_);
                block.reset();
            }
        };
        Start(4);
        if (c.cancel_in == State::priming) {
            // Waiting for a frame that is not empty.
            ASSERT_TRUE(Eventually([this] { return !published_.empty(); }));
            testing::Idle();
            group_.Cancel(handle_);
        }
        Finish();
        block.reset();
        EXPECT_TRUE(IsCancellation(error_)) << testing::TextOf(error_);
        ASSERT_FALSE(published_.empty());
        EXPECT_EQ(published_.front().state, State::priming);
        EXPECT_EQ(published_.back().state, State::idle);
        for (std::size_t k = 1; k + 1 < published_.size(); ++k) {
            EXPECT_LE(static_cast<int>(published_[k].state), static_cast<int>(c.cancel_in));
            EXPECT_NE(published_[k].state, State::priming);
        }
        EXPECT_EQ(RecordedIds().size(), c.frames);
        const auto check = CheckRecording(path_);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(check.out.rfind(fmt::format("ok: {} frames, {} images", c.frames, c.save_images ? c.frames : 0), 0),
                  0u)
            << check.out;
    }

    // Manual mode is gone: priming skips the empty frame again.
    recorder_->save_images = false;
    on_recording_ = nullptr;
    on_writing_ = nullptr;
    on_priming_ = [&] { Feed("efn"); };
    Start(0);
    Finish();
    EXPECT_FALSE(error_) << testing::TextOf(error_);
    EXPECT_EQ(RecordedIds(), std::vector<uint64_t>{1});
}

// A write that failed on the HDF5 thread must not end the recording as if it were complete.
TEST_F(CameraRecorderTest, AFailedWriteEndsTheRecordingWithAnError)
{
    testing::LogCapture log;
    on_priming_ = [&] { Feed("ffn"); };
    on_recording_ = [&](int n) {
        if (n == 1) {
            file_->SetFailed("H5Appender: write of rows 0..0 to /frame/id failed");
        }
    };
    Start(4);
    Finish();
    EXPECT_EQ(testing::CodeOf(error_), std::make_error_code(std::errc::io_error));
    EXPECT_EQ(testing::TextOf(error_).find("h5"), 0u) << testing::TextOf(error_);
    EXPECT_EQ(published_, WithoutImages(2));
    EXPECT_EQ(log.CountContaining("CameraRecorder: the recording into "), 1);
    EXPECT_EQ(log.CountContaining("is incomplete: H5Appender: write of rows 0..0 to /frame/id failed"), 1);
}

// Errors before the recording starts leave nothing in the file, and idle is still published.
TEST_F(CameraRecorderTest, ErrorsBeforeTheStartCreateNothingAndPublishIdle)
{
    struct Case {
        const char* name;
        bool with_sink;
        const char* limit; // the configured "/system/record_queue_limit" as JSON
        const char* error_start;
    };
    const Case cases[] = {
        {"a queue limit that is not a number", true, R"("many")", "[json.exception.type_error.302] type must be number, but is "},
        {"no camera sink", false, "2", "invalid_argument [kz:100] CameraRecorder: no camera sink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Res::Set(nlohmann::json::parse(c.limit), "/system/record_queue_limit");
        if (!c.with_sink) {
            recorder_ = std::make_shared<CameraRecorder>(nullptr);
            token_ = recorder_->Subscribe([this](const CameraRecorder& r) {
                published_.push_back({r.GetStatus().state, r.GetStatus().count});
            });
        }
        Start(4);
        Finish();
        EXPECT_EQ(testing::TextOf(error_).rfind(c.error_start, 0), 0u) << testing::TextOf(error_);
        EXPECT_EQ(published_, (std::vector<Publication>{{State::idle, 0}}));
        const auto groups = testing::RunPython("import h5py, sys\nprint(sorted(h5py.File(sys.argv[1], 'r').keys()))\n",
                                               path_);
        EXPECT_EQ(groups.out, "[]\n");
    }
}

// A subscriber that fails also on the final publication, while the first failure unwinds.
TEST_F(CameraRecorderTest, ASubscriberThatThrowsEndsTheRecordingWithItsErrorAndTheEndIsLogged)
{
    testing::LogCapture log;
    auto failing = recorder_->Subscribe([](const CameraRecorder&) { throw std::runtime_error("status view gone"); });
    Start(4);
    Finish();
    EXPECT_EQ(testing::TextOf(error_), "status view gone");
    EXPECT_EQ(recorder_->GetStatus().state, State::idle);
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "CameraRecorder: a subscriber failed on the end of the recording: status view gone"),
              1);
    const auto check = CheckRecording(path_);
    EXPECT_EQ(check.status, 0) << check.out;
}

} // namespace
} // namespace kz
