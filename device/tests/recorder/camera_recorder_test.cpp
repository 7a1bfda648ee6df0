#include "h5_test_util.h"
#include "synthetic_frame.h"

#include "kz/camera_recorder.h"
#include "kz/camera_sink.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/frame_appender.h"
#include "kz/frame_group_appender.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"
#include "kz/res.h"
#include "kz/task_group.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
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

// The states alone, where the counts depend on the pace of the image tasks.
std::vector<State> StatesOf(const std::vector<Publication>& published)
{
    std::vector<State> states;
    for (const auto& p : published) {
        states.push_back(p.state);
    }
    return states;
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

// The configuration the tests change, put back when the test ends.
class ConfigRestore {
public:
    ConfigRestore()
    {
        for (const char* key : kKeys) {
            saved_.push_back(Res::Get(key));
        }
    }
    ~ConfigRestore()
    {
        for (std::size_t k = 0; k < saved_.size(); ++k) {
            Res::Set(saved_[k], kKeys[k]);
        }
    }
    ConfigRestore(const ConfigRestore&) = delete;
    ConfigRestore& operator=(const ConfigRestore&) = delete;

private:
    static constexpr const char* kKeys[] = {"/system/num_threads", "/system/record_queue_limit", kRecordChunkSizeKey,
                                            kRecordFlushSecondsKey};
    std::vector<nlohmann::json> saved_;
};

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
    void Start(uint64_t max_empty, const std::filesystem::path& path = TestDir() / "recording.h5")
    {
        path_ = path;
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
    void Feed(const std::string& flags, uint64_t first_id = 0, const testing::FrameShape& shape = {})
    {
        for (std::size_t k = 0; k < flags.size(); ++k) {
            if (flags[k] == 'n') {
                sink_->Push(nullptr);
                continue;
            }
            auto frame = testing::MakeFrame(first_id + k, shape);
            frame->flag = flags[k] == 'e' ? FrameFlag::empty : flags[k] == 'u' ? FrameFlag::unknown : FrameFlag::filled;
            sink_->Push(frame);
        }
    }

    std::vector<uint64_t> RecordedIds() { return Rows<uint64_t>(H5File::Open(path_), "/frame/id"); }

    ConfigRestore config_;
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

// A write that failed on the HDF5 thread ends the recording at once, in every state and in manual mode
// too, with the h5 error: no frame is taken after the failure, nothing but idle is published after it,
// and the failure wins over a cancellation that comes after it.
TEST_F(CameraRecorderTest, AFailedWriteEndsTheRecordingAtOnceWithTheH5Error)
{
    struct Case {
        const char* name;
        bool manual;
        bool save_images;
        const char* flags;
        State fail_in;       // the publication whose hook marks the file failed
        int fail_at;         // of recording: the publication's number
        bool cancel;         // the hook also cancels the recording
        std::vector<State> published;
    };
    const std::vector<State> one_frame{State::priming, State::recording, State::idle};
    const Case cases[] = {
        {"automatic: failed after the first frame", false, false, "fffn", State::recording, 1, false, one_frame},
        {"manual: failed after the first frame", true, false, "fffn", State::recording, 1, false, one_frame},
        {"manual: failed, then cancelled", true, false, "ff", State::recording, 2, true,
         {State::priming, State::recording, State::recording, State::idle}},
        {"automatic: failed during priming", false, false, "eefn", State::priming, 0, false,
         {State::priming, State::idle}},
        {"failed in the writing phase", false, true, "ffffffn", State::writing, 0, false,
         {State::priming, State::recording, State::recording, State::recording, State::recording, State::recording,
          State::recording, State::writing, State::idle}},
    };
    // Images large enough to keep the writing phase going for a while once the image tasks may run.
    const testing::FrameShape large{2000, 3000, 2, 1};
    const std::string failure = "H5Appender: write of rows 0..0 to /frame/id failed";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        recorder_->save_images = c.save_images;
        if (c.manual) {
            recorder_->SetManual();
        }
        // The image tasks are held until the writing phase has begun; then they still take a while.
        std::unique_ptr<PoolBlock> block;
        auto fail = [&] {
            file_->SetFailed(failure);
            if (c.cancel) {
                group_.Cancel(handle_);
            }
        };
        on_priming_ = [&] {
            if (c.save_images) {
                block = std::make_unique<PoolBlock>();
            }
            if (c.fail_in == State::priming) {
                fail();
            }
            Feed(c.flags, 0, c.save_images ? large : testing::FrameShape{});
        };
        on_recording_ = [&](int n) {
            if (c.fail_in == State::recording && n == c.fail_at) {
                fail();
            }
        };
        on_writing_ = [&] {
            if (c.fail_in == State::writing && !file_->HasFailed()) {
                fail();
                block->Release();
            }
        };
        Start(4);
        Finish();
        block.reset();

        EXPECT_EQ(testing::CodeOf(error_), std::make_error_code(std::errc::io_error)) << testing::TextOf(error_);
        EXPECT_EQ(testing::TextOf(error_).find("h5"), 0u) << testing::TextOf(error_);
        EXPECT_EQ(StatesOf(published_), c.published);
        EXPECT_EQ(log.Count(spdlog::level::err, fmt::format("CameraRecorder: the recording into {} is incomplete: {}",
                                                            path_.string(), failure)),
                  1);
        // The cancellation it replaced is not lost without a word.
        EXPECT_EQ(log.CountContaining("was stopped by: "), c.cancel ? 1 : 0);
    }
}

// Set in the child process that records into the small disk (see below).
constexpr const char* kSmallDiskChild = "KZ_RECORDER_SMALL_DISK_CHILD";

// A small file system of its own that fills up, mounted for the object's lifetime (root only).
class SmallDisk {
public:
    SmallDisk(std::filesystem::path dir, const char* size) : dir_(std::move(dir))
    {
        std::filesystem::create_directories(dir_);
        if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, fmt::format("size={}", size).c_str()) != 0) {
            why_not_ = fmt::format("cannot mount a tmpfs at {}: {}", dir_.string(), std::strerror(errno));
        }
    }
    ~SmallDisk()
    {
        if (why_not_.empty() && umount2(dir_.c_str(), MNT_DETACH) != 0) {
            ADD_FAILURE() << "cannot unmount " << dir_ << ": " << std::strerror(errno);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when mounted.
    const std::string& WhyNot() const { return why_not_; }
    const std::filesystem::path& Dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string why_not_;
};

// Runs the current test again in a child process with a mount namespace of its own, so that its small
// disk never outlives it whatever happens, and without the leak checker: HDF5 1.10 loses its hold on a
// chunk whose write failed and on a dataset or file whose close failed. Fails the test when the child
// fails; skips it when no namespace can be made or the child skipped.
void RunInOwnMountNamespace()
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a mount namespace and a tmpfs need root";
    }
    const auto probe = testing::RunCommand("unshare -m true 2>&1");
    if (probe.status != 0) {
        GTEST_SKIP() << "cannot make a mount namespace: " << probe.out;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto run = testing::RunCommand(fmt::format(
        "{}=1 ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" unshare -m '{}' --gtest_filter='{}.{}' 2>&1", kSmallDiskChild,
        std::filesystem::read_symlink("/proc/self/exe").string(), test->test_suite_name(), test->name()));
    // The child's verdict, without its log lines.
    std::string said;
    for (std::size_t at = 0, end; at < run.out.size(); at = end + 1) {
        end = std::min(run.out.find('\n', at), run.out.size());
        const std::string line = run.out.substr(at, end - at);
        if (line.rfind("[20", 0) != 0 && line.rfind(", filename = ", 0) != 0) {
            said += line + "\n";
        }
    }
    if (run.status == 0 && said.find("[  SKIPPED ]") != std::string::npos) {
        GTEST_SKIP() << said;
    }
    EXPECT_EQ(run.status, 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test."), std::string::npos) << said;
}

// Fills the rest of a file system with a file of its own.
void FillUp(const std::filesystem::path& dir)
{
    std::FILE* filler = std::fopen((dir / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr) << std::strerror(errno);
    const std::vector<char> block(64 << 10, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
}

// A manual recording (it ends only when cancelled) into a disk that fills up, every frame flushed as soon
// as it is whole: with images the disk fills while frames come, and the recording ends at the next frame;
// without images the disk is filled up behind the recording, and only the last flush, at the release after
// the cancellation, fails. Either way the error is the h5 one, nothing but idle is published after the
// failure, and the file opens, passes the checker and holds the frames of its last flush, each whole, with
// no zero-filled row.
TEST_F(CameraRecorderTest, ADiskThatFillsUpEndsAManualRecordingWithTheH5Error)
{
    struct Case {
        const char* name;
        bool save_images;
        int frames; // fed one at a time, each once the previous one is written, unless the recording ended
        double flush_seconds;
        bool fails_while_recording;
    };
    const Case cases[] = {
        {"images fill the disk while frames come", true, 200, 0.0, true},
        {"the last flush fails at the release after the cancel", false, 3, 0.0, false},
    };
    if (!std::getenv(kSmallDiskChild)) {
        RunInOwnMountNamespace();
        return;
    }
    // Large images that compress poorly fill the disk within a few dozen frames, once the first chunks of
    // every column (about 10 MiB, and a flush must find room for as much again) are in.
    const testing::FrameShape large{400, 600, 2, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmallDisk disk(TestDir() / (c.save_images ? "full_with_images" : "full_without_images"), "32m");
        if (!disk.WhyNot().empty()) {
            GTEST_SKIP() << disk.WhyNot();
        }
        testing::LogCapture log;
        // The HDF5 errors are logged behind the failing calls: all of them before the capture goes.
        const struct DrainAtEnd {
            ~DrainAtEnd() { testing::DrainH5(); }
        } drain;
        Res::Set(65536, kRecordChunkSizeKey);
        Res::Set(c.flush_seconds, kRecordFlushSecondsKey);
        recorder_->SetManual();
        recorder_->save_images = c.save_images;
        std::vector<bool> failed_when_published; // at each recording publication
        on_recording_ = [&](int) { failed_when_published.push_back(file_->HasFailed()); };
        Start(4, disk.Dir() / "recording.h5");
        ASSERT_TRUE(Eventually([this] { return !published_.empty(); }));

        int failed_after = -1; // the frame after whose writes the file was found failed
        for (int k = 0; k < c.frames && !done_; ++k) {
            Feed("f", static_cast<uint64_t>(k), large);
            ASSERT_TRUE(Eventually([&] { return done_ || recordings_ > k; }, 60s));
            DrainPool(); // its image is compressed and handed to the file
            testing::DrainH5();
            if (file_->HasFailed()) {
                failed_after = k;
                break;
            }
        }
        if (failed_after >= 0) {
            // Ends the recording at once.
            Feed("f", static_cast<uint64_t>(failed_after + 1), large);
            Eventually([this] { return done_; }, 10s);
        }
        if (!c.fails_while_recording) {
            FillUp(disk.Dir());
        }
        if (!done_) {
            group_.Cancel(handle_); // how the panel ends a manual recording
        }
        Finish();

        EXPECT_EQ(failed_after >= 0, c.fails_while_recording) << failed_after;
        EXPECT_EQ(testing::CodeOf(error_), std::make_error_code(std::errc::io_error)) << testing::TextOf(error_);
        EXPECT_EQ(log.CountContaining(fmt::format("CameraRecorder: the recording into {} is incomplete: ",
                                                  path_.string())),
                  1);
        // The frame that comes after the failure is not taken, and nothing but idle follows.
        const std::size_t recorded = c.fails_while_recording ? failed_after + 1 : c.frames;
        std::vector<State> expected{State::priming};
        expected.insert(expected.end(), recorded, State::recording);
        expected.push_back(State::idle);
        EXPECT_EQ(StatesOf(published_), expected);
        // A write may fail between the check of a frame and its publication, never before an earlier one.
        if (!failed_when_published.empty()) {
            failed_when_published.pop_back();
        }
        EXPECT_EQ(std::count(failed_when_published.begin(), failed_when_published.end(), true), 0);

        // The file holds every frame flushed before the failure, each whole, and nothing after them.
        const auto check = CheckRecording(path_);
        ASSERT_EQ(check.status, 0) << check.out;
        unsigned long frames = 0, images = 0, missing = 0, patches = 0, particles = 0;
        ASSERT_EQ(std::sscanf(check.out.c_str(), "ok: %lu frames, %lu images (%lu missing), %lu patches, %lu particles",
                              &frames, &images, &missing, &patches, &particles),
                  5)
            << check.out;
        if (c.fails_while_recording) {
            EXPECT_GE(frames, 1u) << check.out;
            EXPECT_LE(frames, recorded) << check.out;
        } else {
            EXPECT_EQ(frames, recorded) << check.out;
        }
        EXPECT_EQ(images, c.save_images ? frames : 0) << check.out;
        EXPECT_EQ(missing, 0u) << check.out;
        EXPECT_EQ(patches, 2 * frames) << check.out;
        EXPECT_EQ(particles, 2 * frames) << check.out;
        const auto ids = testing::RunPython(R"(import h5py, numpy as np, sys
f = h5py.File(sys.argv[1], 'r')
ids = f['/frame/id'][()]
print(np.array_equal(ids, np.arange(len(ids))), np.array_equal(f['/patch/frame_id'][()], np.repeat(ids, 2)))
)",
                                            path_);
        EXPECT_EQ(ids.out, "True True\n");
    }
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
