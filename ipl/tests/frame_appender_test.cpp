#include "h5_test_util.h"
#include "synthetic_frame.h"

#include "kz/event_loop.h"
#include "kz/frame_appender.h"
#include "kz/h5_dataset.h"
#include "kz/image_codec.h"
#include "kz/res.h"
#include "kz/testing/test_env.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace kz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CheckRecording;
using testing::FrameShape;
using testing::MakeFrame;
using testing::Rows;
using testing::RunPython;
using testing::TestDir;

// Waits (generously) until the condition holds; false when it never did.
template <class F>
bool WaitFor(F&& condition, std::chrono::seconds limit = 60s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class FrameAppenderTest : public ::testing::Test {
protected:
    FrameAppenderTest()
    {
        // Enough workers for one image to wait on others.
        Res::Set(4, "/system/num_threads");
        EventLoop::Init();
    }
    ~FrameAppenderTest() override { EventLoop::Shutdown(); }

    void SetUp() override
    {
        path_ = TestDir() / "recording.h5";
        file_ = H5File::Open(path_);
    }

    std::unique_ptr<FrameAppender> MakeAppender(bool save_images = true)
    {
        auto appender = std::make_unique<FrameAppender>(file_);
        appender->SetSaveImages(save_images);
        return appender;
    }

    std::vector<std::shared_ptr<Frame>> MakeFrames(int n, const FrameShape& shape = {})
    {
        std::vector<std::shared_ptr<Frame>> frames;
        for (int k = 0; k < n; ++k) {
            frames.push_back(MakeFrame(static_cast<uint64_t>(k), shape));
        }
        return frames;
    }

    // Each stored image decodes to the image of the frame of its row; an empty row stands for none.
    void ExpectImages(const std::vector<std::shared_ptr<Frame>>& frames, const std::vector<bool>& stored)
    {
        const auto index = Rows<H5IndexEntry>(file_, "/frame/frame");
        const auto data = Rows<uint8_t>(file_, "/frame/__data__/frame");
        ASSERT_EQ(index.size(), stored.size());
        for (std::size_t k = 0; k < index.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(index[k].size > 0, stored[k]);
            if (!stored[k]) {
                continue;
            }
            ASSERT_LE(index[k].offset + index[k].size, data.size());
            const std::vector<uint8_t> bytes(data.begin() + static_cast<std::ptrdiff_t>(index[k].offset),
                                             data.begin() + static_cast<std::ptrdiff_t>(index[k].offset + index[k].size));
            cv::Mat image;
            DecompressImage(frames[k]->format, frames[k]->full_host.rows, frames[k]->full_host.cols, bytes, image);
            EXPECT_EQ(cv::norm(image, frames[k]->full_host, cv::NORM_INF), 0.0);
        }
    }

    // Destroys the appender while some image tasks are still compressing: their compressor waits for
    // release, which comes once the destruction has ended the tasks until `left` remain unappended.
    static void DestroyWhileCompressing(std::unique_ptr<FrameAppender> appender, std::atomic<bool>& release,
                                        uint64_t left)
    {
        FrameAppender* const raw = appender.get();
        std::thread releaser([&] {
            EXPECT_TRUE(WaitFor([&] { return raw->GetUnappendedImages() == left; }));
            release = true;
        });
        appender.reset();
        releaser.join();
    }

    // The stored images, then the checker's verdict on the closed file.
    void ExpectClosedFile(const std::vector<std::shared_ptr<Frame>>& frames, const std::vector<bool>& stored,
                          const std::string& summary)
    {
        ExpectImages(frames, stored);
        file_.reset();
        const auto check = CheckRecording(path_);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(check.out.rfind(summary, 0), 0u) << check.out;
    }

    fs::path path_;
    std::shared_ptr<H5File> file_;
};

TEST_F(FrameAppenderTest, ImagesReachTheBlobInFrameOrderAlthoughALaterOneIsCompressedFirst)
{
    const auto frames = MakeFrames(3);
    std::mutex mutex;
    std::vector<uint64_t> compressed;
    std::atomic<bool> last_done{false};
    {
        auto appender = MakeAppender();
        appender->SetCompressor([&](ImageFormat format, const cv::Mat& image, std::vector<uint8_t>& scratch,
                                    std::vector<uint8_t>& out) {
            const bool last = image.data == frames[2]->full_host.data;
            if (!last) {
                EXPECT_TRUE(WaitFor([&] { return last_done.load(); }));
            }
            CompressImage(format, image, scratch, out);
            std::lock_guard lock(mutex);
            compressed.push_back(last ? 2 : image.data == frames[1]->full_host.data ? 1 : 0);
            last_done = last_done || last;
        });
        appender->SetImageInfo(ImageFormat::gray, frames[0]->full_host.rows, frames[0]->full_host.cols, 0.5);
        for (const auto& frame : frames) {
            appender->Append(frame);
        }
        EXPECT_EQ(frames[0]->patches[1]->id, 1u);
        EXPECT_EQ(frames[2]->particles[1]->id, 5u);
        ASSERT_TRUE(WaitFor([&] { return appender->GetUnappendedImages() == 0; }));
    }
    ASSERT_EQ(compressed.size(), 3u);
    EXPECT_EQ(compressed[0], 2u);
    ExpectImages(frames, {true, true, true});
    const auto check = CheckRecording(path_);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "ok: 3 frames, 3 images (0 missing), 6 patches, 6 particles\n");
}

TEST_F(FrameAppenderTest, AFrameWhoseImageFailsKeepsAnEmptyImageEntryInItsPlace)
{
    const auto frames = MakeFrames(5);
    testing::AssertCapture asserts;
    testing::LogCapture log;
    {
        auto appender = MakeAppender();
        appender->SetCompressor([&](ImageFormat format, const cv::Mat& image, std::vector<uint8_t>& scratch,
                                    std::vector<uint8_t>& out) {
            if (image.data == frames[2]->full_host.data) {
                throw std::runtime_error("no memory for the image");
            }
            CompressImage(format, image, scratch, out);
        });
        appender->SetImageInfo(ImageFormat::gray, frames[0]->full_host.rows, frames[0]->full_host.cols, 0.5);
        for (const auto& frame : frames) {
            appender->Append(frame);
        }
        ASSERT_TRUE(WaitFor([&] { return appender->GetUnappendedImages() == 0; }));
    }
    ExpectImages(frames, {true, true, false, true, true});
    EXPECT_EQ(log.Count(spdlog::level::err, "FrameAppender: frame 2 is recorded without its image"), 1);
    EXPECT_GE(log.CountContaining("no memory for the image"), 1);
    const auto check = CheckRecording(path_);
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out.rfind("ok: 5 frames, 5 images (1 missing)", 0), 0u) << check.out;
}

TEST_F(FrameAppenderTest, DestroyingWhileImagesWaitForTheirTurnAppendsNoneOfThemAndKeepsEveryRow)
{
    const auto frames = MakeFrames(4);
    std::atomic<bool> release{false};
    std::unique_ptr<FrameAppender> appender = MakeAppender();
    appender->SetCompressor([&](ImageFormat format, const cv::Mat& image, std::vector<uint8_t>& scratch,
                                std::vector<uint8_t>& out) {
        if (image.data == frames[1]->full_host.data) {
            EXPECT_TRUE(WaitFor([&] { return release.load(); }));
        }
        CompressImage(format, image, scratch, out);
    });
    appender->SetImageInfo(ImageFormat::gray, frames[0]->full_host.rows, frames[0]->full_host.cols, 0.5);
    for (const auto& frame : frames) {
        appender->Append(frame);
    }
    // Frame 0 is appended; 2 and 3 wait behind frame 1, which is still being compressed.
    ASSERT_TRUE(WaitFor([&] { return appender->GetUnappendedImages() == 3; }));
    // Frame 1 finishes once the destruction has ended the two waiting tasks.
    DestroyWhileCompressing(std::move(appender), release, 1);

    EXPECT_EQ(Rows<uint64_t>(file_, "/frame/id"), (std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(Rows<uint64_t>(file_, "/patch/id").size(), 8u);
    // Frame 1's turn came after the stop had begun: like 2 and 3 it keeps its place as an empty entry.
    ExpectClosedFile(frames, {true, false, false, false}, "ok: 4 frames, 4 images (3 missing)");
}

// Frame 1 is compressed and waits for frame 0's turn; 0 and 2 are still being compressed when the
// destruction cancels 1. Its ticket is skipped, so frame 2's turn follows frame 0's: neither may then
// append, or frame 2's image would stand in frame 1's row.
TEST_F(FrameAppenderTest, AfterTheStopNoImageTakesTheRowOfAnEarlierLostOne)
{
    const auto frames = MakeFrames(3);
    std::atomic<bool> release{false};
    std::atomic<int> compressed{0};
    std::unique_ptr<FrameAppender> appender = MakeAppender();
    appender->SetCompressor([&](ImageFormat format, const cv::Mat& image, std::vector<uint8_t>& scratch,
                                std::vector<uint8_t>& out) {
        if (image.data != frames[1]->full_host.data) {
            EXPECT_TRUE(WaitFor([&] { return release.load(); }));
        }
        CompressImage(format, image, scratch, out);
        ++compressed;
    });
    appender->SetImageInfo(ImageFormat::gray, frames[0]->full_host.rows, frames[0]->full_host.cols, 0.5);
    for (const auto& frame : frames) {
        appender->Append(frame);
    }
    ASSERT_TRUE(WaitFor([&] { return compressed.load() == 1; }));
    DestroyWhileCompressing(std::move(appender), release, 2);

    EXPECT_EQ(Rows<uint64_t>(file_, "/frame/id"), (std::vector<uint64_t>{0, 1, 2}));
    ExpectClosedFile(frames, {false, false, false}, "ok: 3 frames, 3 images (3 missing)");
}

TEST_F(FrameAppenderTest, SmallImagesLeaveTheUnappendedCountAtZeroButStayPendingUntilTheEnd)
{
    const auto frames = MakeFrames(10);
    {
        auto appender = MakeAppender();
        appender->SetImageInfo(ImageFormat::gray, frames[0]->full_host.rows, frames[0]->full_host.cols, 0.5);
        for (const auto& frame : frames) {
            appender->Append(frame);
        }
        ASSERT_TRUE(WaitFor([&] { return appender->GetUnappendedImages() == 0; }));
        // Far less than one data chunk: every stored image waits in the blob's accumulator.
        testing::DrainH5();
        EXPECT_EQ(appender->GetPendingImages(), frames.size());
        EXPECT_TRUE(Rows<uint8_t>(file_, "/frame/__data__/frame").empty());
    }
    ExpectImages(frames, std::vector<bool>(frames.size(), true));
}

TEST_F(FrameAppenderTest, WithoutImagesEveryFrameStillGetsItsRows)
{
    struct Case {
        int frames;
        ImageFormat format;
        const char* stored_format; // the "format" attribute as a reader finds it
    };
    for (const Case c : {Case{0, ImageFormat::gray, nullptr}, Case{3, ImageFormat::bayerGR, "bayerGR"},
                         Case{2, static_cast<ImageFormat>(6), ""}}) {
        SCOPED_TRACE(c.frames);
        SetUp();
        const auto frames = MakeFrames(c.frames, FrameShape{.patches = 1, .particles_per_patch = 0});
        {
            auto appender = MakeAppender(false);
            if (c.frames > 0) {
                appender->SetImageInfo(c.format, 64, 96, 0.5);
            }
            for (const auto& frame : frames) {
                appender->Append(frame);
            }
            EXPECT_EQ(appender->GetUnappendedImages(), 0u);
            EXPECT_EQ(appender->GetPendingImages(), 0u);
        }
        EXPECT_EQ(Rows<uint64_t>(file_, "/frame/id").size(), frames.size());
        EXPECT_EQ(Rows<uint64_t>(file_, "/patch/id").size(), frames.size());
        EXPECT_TRUE(Rows<uint64_t>(file_, "/particle/id").empty());
        EXPECT_TRUE(Rows<H5IndexEntry>(file_, "/frame/frame").empty());
        file_.reset();
        const auto check = CheckRecording(path_);
        EXPECT_EQ(check.status, 0) << check.out;
        if (c.stored_format) {
            const auto attr = RunPython(R"(import h5py, sys
a = h5py.h5a.open(h5py.File(sys.argv[1], 'r')['/frame/frame'].id, b'format')
print(a.get_type().get_size(), repr(bytes(h5py.File(sys.argv[1], 'r')['/frame/frame'].attrs['format'])))
)",
                                        path_);
            EXPECT_EQ(attr.out, fmt::format("16 b'{}'\n", c.stored_format));
        }
    }
}

// A child process recording with images (see recording_kill_child.cpp), killed at a chosen moment.
class KilledRecording {
public:
    KilledRecording(const fs::path& path, double fps, long stop_write)
    {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        const std::string rate = std::to_string(fps);
        const std::string write = std::to_string(stop_write);
        child_ = fork();
        if (child_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(KZ_RECORDING_KILL_CHILD, KZ_RECORDING_KILL_CHILD, path.c_str(), rate.c_str(),
                  stop_write > 0 ? write.c_str() : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~KilledRecording() { Kill(); }

    // Reads the child's lines until one starts with the prefix; false after the time limit or at its end.
    // Each "flushed <n>" line on the way is noted.
    bool WaitFor(const std::string& prefix, std::chrono::seconds limit = 60s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t end; (end = said_.find('\n')) != std::string::npos;) {
                const std::string line = said_.substr(0, end);
                said_.erase(0, end + 1);
                if (line.rfind("flushed ", 0) == 0) {
                    flushed_ = std::stoull(line.substr(8));
                    ++flushes_;
                }
                if (line.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) {
                return false;
            }
            said_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void Kill()
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            int status = 0;
            waitpid(child_, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status));
            close(out_);
            child_ = -1;
        }
    }
    uint64_t Flushed() const { return flushed_; }
    int Flushes() const { return flushes_; }

private:
    pid_t child_ = -1;
    int out_ = -1;
    std::string said_;
    uint64_t flushed_ = 0;
    int flushes_ = 0;
};

// A recording killed at any moment, also before its first flush of frames or in the middle of a flush,
// leaves a file that opens and holds at least every frame of the last flush, each with its two patches,
// two particles (with their contours) and its image, whole. A flush writes the datasets' lengths one by one,
// so a kill late in a flush (the last case) leaves the columns after those frames of unequal length; the
// checker reads the file as far as the last flush the child reported.
TEST(KilledRecording, KeepsEveryFrameUpToTheLastFlushWhole)
{
    struct Case {
        double fps;
        int flushes;           // kill after this many flushes of frames were reported (0: once the appender is made) ...
        std::chrono::milliseconds delay; // ... and this long afterwards
        long stop_write;       // or inside the second flush, before this write (0: not in a flush)
    };
    for (const Case c : {Case{30, 0, 0ms, 0}, Case{150, 0, 100ms, 0}, Case{30, 1, 0ms, 0}, Case{30, 2, 150ms, 0}, Case{30, 0, 0ms, 1}, Case{30, 0, 0ms, 3},
                         Case{30, 0, 0ms, 8}, Case{150, 1, 0ms, 0}, Case{150, 3, 150ms, 0}, Case{150, 0, 0ms, 1},
                         Case{150, 0, 0ms, 2}, Case{150, 0, 0ms, 5}, Case{150, 0, 0ms, 12}, Case{30, 0, 0ms, 60}}) {
        SCOPED_TRACE(fmt::format("{} frames/s, after {} flushes + {} ms, in-flush write {}", c.fps, c.flushes,
                                 c.delay.count(), c.stop_write));
        const fs::path path = TestDir() / "killed.h5";
        KilledRecording child(path, c.fps, c.stop_write);
        if (c.stop_write > 0) {
            ASSERT_TRUE(child.WaitFor("in flush"));
            // The first flush has ended before the second began; the recording thread reports it with
            // its next frame, which a loaded machine may delay past the second flush's start.
            if (child.Flushes() == 0) {
                ASSERT_TRUE(child.WaitFor("flushed "));
            }
            EXPECT_EQ(child.Flushes(), 1);
        } else {
            ASSERT_TRUE(child.WaitFor("ready"));
            for (int k = 0; k < c.flushes; ++k) {
                ASSERT_TRUE(child.WaitFor("flushed "));
            }
            std::this_thread::sleep_for(c.delay);
        }
        child.Kill();
        const uint64_t flushed = child.Flushed();
        EXPECT_EQ(flushed > 0, c.flushes > 0 || c.stop_write > 0);

        const auto check = CheckRecording(path, flushed);
        ASSERT_EQ(check.status, 0) << check.out;
        unsigned long frames = 0, images = 0, missing = 0, patches = 0, particles = 0;
        ASSERT_EQ(std::sscanf(check.out.c_str(), "ok: %lu frames, %lu images (%lu missing), %lu patches, %lu particles",
                              &frames, &images, &missing, &patches, &particles),
                  5)
            << check.out;
        EXPECT_EQ(images, frames) << check.out;
        EXPECT_EQ(missing, 0u) << check.out;
        EXPECT_EQ(patches, 2 * frames) << check.out;
        EXPECT_EQ(particles, 2 * frames) << check.out;
    }
}

// A full disk: a recording into a small tmpfs (mounted in a mount namespace of its own) ends with the
// failure reported by the file, and the file opens, passes the checker and holds no zero-filled row:
// every column ends at the last flush before the failure.
TEST(FullDisk, ARecordingEndsAtItsLastFlushWithTheFailureReported)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    if (testing::RunCommand("unshare -m true 2>/dev/null && echo yes").out != "yes\n") {
        GTEST_SKIP() << "no mount namespace (unshare -m) here";
    }
    const fs::path dir = TestDir();
    fs::create_directories(dir / "disk");
    const auto run = testing::RunCommand(fmt::format(
        "timeout 300 unshare -m sh -c 'mount -t tmpfs -o size=24m kz-full-disk {0}/disk || exit 90; "
        "{1} {0}/disk/full.h5 150 fill 2>/dev/null; rc=$?; cp {0}/disk/full.h5 {0}/full.h5; exit $rc'",
        dir.string(), KZ_RECORDING_KILL_CHILD));
    if (run.status == 90) {
        GTEST_SKIP() << "tmpfs could not be mounted";
    }
    ASSERT_EQ(run.status, 3) << run.out;
    const std::size_t failed = run.out.find("failed: ");
    ASSERT_NE(failed, std::string::npos) << run.out;
    EXPECT_GT(run.out.size(), failed + 9) << "the failure has a text";

    const auto check = CheckRecording(dir / "full.h5");
    ASSERT_EQ(check.status, 0) << check.out;
    unsigned long frames = 0, images = 0, missing = 0, patches = 0, particles = 0;
    ASSERT_EQ(std::sscanf(check.out.c_str(), "ok: %lu frames, %lu images (%lu missing), %lu patches, %lu particles",
                          &frames, &images, &missing, &patches, &particles),
              5)
        << check.out;
    EXPECT_GT(frames, 0u) << check.out;
    EXPECT_EQ(images, frames) << check.out;
    EXPECT_EQ(missing, 0u) << check.out;
    EXPECT_EQ(patches, 2 * frames) << check.out;
    EXPECT_EQ(particles, 2 * frames) << check.out;
    // No zero-filled tail: the frames are those recorded, in order.
    const auto ids = RunPython(R"(import h5py, numpy as np, sys
f = h5py.File(sys.argv[1], 'r')
ids = f['/frame/id'][()]
print(np.array_equal(ids, np.arange(len(ids))), np.array_equal(f['/patch/frame_id'][()], np.repeat(ids, 2)))
)",
                               dir / "full.h5");
    EXPECT_EQ(ids.out, "True True\n");
}

// Broken stored recordings (as a killed recording of an older build could leave them) are refused
// with an error naming the file, and nothing in them changes; a whole one is continued after its rows.
TEST_F(FrameAppenderTest, AStoredRecordingIsCheckedBeforeNewRowsFollowIt)
{
    struct Case {
        const char* name;
        const char* dataset; // extended by one row
        const char* why;     // in the error; nullptr: taken
    };
    for (const Case c : {Case{"data beyond the image index", "/frame/__data__/frame", "/frame/frame ends at"},
                         Case{"data beyond the patch index", "/patch/__data__/data", "/patch/data ends at"},
                         Case{"points beyond the contour index", "/particle/__data__/contour", "/particle/contour ends at"},
                         Case{"a longer frame column", "/frame/thresh", "/frame/thresh has"},
                         Case{"a longer particle feature", "/particle/sharpness", "/particle/sharpness has"},
                         Case{"an image index row too many", "/frame/frame", "/frame/frame has"},
                         Case{"a whole recording", nullptr, nullptr}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        const auto frames = MakeFrames(3);
        {
            auto appender = MakeAppender();
            appender->SetImageInfo(ImageFormat::gray, frames[0]->full_host.rows, frames[0]->full_host.cols, 0.5);
            for (const auto& frame : frames) {
                appender->Append(frame);
            }
            ASSERT_TRUE(WaitFor([&] { return appender->GetUnappendedImages() == 0; }));
        }
        if (c.dataset) {
            H5Call([&] {
                H5Dataset dataset;
                dataset.OpenOrCreate(file_, c.dataset, 1, &H5Type<uint8_t>::Get);
                dataset.Extend(dataset.GetRows() + 1);
                dataset.Close();
            });
        }
        const auto stored_ids = Rows<uint64_t>(file_, "/frame/id");
        const auto stored_data = Rows<uint8_t>(file_, "/frame/__data__/frame");
        if (c.why) {
            try {
                FrameAppender appender(file_);
                ADD_FAILURE() << "recorded into the file";
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), make_error_code(Errc::invalid_argument));
                EXPECT_NE(std::string(error.what()).find(path_.string()), std::string::npos) << error.what();
                EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << error.what();
            }
            EXPECT_EQ(Rows<uint64_t>(file_, "/frame/id"), stored_ids);
            EXPECT_EQ(Rows<uint8_t>(file_, "/frame/__data__/frame"), stored_data);
            continue;
        }
        const auto more = MakeFrames(5);
        {
            auto appender = MakeAppender();
            for (std::size_t k = 3; k < more.size(); ++k) {
                appender->Append(more[k]);
            }
            ASSERT_TRUE(WaitFor([&] { return appender->GetUnappendedImages() == 0; }));
        }
        EXPECT_EQ(Rows<uint64_t>(file_, "/frame/id"), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(more[4]->patches[1]->id, 9u) << "ids continue after the stored rows";
        ExpectClosedFile(more, std::vector<bool>(5, true), "ok: 5 frames, 5 images (0 missing), 10 patches");
    }
}

// Frames stored without images, then a recording with images into the same file (and the other way
// round): every frame keeps an image index row, an empty one where it has no image.
TEST_F(FrameAppenderTest, ImagesAfterFramesWithoutThemKeepTheIndexAligned)
{
    const auto frames = MakeFrames(6);
    for (const auto& [first, second, stored] :
         {std::tuple{false, true, std::vector<bool>{false, false, false, true, true, true}},
          std::tuple{true, false, std::vector<bool>{true, true, true, false, false, false}}}) {
        SetUp();
        for (const bool images : {first, second}) {
            auto appender = MakeAppender(images);
            appender->SetImageInfo(ImageFormat::gray, frames[0]->full_host.rows, frames[0]->full_host.cols, 0.5);
            const std::size_t from = images == first ? 0 : 3;
            for (std::size_t k = from; k < from + 3; ++k) {
                appender->Append(frames[k]);
            }
            ASSERT_TRUE(WaitFor([&] { return appender->GetUnappendedImages() == 0; }));
        }
        ExpectClosedFile(frames, stored, "ok: 6 frames, 6 images (3 missing)");
    }
}

// The image description cannot be written over a stored "height" of another type: the file is marked
// failed (so the recording ends with an error), and nothing the file holds shows a zero-filled row.
TEST_F(FrameAppenderTest, AFailedAttributeWriteMarksTheFileFailed)
{
    { auto appender = MakeAppender(); }
    H5Call([&] {
        H5Dataset index;
        index.OpenOrCreate(file_, "/frame/frame", 1, &H5Type<H5IndexEntry>::Get);
        index.SetAttribute("height", std::string("tall"));
        index.Close();
    });
    ASSERT_FALSE(file_->HasFailed());
    testing::LogCapture log;
    {
        auto appender = MakeAppender();
        appender->SetImageInfo(ImageFormat::gray, 64, 96, 0.5);
        testing::DrainH5();
        EXPECT_TRUE(file_->HasFailed());
        for (const auto& frame : MakeFrames(3)) {
            appender->Append(frame);
        }
    }
    EXPECT_NE(file_->GetFailure().find("FrameAppender: writing the image description failed"), std::string::npos)
        << file_->GetFailure();
    EXPECT_EQ(log.CountContaining("FrameAppender: writing the image description failed"), 1);
    EXPECT_TRUE(Rows<uint64_t>(file_, "/frame/id").empty()) << "nothing is written once the file has failed";
}

} // namespace
} // namespace kz
