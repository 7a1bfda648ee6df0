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
#include <sys/wait.h>
#include <thread>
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

// A recording process killed without warning leaves a file whose rows up to the last flush read back.
TEST_F(FrameAppenderTest, AKilledRecordingKeepsTheRowsOfTheLastFlush)
{
    file_.reset();
    const fs::path path = TestDir() / "killed.h5";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(KZ_RECORDING_KILL_CHILD, KZ_RECORDING_KILL_CHILD, path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string said;
    char buffer[256];
    // The child's log lines come first.
    auto marker = [&] { return said.find("flushed "); };
    for (ssize_t n; (marker() == std::string::npos || said.find('\n', marker()) == std::string::npos) &&
                    (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_NE(marker(), std::string::npos) << said;
    const uint64_t flushed = std::stoull(said.substr(marker() + 8));

    const auto read = RunPython(R"(import h5py, numpy as np, sys, zstandard
f = h5py.File(sys.argv[1], 'r')
ids = f['/frame/id'][()]
patches = f['/patch/id'][()]
index = f['/frame/frame'][()]
data = f['/frame/__data__/frame'][()]
ok = np.array_equal(ids, np.arange(len(ids))) and np.array_equal(patches, np.arange(len(patches)))
images = 0
for e in index:
    if e['offset'] + e['size'] <= len(data):
        raw = zstandard.ZstdDecompressor().decompress(data[e['offset']:e['offset'] + e['size']].tobytes())
        ok = ok and len(raw) == 64 * 96
        images += 1
print(len(ids), len(patches), images, ok)
)",
                                path);
    ASSERT_EQ(read.status, 0) << read.out;
    unsigned long ids = 0, patches = 0, images = 0;
    char ok[8] = {};
    ASSERT_EQ(std::sscanf(read.out.c_str(), "%lu %lu %lu %7s", &ids, &patches, &images, ok), 4) << read.out;
    EXPECT_GE(ids, flushed);
    EXPECT_GE(patches, flushed);
    EXPECT_GT(images, 0u);
    EXPECT_STREQ(ok, "True");
}

} // namespace
} // namespace kz
