// Replay: the simulated camera delivers the frames of a folder of image files, in name order, looping.

#include "sim_fixture.h"

#include "kz/testing/test_env.h"

#include <filesystem>
#include <opencv2/core.hpp>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

namespace kz::testing {
namespace {

using namespace camapi;
namespace fs = std::filesystem;

// A frame whose pixels tell its tag and position apart.
cv::Mat TaggedFrame(int tag)
{
    // The largest value is 2 * 50 + 23 + 31 = 154, so tags 0 to 2 fit into 8 bits without
    // wrapping. At a given position two tags differ by at least 50, so a wrong file cannot pass
    // for the right one.
    cv::Mat frame(24, 32, CV_8UC1);
    for (int r = 0; r < frame.rows; ++r) {
        for (int c = 0; c < frame.cols; ++c) {
            frame.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(tag * 50 + r + c);
        }
    }
    return frame;
}

TEST(CamApiReplay, FramesInNameOrderLoopingWithTheRegion)
{
    const fs::path folder = DevRoot() / "replay";
    fs::create_directories(folder);
    // Written out of order; the names decide.
    ASSERT_TRUE(cv::imwrite((folder / "frame_b.png").string(), TaggedFrame(1)));
    ASSERT_TRUE(cv::imwrite((folder / "frame_c.bmp").string(), TaggedFrame(2)));
    ASSERT_TRUE(cv::imwrite((folder / "frame_a.png").string(), TaggedFrame(0)));
    // A file that is no image must be passed over; it may neither stop the camera from opening nor
    // take a place in the sequence.
    std::ofstream(folder / "notes.txt") << "not an image";

    camsim::CameraConfig config = SmallCamera();
    config.replay_folder = folder.string();
    SimCamera sim(config);
    Region sensor{};
    // The sensor takes its size from the images, 32 wide and 24 high.
    ASSERT_EQ(RegionRead(sim.camera, &sensor), kOk);
    EXPECT_EQ(sensor.width, 32);
    EXPECT_EQ(sensor.height, 24);
    const Region region{4, 2, 16, 16};
    ASSERT_EQ(RegionWrite(sim.camera, &region), kOk);
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);

    // Must stay equal to the region written above, as it cuts the same part out of the expected
    // frame.
    const cv::Rect crop(4, 2, 16, 16);
    // Five frames go past the end of the three files: ids 1 to 5 give tags 0, 1, 2, 0, 1. The tag
    // is worked out from the id and not from the loop counter.
    for (int i = 0; i < 5; ++i) {
        Status s = kOk;
        BufferHandle x = nullptr;
        const std::uint64_t id = sim.WaitId(x, s);
        ASSERT_EQ(s, kOk);
        BufferMemory memory{};
        ASSERT_EQ(BufferMemoryRead(x, &memory), kOk);
        // Wraps the camera's buffer without copying and takes the rows as 16 bytes apart. It may
        // be used only until the buffer is requeued below.
        const cv::Mat got(16, 16, CV_8UC1, memory.data);
        const cv::Mat expected = TaggedFrame(static_cast<int>((id - 1) % 3))(crop);
        // A zero maximum norm means that every pixel is equal. That can be asked because PNG and
        // BMP store the pixels without loss.
        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << "frame " << id;
        ASSERT_EQ(BufferRequeue(sim.camera, x), kOk);
    }
}

TEST(CamApiReplay, UnusableFoldersFailToOpenWithTheReason)
{
    const fs::path root = DevRoot() / "bad_replays";
    const fs::path empty = root / "empty";
    const fs::path colour = root / "colour";
    const fs::path sizes = root / "sizes";
    fs::create_directories(empty);
    fs::create_directories(colour);
    fs::create_directories(sizes);
    cv::imwrite((colour / "a.png").string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
    cv::imwrite((sizes / "a.png").string(), cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)));
    // One column wider than a.png, so the sizes within the folder disagree. The reason expected
    // below gives width before height, 9x8.
    cv::imwrite((sizes / "b.png").string(), cv::Mat(8, 9, CV_8UC1, cv::Scalar(1)));

    const std::pair<fs::path, std::string> cases[] = {
        {empty, "no image files"},
        {root / "missing", "cannot read the replay folder"},
        {colour, "not an 8-bit single-channel image"},
        {sizes, "is 9x8"},
    };
    // Initialising and listing must still succeed with a bad folder; the error belongs to
    // CameraOpen alone. Each round releases the library, so the next one starts with its own
    // configuration.
    for (const auto& [folder, reason] : cases) {
        camsim::CameraConfig config = SmallCamera();
        config.replay_folder = folder.string();
        camsim::Configure({{config}});
        ASSERT_EQ(LibraryInit(), kOk);
        CameraDescriptor d{};
        std::uint64_t n = 1;
        ASSERT_EQ(CameraList(&d, &n), kOk);
        CameraHandle camera = nullptr;
        EXPECT_EQ(CameraOpen(d.device_id, &camera), kError) << folder;
        EXPECT_NE(LastErrorText().find(reason), std::string::npos) << LastErrorText();
        LibraryRelease();
    }
}

} // namespace
} // namespace kz::testing
