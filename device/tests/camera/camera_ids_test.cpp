// The camera on the simulated camera library: opening, settings, runs, the acquisition loop and the
// message loop, with call tables that watch the calls or make chosen ones fail.

#include "host_images.h"
#include "kz/camera_api_table.h"
#include "kz/camera_ids.h"
#include "kz/camera_scene.h"
#include "kz/camera_sim.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/res.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

using namespace std::chrono_literals;
using namespace camapi;
using FramePtr = std::shared_ptr<Frame>;
using FrameQueue = AsyncQueue<FramePtr>;
using kz::testing::Download;
using kz::testing::Equal;
using kz::testing::Eventually;

// OpenCV's own worker threads are invisible to the thread checker; keep its work on the calling thread.
const bool kOpenCvOnCallingThread = [] {
    // Runs during static initialisation, before any test calls OpenCV. The constant exists only to
    // trigger the call.
    cv::setNumThreads(1);
    return true;
}();

// A small camera: each buffer wait makes one exposure, or each trigger pulse while triggered; the camera
// clock advances 10 ms per exposure (100 frames per second).
camsim::CameraConfig SmallCamera(camsim::SensorLayout layout = camsim::SensorLayout::mono)
{
    camsim::CameraConfig c;
    c.model = "KZ-TEST-64";
    c.serial = "T0001";
    c.width = 64;
    c.height = 48;
    c.layout = layout;
    c.pacing = camsim::Pacing::step;
    // With no messages sent on a timer, the message tests can count exactly the ones they post.
    c.message_period_ms = 0;
    c.scene.particles = 2;
    c.scene.diameter_max_px = 12;
    return c;
}

// A fault table that also writes down the calls the tests look at, in the order they were made.
class Recorder : public FaultApi {
public:
    // Returns a copy taken under the lock, so a test can search the list while the camera's loops
    // are still adding to it.
    std::vector<std::string> Events() const
    {
        const std::scoped_lock lock(mutex_);
        return events_;
    }
    // Compares the whole text, so arguments must be spelled as fmt prints them: 250.0 is noted as
    // "250", 2.0 as "2".
    bool Has(const std::string& event) const
    {
        const auto all = Events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }
    // Index of the first (or last) occurrence; -1 when absent.
    int First(const std::string& event) const { return Index(event, false); }
    int Last(const std::string& event) const { return Index(event, true); }

    // How long an interrupted message wait takes to come back: a loop slow to leave its wait.
    std::chrono::milliseconds interrupted_wait_delay{0};

    Status PixelFormatWrite(CameraHandle camera, std::uint32_t format) override
    {
        // Noted before the call is passed on, as in the other writers below, so an attempt that
        // the camera refuses is in the list too.
        Note(fmt::format("PixelFormatWrite {:#010x}", format));
        return FaultApi::PixelFormatWrite(camera, format);
    }
    Status FrameRateWrite(CameraHandle camera, double fps) override
    {
        Note(fmt::format("FrameRateWrite {}", fps));
        return FaultApi::FrameRateWrite(camera, fps);
    }
    Status ExposureWrite(CameraHandle camera, double us) override
    {
        Note(fmt::format("ExposureWrite {}", us));
        return FaultApi::ExposureWrite(camera, us);
    }
    Status GainWrite(CameraHandle camera, std::uint32_t selector, std::uint32_t channel, double gain) override
    {
        Note(fmt::format("GainWrite {:#x} {} {}", selector, channel, gain));
        return FaultApi::GainWrite(camera, selector, channel, gain);
    }
    Status RegionWrite(CameraHandle camera, const Region* r) override
    {
        Note(fmt::format("RegionWrite {} {} {} {}", r->x, r->y, r->width, r->height));
        return FaultApi::RegionWrite(camera, r);
    }
    Status TriggerEnable(CameraHandle camera, bool on) override
    {
        Note(fmt::format("TriggerEnable {}", on));
        return FaultApi::TriggerEnable(camera, on);
    }
    Status BufferWait(CameraHandle camera, std::uint32_t timeout_ms, BufferHandle* buffer) override
    {
        // An entry means that a wait has begun, not that a buffer has come.
        Note(fmt::format("BufferWait {}", timeout_ms));
        return FaultApi::BufferWait(camera, timeout_ms, buffer);
    }
    Status MessageQueueInterrupt(MessageQueueHandle queue) override
    {
        Note("MessageQueueInterrupt");
        return FaultApi::MessageQueueInterrupt(queue);
    }
    Status MessageWait(MessageQueueHandle queue, std::uint32_t timeout_ms, MessageHandle* message) override
    {
        // Unlike the other calls, this one is noted after it returns: the position of the entry
        // tells when the message loop really left its wait.
        const Status s = FaultApi::MessageWait(queue, timeout_ms, message);
        if (s == kInterrupted) {
            // Read here on the message loop without a lock, so a test must set the delay before it
            // opens the camera.
            std::this_thread::sleep_for(interrupted_wait_delay);
        }
        Note("MessageWait returned");
        return s;
    }
    Status MessageQueueDestroy(MessageQueueHandle queue) override
    {
        Note("MessageQueueDestroy");
        return FaultApi::MessageQueueDestroy(queue);
    }
    Status CameraClose(CameraHandle camera) override
    {
        Note("CameraClose");
        return FaultApi::CameraClose(camera);
    }

private:
    void Note(std::string event)
    {
        const std::scoped_lock lock(mutex_);
        events_.push_back(std::move(event));
    }
    int Index(const std::string& event, bool last) const
    {
        const auto all = Events();
        // Entries are only ever appended, so an index found in this copy stays valid and indexes
        // from separate calls can be compared.
        int found = -1;
        for (int i = 0; i < static_cast<int>(all.size()); ++i) {
            if (all[static_cast<std::size_t>(i)] == event) {
                found = i;
                if (!last) {
                    break;
                }
            }
        }
        return found;
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A camera that adjusts every region it is given before it takes it.
class RegionAdjusting : public FaultApi {
public:
    explicit RegionAdjusting(std::function<void(Region&)> adjust) : adjust_(std::move(adjust)) {}
    Status RegionWrite(CameraHandle camera, const Region* r) override
    {
        // Works on a copy because the caller's region is const. The camera then holds the adjusted
        // region, while the caller still has the one it asked for; a run must therefore go by what
        // the camera took.
        Region taken = *r;
        adjust_(taken);
        return FaultApi::RegionWrite(camera, &taken);
    }

private:
    std::function<void(Region&)> adjust_;
};

asio::awaitable<void> PopInto(FrameQueue& queue, std::size_t n, std::vector<FramePtr>& out)
{
    // Queue and output are references; they stay valid because Take blocks in EventLoop::Run until
    // this coroutine has ended.
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(co_await queue.AsyncPop());
    }
}

// The next n entries of the queue, once they have arrived (none and a failure when they do not).
std::vector<FramePtr> Take(FrameQueue& queue, std::size_t n)
{
    std::vector<FramePtr> out;
    // Waits for the entries first, so that the pops below find them ready and a missing frame
    // becomes a test failure instead of a hang. The null end marker counts as an entry like any
    // frame.
    if (!Eventually([&] { return queue.Size() >= n; })) {
        ADD_FAILURE() << "only " << queue.Size() << " of " << n << " frames arrived";
        return out;
    }
    EXPECT_FALSE(EventLoop::Run(PopInto(queue, n, out)));
    return out;
}

// Everything in the queue now.
std::vector<FramePtr> Drain(FrameQueue& queue)
{
    // The size is read once: entries that arrive later stay in the queue. For a complete result
    // call it after the run has ended.
    return Take(queue, queue.Size());
}

std::size_t EndMarkers(const std::vector<FramePtr>& frames)
{
    // A null entry marks the end of a run.
    return static_cast<std::size_t>(std::count(frames.begin(), frames.end(), nullptr));
}

// One exposure of the triggered camera, once its acquisition has started.
void Pulse()
{
    const auto exposures = [] { return camsim::Counters(0).value_or(camsim::SensorCounters{}).exposures; };
    const std::uint64_t before = exposures();
    // Pulses are repeated until the exposure count rises, because a pulse sent before the
    // acquisition has started exposes nothing. The count is compared with the one read just
    // before, so it does not matter how many exposures came earlier.
    ASSERT_TRUE(Eventually([&] {
        camsim::TriggerPulse(0);
        return exposures() > before;
    }));
}

// The image the simulated camera takes of frame id, at its initial exposure and gains.
cv::Mat SceneImage(const camsim::CameraConfig& config, std::uint64_t id, cv::Rect region)
{
    // Depends only on the configuration, the id and the region, so the tests can render the
    // expected pixels of a frame from its id alone. The result is not turned; tests with a
    // rotation turn it themselves.
    const camsim::SceneGenerator scene(config.scene, config.width, config.height);
    camsim::RenderSettings settings;
    settings.region = region;
    settings.layout = config.layout;
    cv::Mat image;
    scene.Render(id, settings, image);
    return image;
}

// The text of the camera error that f raises, up to its location; a failure when it raises none.
template <typename F>
std::string FailureText(F f)
{
    try {
        f();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::camera_error));
        const std::string what = e.what();
        // Cuts at the last " in ", not the first: the injected texts contain one themselves.
        // "Injected fault in ExposureRead in <location>" must keep "in ExposureRead".
        return what.substr(0, what.rfind(" in "));
    }
    ADD_FAILURE() << "no failure";
    return {};
}

class CameraIdsTest : public ::testing::Test {
protected:
    // Sets up one simulated camera, at index 0. Must be called before the camera is opened.
    static void Use(const camsim::CameraConfig& config) { camsim::Configure({{config}}); }

    std::shared_ptr<FrameQueue> Subscribe(Camera& camera)
    {
        // The queue is shared with the camera, so a test may still read it after the camera has
        // been destroyed.
        auto queue = std::make_shared<FrameQueue>();
        camera.Subscribe(queue);
        return queue;
    }

    // The first n frames of a run of the configured camera over the region, turned by rot; the camera is
    // opened for the run and stopped after it.
    std::vector<FramePtr> FramesOfRun(const camsim::CameraConfig& config, cv::Rect region, CameraRot rot, std::size_t n)
    {
        Use(config);
        CameraIds camera(0, 1.0);
        // Subscribed before Start, so the queue holds the run from its first frame.
        auto queue = Subscribe(camera);
        camera.Start(region.x, region.y, region.width, region.height, rot, CameraTrigger::none, -1);
        auto frames = Take(*queue, n);
        camera.Stop();
        // The camera is destroyed on return while the frames live on: their images must stay
        // usable without it.
        return frames;
    }

    // Set up before the test body and torn down after it, so the loop is there for the whole life
    // of a camera made in a test.
    kz::testing::EventLoopScope loop_;
};

// Opening

TEST_F(CameraIdsTest, OpeningReadsTheNamesAndSetsTheHighestFrameRate)
{
    auto config = SmallCamera();
    config.max_fps = 250.0;
    Use(config);
    Recorder calls;
    // Order of declaration matters: the table first, then its installation, then the camera.
    // Destruction runs backwards, so the camera still closes through this table, and the table
    // outlives its installation.
    const ScopedApi installed(calls);
    CameraIds camera(0, 2.5);
    EXPECT_EQ(camera.GetModelName(), "KZ-TEST-64");
    EXPECT_EQ(camera.GetSerialNumber(), "T0001");
    EXPECT_TRUE(calls.Has("FrameRateWrite 250"));
    // Both read 0 until a run has measured a rate and a message has brought a temperature.
    EXPECT_EQ(camera.GetFps(), 0.0);
    EXPECT_EQ(camera.GetTemperature(), 0.0);
}

TEST_F(CameraIdsTest, NoCameraAtTheIndexIsCameraErrorWithoutDetail)
{
    struct Case {
        std::size_t cameras;
        std::uint64_t index;
    };
    // No camera at all, and an index one past the only camera.
    for (const Case c : {Case{0, 0}, Case{1, 1}}) {
        SCOPED_TRACE(fmt::format("{} cameras, index {}", c.cameras, c.index));
        camsim::Configure({std::vector<camsim::CameraConfig>(c.cameras, SmallCamera())});
        try {
            CameraIds camera(c.index, 1.0);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::camera_error));
            // The location follows the code directly, which shows that there is no detail text
            // between them.
            EXPECT_NE(std::string(e.what()).find("[kz:200] in "), std::string::npos) << e.what();
        }
    }
}

TEST_F(CameraIdsTest, PixelFormatBecomesTheEightBitFormatOfItsLayout)
{
    using camsim::SensorLayout;
    // reported is what the simulated camera gives as its current format, written what opening must
    // set, and format what the frames of a run must then carry.
    struct Case {
        std::uint32_t reported;
        SensorLayout layout;
        std::uint32_t written;
        ImageFormat format;
    };
    const Case cases[] = {
        {0x01100010, SensorLayout::bayer_gr, kBayerGR8, ImageFormat::bayerGR},
        {0x01080001, SensorLayout::mono, kMono8, ImageFormat::gray},
        {0x01100003, SensorLayout::mono, kMono8, ImageFormat::gray},
        {0x010A0046, SensorLayout::mono, kMono8, ImageFormat::gray},
        {0x02180014, SensorLayout::bayer_rg, kBayerRG8, ImageFormat::bayerRG},
        {0x40000011, SensorLayout::bayer_rg, kBayerRG8, ImageFormat::bayerRG},
        {0x010A0054, SensorLayout::bayer_gb, kBayerGB8, ImageFormat::bayerGB},
        {0x40000004, SensorLayout::bayer_bg, kBayerBG8, ImageFormat::bayerBG},
        {0x0108000B, SensorLayout::bayer_bg, kBayerBG8, ImageFormat::bayerBG},
        {0x40000013, SensorLayout::bayer_gr, kBayerGR8, ImageFormat::bayerGR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("reported {:#010x}", c.reported));
        auto config = SmallCamera(c.layout);
        config.pixel_format = c.reported;
        Use(config);
        Recorder calls;
        const ScopedApi installed(calls);
        CameraIds camera(0, 1.0);
        // Uses the same {:#010x} form as the recorder; a different width or prefix would never
        // match.
        EXPECT_TRUE(calls.Has(fmt::format("PixelFormatWrite {:#010x}", c.written)));
        auto queue = Subscribe(camera);
        camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::none, -1);
        const auto frames = Take(*queue, 1);
        camera.Stop();
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_TRUE(frames[0]);
        // The format on the frame must agree with the one written to the camera, so the table
        // checks both ends of the mapping.
        EXPECT_EQ(frames[0]->format, c.format);
    }
}

TEST_F(CameraIdsTest, FailureWhileOpeningClosesTheCamera)
{
    struct Case {
        Call call;
        Status status;
        std::string detail;  // empty: the error has none
    };
    // In order of the opening steps where possible: whichever step fails, the error must carry the
    // library's own code and text. The row with kOk injects nothing and makes the camera report
    // format 0 instead, a failure without library text.
    const Case cases[] = {
        {Call::CameraPrepare, kError, "Capture Ids [32769]: Injected fault in CameraPrepare"},
        {Call::RegionRead, kError, "Capture Ids [32769]: Injected fault in RegionRead"},
        {Call::PixelFormatRead, kOk, ""},  // the camera reports no format (0)
        {Call::PixelFormatWrite, kNotSupported, "Capture Ids [32773]: Injected fault in PixelFormatWrite"},
        {Call::FrameRateRange, kError, "Capture Ids [32769]: Injected fault in FrameRateRange"},
        {Call::FrameRateWrite, kOutOfRange, "Capture Ids [32775]: Injected fault in FrameRateWrite"},
        {Call::MessageQueueCreate, kError, "Capture Ids [32769]: Injected fault in MessageQueueCreate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CallName(c.call)));
        auto config = SmallCamera();
        if (c.status == kOk) {
            config.pixel_format = 0;
        }
        Use(config);
        Recorder calls;
        const ScopedApi installed(calls);
        if (c.status != kOk) {
            // The second argument counts uses of that call from the start of this table, so the
            // first use fails.
            calls.Fail(c.call, 1, c.status);
        }
        try {
            CameraIds camera(0, 1.0);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::camera_error));
            const std::string what = e.what();
            if (c.detail.empty()) {
                EXPECT_NE(what.find("[kz:200] in "), std::string::npos) << what;
            } else {
                EXPECT_NE(what.find("[kz:200] " + c.detail + " in "), std::string::npos) << what;
            }
        }
        // A constructor that throws never gets its object's destructor run, so closing has to
        // happen on the way out of the constructor, and exactly once.
        EXPECT_EQ(calls.Uses(Call::CameraClose), 1u);
        // Closed: the same camera opens again.
        calls.ClearFaults();
        // Configured anew because one row has set the pixel format to 0, which would make this
        // opening fail too.
        Use(SmallCamera());
        EXPECT_NO_THROW(CameraIds(0, 1.0));
    }
}

// Settings

TEST_F(CameraIdsTest, ExposureIsWrittenInMicrosecondsAndReadInMilliseconds)
{
    Use(SmallCamera());
    Recorder calls;
    const ScopedApi installed(calls);
    CameraIds camera(0, 1.0);
    camera.SetExposureTime(2.5);
    // 2.5 ms * 1000 = 2500 us; the getter divides again, so the caller sees milliseconds both
    // ways.
    EXPECT_TRUE(calls.Has("ExposureWrite 2500"));
    EXPECT_DOUBLE_EQ(camera.GetExposureTime(), 2.5);
}

TEST_F(CameraIdsTest, GainsGoToTheirChannels)
{
    Use(SmallCamera(camsim::SensorLayout::bayer_rg));
    Recorder calls;
    const ScopedApi installed(calls);
    CameraIds camera(0, 1.0);
    camera.SetGain(1.5);
    // The common gain goes out as one write to channel 7; the colour gains below are three writes,
    // to channels 1, 2 and 4 for red, green and blue.
    EXPECT_TRUE(calls.Has("GainWrite 0x1001 7 1.5"));
    EXPECT_DOUBLE_EQ(camera.GetGain(), 1.5);

    camera.SetRgbGain({1.25, 1.5, 2.0});
    const auto events = calls.Events();
    const std::vector<std::string> expected{"GainWrite 0x1001 1 1.25", "GainWrite 0x1001 2 1.5",
                                            "GainWrite 0x1001 4 2"};
    // Guards the end() - 3 below. Only the last three entries are compared, since opening and
    // SetGain have left entries of their own before them.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()), expected);
    const CameraRgbGain read = camera.GetRgbGain();
    EXPECT_DOUBLE_EQ(read.red, 1.25);
    EXPECT_DOUBLE_EQ(read.green, 1.5);
    EXPECT_DOUBLE_EQ(read.blue, 2.0);
}

TEST_F(CameraIdsTest, RgbGainStopsAtTheFirstFailingChannel)
{
    Use(SmallCamera(camsim::SensorLayout::bayer_rg));
    Recorder calls;
    const ScopedApi installed(calls);
    CameraIds camera(0, 1.0);
    // Gives the three channels a known value, so that a channel left alone can be told from one
    // that was written.
    camera.SetRgbGain({1.0, 1.0, 1.0});
    // Uses so far plus 2 picks the second write of the next SetRgbGain, which is green. Red is
    // written as 3, green is refused and blue is not tried, so the camera reads 3, 1, 1
    // afterwards.
    calls.Fail(Call::GainWrite, calls.Uses(Call::GainWrite) + 2, kOutOfRange);
    try {
        camera.SetRgbGain({3.0, 4.0, 5.0});
        ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::camera_error));
        EXPECT_NE(std::string(e.what()).find("Capture Ids [32775]: Injected fault in GainWrite"), std::string::npos);
    }
    // The write for blue must not even be attempted.
    EXPECT_FALSE(calls.Has("GainWrite 0x1001 4 5"));
    const CameraRgbGain read = camera.GetRgbGain();
    EXPECT_DOUBLE_EQ(read.red, 3.0);
    EXPECT_DOUBLE_EQ(read.green, 1.0);
    EXPECT_DOUBLE_EQ(read.blue, 1.0);
}

TEST_F(CameraIdsTest, GettersRaiseTheCamerasFailure)
{
    Use(SmallCamera());
    FaultApi faults;
    const ScopedApi installed(faults);
    CameraIds camera(0, 1.0);
    faults.Fail(Call::ExposureRead, 1, kError);
    EXPECT_EQ(FailureText([&] { (void)camera.GetExposureTime(); }),
              " [kz:200] Capture Ids [32769]: Injected fault in ExposureRead");
    // A mono sensor has no colour channels: the camera's own refusal comes through with its text.
    EXPECT_EQ(FailureText([&] { (void)camera.GetRgbGain(); }).rfind(" [kz:200] Capture Ids [", 0), 0u);
    // Only one use was set to fail, so the same getter works again and gives the initial exposure,
    // converted from microseconds.
    EXPECT_DOUBLE_EQ(camera.GetExposureTime(), SmallCamera().exposure_reference_us * 0.001);
}

// Runs

TEST_F(CameraIdsTest, StartWithoutSizeTakesTheWholeSensor)
{
    struct Case {
        int width;
        int height;
    };
    // One side of zero is enough to mean the whole sensor, and so are negative sides.
    for (const Case c : {Case{0, 32}, Case{32, 0}, Case{-1, -1}}) {
        SCOPED_TRACE(fmt::format("{}x{}", c.width, c.height));
        Use(SmallCamera());
        Recorder calls;
        const ScopedApi installed(calls);
        CameraIds camera(0, 1.0);
        auto queue = Subscribe(camera);
        camera.Start(8, 8, c.width, c.height, CameraRot::none, CameraTrigger::none, -1);
        const auto frames = Take(*queue, 2);
        camera.Stop();
        // The offset of 8, 8 is dropped together with the size: keeping it would reach past the
        // edge of the 64 x 48 sensor.
        EXPECT_TRUE(calls.Has("RegionWrite 0 0 64 48"));
        for (const auto& frame : frames) {
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->gpu_image.size(), cv::Size(64, 48));
        }
    }
}

TEST_F(CameraIdsTest, SecondStartIsNotReadyAndLeavesTheRunAlone)
{
    Use(SmallCamera());
    Recorder calls;
    const ScopedApi installed(calls);
    CameraIds camera(0, 1.0);
    auto queue = Subscribe(camera);
    camera.Start(0, 0, 32, 24, CameraRot::none, CameraTrigger::rising, -1);
    // Two pulses for one frame: the first exposure of a run only serves as the reference and gives
    // no frame.
    Pulse();
    Pulse();
    ASSERT_EQ(Take(*queue, 1).size(), 1u);

    // The acquisition loop keeps adding BufferWait entries while the test runs, so they are left
    // out of the comparison; what remains changes only when somebody writes a setting.
    const auto settings = [&calls] {
        auto events = calls.Events();
        std::erase_if(events, [](const std::string& e) { return e.starts_with("BufferWait"); });
        return events;
    };
    const auto before = settings();
    try {
        // Differs from the running start in size, rotation, trigger and time-out, so anything
        // taken over from it would show in the next frame or in the list of calls.
        camera.Start(0, 0, 16, 16, CameraRot::CW90, CameraTrigger::none, 10);
        ADD_FAILURE() << "started twice";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::not_ready));
        EXPECT_NE(std::string(e.what()).find("[kz:203] in "), std::string::npos) << e.what();
    }
    EXPECT_EQ(settings(), before);  // no region or trigger written

    // The first run goes on as it was: triggered, 32 x 24, not turned.
    Pulse();
    const auto frames = Take(*queue, 1);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0]);
    EXPECT_EQ(frames[0]->gpu_image.size(), cv::Size(32, 24));
    camera.Stop();
}

TEST_F(CameraIdsTest, StopWithoutRunDoesNothingAndRunsCanFollowEachOther)
{
    Use(SmallCamera());
    FaultApi faults;
    const ScopedApi installed(faults);
    CameraIds camera(0, 1.0);
    auto queue = Subscribe(camera);
    // No run has been started: nothing to stop in the camera and no end marker for the queue.
    camera.Stop();
    EXPECT_EQ(faults.Uses(Call::AcquisitionStop), 0u);
    EXPECT_EQ(queue->Size(), 0u);

    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::none, -1);
        EXPECT_FALSE(Take(*queue, 2).empty());
        camera.Stop();
        // The second Stop must add neither another end marker nor another AcquisitionStop.
        camera.Stop();
        const auto rest = Drain(*queue);
        // Frames that arrived between Take and Stop may still be queued; the marker has to come
        // after them, as the last entry.
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.back(), nullptr);
        EXPECT_EQ(EndMarkers(rest), 1u);
        // One stop and one revoke per run, so the totals equal the number of runs so far.
        EXPECT_EQ(faults.Uses(Call::AcquisitionStop), static_cast<std::uint64_t>(run));
        EXPECT_EQ(faults.Uses(Call::BufferRevokeAll), static_cast<std::uint64_t>(run));
    }
}

TEST_F(CameraIdsTest, FramesArriveInOrderWithTheirStampsAndTheFrameRate)
{
    Use(SmallCamera());
    CameraIds camera(0, 3.25);
    // Two subscribers, to show below that they receive the very same frame objects and not copies.
    auto first = Subscribe(camera);
    auto second = Subscribe(camera);
    const auto start = Frame::Clock::now();
    camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::rising, -1);
    Pulse();  // the reference buffer: no frame

    std::vector<FramePtr> frames;
    // One exposure at a time, each frame taken before the next pulse, so the count of frames is
    // exact when the rate is checked.
    for (int k = 1; k <= 10; ++k) {
        Pulse();
        const auto next = Take(*first, 1);
        ASSERT_EQ(next.size(), 1u);
        ASSERT_TRUE(next[0]);
        frames.push_back(next[0]);
        // The rate is not published before ten intervals have been measured.
        if (k < 10) {
            EXPECT_EQ(camera.GetFps(), 0.0) << "after frame " << k;
        }
    }
    // Ten intervals of 10 ms on the camera's clock since the reference buffer.
    EXPECT_TRUE(Eventually([&] { return camera.GetFps() == 100.0; })) << camera.GetFps();

    auto previous = start;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = *frames[i];
        // For i = 0 the id is 2 and the stamp 2 * 10 ms = 20,000,000 ns, since the camera clock
        // moves on by 10 ms with each exposure.
        EXPECT_EQ(f.id, i + 2);  // exposure 1 was the reference
        EXPECT_EQ(f.timestamp_ns, (i + 2) * 10'000'000u);
        EXPECT_GE(f.host_time, previous);
        previous = f.host_time;
        EXPECT_EQ(f.pixel_size_um, 3.25);
        EXPECT_EQ(f.format, ImageFormat::gray);
        EXPECT_EQ(f.flag, FrameFlag::unknown);
        EXPECT_TRUE(f.patches.empty());
        // Compares pixels with the scene rendered for this id, which ties the id to the image: a
        // swapped or reused buffer would show here.
        EXPECT_TRUE(Equal(Download(f.gpu_image), SceneImage(SmallCamera(), f.id, cv::Rect(0, 0, 64, 48))));
    }
    const auto copies = Take(*second, 10);
    ASSERT_EQ(copies.size(), 10u);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        // Compares pointers: the frame is shared between the queues, so a change made through one
        // is visible through the other.
        EXPECT_EQ(copies[i], frames[i]);
    }

    camera.Stop();
    EXPECT_EQ(camera.GetFps(), 0.0);
    for (auto* queue : {first.get(), second.get()}) {
        // Both queues were emptied above, so only the end marker may be left in each.
        const auto rest = Drain(*queue);
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0], nullptr);
    }
}

TEST_F(CameraIdsTest, FramesAreTurnedAndCarryTheTurnedLayout)
{
    struct Case {
        CameraRot rot;
        int rotate_code;  // cv::rotate; -1 for none
        ImageFormat format;
    };
    // Turning the image moves the red cell. The bayerRG cell R G / G B turned clockwise by 90
    // degrees reads G R / B G, which is bayerGR.
    const Case cases[] = {
        {CameraRot::none, -1, ImageFormat::bayerRG},
        {CameraRot::CW90, cv::ROTATE_90_CLOCKWISE, ImageFormat::bayerGR},
        {CameraRot::CW180, cv::ROTATE_180, ImageFormat::bayerBG},
        {CameraRot::CW270, cv::ROTATE_90_COUNTERCLOCKWISE, ImageFormat::bayerGB},
    };
    // An even offset keeps the sensor's own layout, so the format changes here come from the turn
    // alone. 40 and 28 are both multiples of 4, so the frames can be built in each rotation.
    const cv::Rect region(8, 4, 40, 28);
    const auto config = SmallCamera(camsim::SensorLayout::bayer_rg);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.rot));
        const auto frames = FramesOfRun(config, region, c.rot, 3);
        ASSERT_EQ(frames.size(), 3u);
        for (const auto& frame : frames) {
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->format, c.format);
            // Rendered unturned and then rotated by OpenCV, which makes the check independent of
            // the camera's own rotation code.
            cv::Mat expected = SceneImage(config, frame->id, region);
            if (c.rotate_code >= 0) {
                cv::rotate(expected, expected, c.rotate_code);
            }
            EXPECT_TRUE(Equal(Download(frame->gpu_image), expected)) << "frame " << frame->id;
        }
    }
}

// Where the red cell lies in the 2x2 cells of an image of a colour sensor under red light: the parity
// (column, row) whose pixels are brightest on average.
cv::Point RedCell(const cv::Mat& image)
{
    // Indexed by the parity of row, then column. Sums can stand in for averages when both sides
    // are even: at 40 x 32 each parity has 320 pixels.
    double sums[2][2] = {{0, 0}, {0, 0}};
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) {
            sums[r & 1][c & 1] += image.at<uchar>(r, c);
        }
    }
    // cv::Point is (column, row) while sums is [row][column], hence the swapped indexes below.
    cv::Point best(0, 0);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            if (sums[r][c] > sums[best.y][best.x]) {
                best = cv::Point(c, r);
            }
        }
    }
    return best;
}

// A region at an odd column or row of a colour sensor starts with another cell of the mosaic: its frames
// carry the layout of their own top-left cell (then turned with the image), as the pixels show under red
// light.
TEST_F(CameraIdsTest, FramesCarryTheLayoutAtTheRegionsOffset)
{
    using L = camsim::SensorLayout;
    using F = ImageFormat;
    struct Case {
        L layout;
        int x;
        int y;
        CameraRot rot;
        F format;
    };
    // An odd x swaps the columns of the cell and an odd y its rows: bayerRG, R G / G B, starts as
    // G R / B G at x = 1, which is bayerGR. Only the parity counts, so (3, 6) behaves like (1, 0).
    const Case cases[] = {
        {L::bayer_rg, 0, 0, CameraRot::none, F::bayerRG},  {L::bayer_rg, 1, 0, CameraRot::none, F::bayerGR},
        {L::bayer_rg, 0, 1, CameraRot::none, F::bayerGB},  {L::bayer_rg, 1, 1, CameraRot::none, F::bayerBG},
        {L::bayer_gb, 1, 0, CameraRot::none, F::bayerBG},  {L::bayer_gb, 0, 1, CameraRot::none, F::bayerRG},
        {L::bayer_gb, 1, 1, CameraRot::none, F::bayerGR},  {L::bayer_bg, 1, 0, CameraRot::none, F::bayerGB},
        {L::bayer_bg, 0, 1, CameraRot::none, F::bayerGR},  {L::bayer_bg, 1, 1, CameraRot::none, F::bayerRG},
        {L::bayer_gr, 1, 0, CameraRot::none, F::bayerRG},  {L::bayer_gr, 0, 1, CameraRot::none, F::bayerBG},
        {L::bayer_gr, 1, 1, CameraRot::none, F::bayerGB},  {L::bayer_gr, 3, 6, CameraRot::none, F::bayerRG},
        {L::bayer_rg, 2, 2, CameraRot::none, F::bayerRG},
        // Shifted, then turned: bayerGR under CW90 is bayerBG, bayerBG under CW180 is bayerRG.
        {L::bayer_rg, 1, 0, CameraRot::CW90, F::bayerBG},  {L::bayer_rg, 1, 1, CameraRot::CW180, F::bayerRG},
        {L::mono, 1, 1, CameraRot::none, F::gray},
    };
    const cv::Size size(40, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("layout {} at ({}, {}), rot {}", static_cast<int>(c.layout), c.x, c.y,
                                 static_cast<int>(c.rot)));
        auto config = SmallCamera(c.layout);
        // Particles would disturb the brightness of the cells; a plain scene leaves only the tint
        // to tell them apart.
        config.scene.particles = 0;
        // Mostly red light, so the pixels under the red filter come out brightest.
        config.scene.tint = {1.0, 0.1, 0.1};
        const auto frames = FramesOfRun(config, cv::Rect(cv::Point(c.x, c.y), size), c.rot, 1);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_TRUE(frames[0]);
        EXPECT_EQ(frames[0]->format, c.format) << ImageFormatName(frames[0]->format);
        // A mono sensor has no mosaic, so there is no red cell to look for.
        if (c.layout == L::mono) {
            continue;
        }
        // The red cell of each layout: bayerRG at (0, 0), bayerGR at (1, 0), bayerGB at (0, 1), bayerBG at (1, 1).
        const cv::Point red = c.format == F::bayerRG   ? cv::Point(0, 0)
                              : c.format == F::bayerGR ? cv::Point(1, 0)
                              : c.format == F::bayerGB ? cv::Point(0, 1)
                                                       : cv::Point(1, 1);
        // Looks at the pixels as well as the label: a wrong format with matching pixels, or the
        // reverse, fails one of the two checks.
        EXPECT_EQ(RedCell(Download(frames[0]->gpu_image)), red);
    }
}

// A region whose frames (after the turn) frame building cannot take, a height or width that is not 4k or
// 4k + 3, is refused when the run is started: nothing is written and no run starts, so a later Start runs.
TEST_F(CameraIdsTest, RegionsWhoseFramesCannotBeBuiltAreRefusedAtStart)
{
    struct Case {
        int width;
        int height;
        CameraRot rot;
        cv::Size frames;  // after the turn
        bool buildable;
    };
    // 41 is 4 * 10 + 1 and 42 is 4 * 10 + 2, both refused; 43 = 4 * 10 + 3 and 35 = 4 * 8 + 3 are
    // taken. The size in the message is the one after the turn: 41 x 64 under CW90 gives 64 x 41.
    // The 0 x 0 row stands for the whole sensor, turned to 48 x 64.
    const Case cases[] = {
        {64, 41, CameraRot::none, {64, 41}, false},  {64, 42, CameraRot::none, {64, 42}, false},
        {37, 40, CameraRot::none, {37, 40}, false},  {38, 40, CameraRot::CW180, {38, 40}, false},
        {41, 64, CameraRot::CW90, {64, 41}, false},  {40, 46, CameraRot::CW270, {46, 40}, false},
        {64, 40, CameraRot::none, {64, 40}, true},   {43, 40, CameraRot::CW90, {40, 43}, true},
        {39, 35, CameraRot::CW180, {39, 35}, true},  {0, 0, CameraRot::CW270, {48, 64}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} x {} rot {}", c.width, c.height, static_cast<int>(c.rot)));
        Use(SmallCamera());
        FaultApi calls;
        const ScopedApi installed(calls);
        CameraIds camera(0, 1.0);
        auto queue = Subscribe(camera);
        if (c.buildable) {
            camera.Start(0, 0, c.width, c.height, c.rot, CameraTrigger::none, -1);
        } else {
            try {
                camera.Start(0, 0, c.width, c.height, c.rot, CameraTrigger::none, -1);
                ADD_FAILURE() << "started";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument));
                const std::string text = fmt::format("frames of {} x {} pixels", c.frames.width, c.frames.height);
                EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
            }
            // The requested size is checked before the camera is touched.
            EXPECT_EQ(calls.Uses(Call::RegionWrite), 0u);
            // Acquisition starts on another thread, after Start; the pause gives a run that was
            // started by mistake time to show.
            kz::testing::Idle(20ms);
            EXPECT_EQ(calls.Uses(Call::AcquisitionStart), 0u);
            EXPECT_EQ(queue->Size(), 0u);
            // No run was left behind: a good region starts one.
            camera.Start(0, 0, 64, 48, c.rot, CameraTrigger::none, -1);
        }
        const auto frames = Take(*queue, 1);
        camera.Stop();
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_TRUE(frames[0]);
        // After a refusal the frame comes from the 64 x 48 run, so its size does not belong to the
        // row.
        if (c.buildable) {
            EXPECT_EQ(frames[0]->gpu_image.size(), c.frames);
        }
    }
}

// A camera that changes the region it is given into one whose frames cannot be built: refused after the
// write, before the run starts.
TEST_F(CameraIdsTest, RegionTheCameraTookIsCheckedToo)
{
    Use(SmallCamera());
    // A camera that takes one column fewer than it is asked for.
    RegionAdjusting calls([](Region& r) { r.width -= 1; });
    // 63 = 4 * 15 + 3 passes the check on the requested size; only the 62 = 4 * 15 + 2 that the
    // camera makes of it fails. The region therefore has to be checked again with what the camera
    // took.
    const ScopedApi installed(calls);
    CameraIds camera(0, 1.0);
    auto queue = Subscribe(camera);
    try {
        // Asked for 63 columns, it takes 62.
        camera.Start(0, 0, 63, 40, CameraRot::none, CameraTrigger::none, -1);
        ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument));
        EXPECT_NE(std::string(e.what()).find("frames of 62 x 40 pixels"), std::string::npos) << e.what();
    }
    // One write shows that this refusal came from the second check, after the region had been
    // written.
    EXPECT_EQ(calls.Uses(Call::RegionWrite), 1u);
    kz::testing::Idle(20ms);
    EXPECT_EQ(calls.Uses(Call::AcquisitionStart), 0u);
    // Asked for 64 columns, it takes 63.
    camera.Start(0, 0, 64, 40, CameraRot::none, CameraTrigger::none, -1);
    const auto frames = Take(*queue, 1);
    camera.Stop();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0]);
    EXPECT_EQ(frames[0]->gpu_image.size(), cv::Size(63, 40));
}

TEST_F(CameraIdsTest, BuffersAreSizedByTheRegionTheCameraTook)
{
    Use(SmallCamera());
    // A camera that rounds the width down to a multiple of 16.
    RegionAdjusting rounding([](Region& r) { r.width -= r.width % 16; });
    const ScopedApi installed(rounding);
    CameraIds camera(0, 1.0);
    auto queue = Subscribe(camera);
    // The camera makes 40 - 40 % 16 = 32 of the width, so the region is 32 x 20 and the turned
    // frame 20 x 32. Buffers laid out for 40 columns would give skewed rows.
    camera.Start(0, 0, 40, 20, CameraRot::CW90, CameraTrigger::none, -1);
    const auto frames = Take(*queue, 2);
    camera.Stop();
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_TRUE(frames[1]);
    EXPECT_EQ(frames[1]->gpu_image.size(), cv::Size(20, 32));
    EXPECT_TRUE(Equal(Download(frames[1]->gpu_image), [&] {
        // Uses the width the camera took, not the 40 that was asked for.
        cv::Mat expected = SceneImage(SmallCamera(), frames[1]->id, cv::Rect(0, 0, 32, 20));
        cv::rotate(expected, expected, cv::ROTATE_90_CLOCKWISE);
        return expected;
    }()));
}

TEST_F(CameraIdsTest, TimeoutReachesTheBufferWait)
{
    struct Case {
        int timeout_ms;
        std::string wait;
    };
    // -1 converted to an unsigned 32-bit value is 4294967295, the wait without limit; other values
    // are passed on unchanged.
    for (const Case& c : {Case{-1, "BufferWait 4294967295"}, Case{2500, "BufferWait 2500"}}) {
        SCOPED_TRACE(c.timeout_ms);
        Use(SmallCamera());
        Recorder calls;
        const ScopedApi installed(calls);
        CameraIds camera(0, 1.0);
        auto queue = Subscribe(camera);
        camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::none, c.timeout_ms);
        Take(*queue, 1);
        camera.Stop();
        const auto events = calls.Events();
        const auto waits = std::count_if(events.begin(), events.end(),
                                         [](const std::string& e) { return e.starts_with("BufferWait"); });
        // At least the reference buffer and the frame taken above; the next line demands that no
        // wait used another time-out.
        EXPECT_GE(waits, 2);
        EXPECT_EQ(std::count(events.begin(), events.end(), c.wait), waits);
    }
}

TEST_F(CameraIdsTest, UnreadableBufferGivesNoFrameAndTheRunGoesOn)
{
    // A table that hands out a wrong address for the buffer memory on one use.
    class WrongAddress : public FaultApi {
    public:
        Status BufferMemoryRead(BufferHandle buffer, BufferMemory* memory) override
        {
            const Status s = FaultApi::BufferMemoryRead(buffer, memory);
            // The third read belongs to exposure 4: the reference buffer's memory is not read, so
            // exposures 2, 3 and 4 are reads 1, 2 and 3.
            if (++reads == 3) {
                memory->data = &stray;
            }
            return s;
        }
        int reads = 0;
        // A real address, but not that of a buffer the run has announced, so the run must
        // recognise it as unknown rather than copy from it.
        std::uint8_t stray = 0;
    };
    struct Case {
        std::string name;
        Status status;  // of the failing read; kOk: the wrong address
    };
    // The middle row has a status that is neither kOk nor one of the named errors; it has to count
    // as a failed read too.
    for (const Case& c : {Case{"error", kError}, Case{"not a success", 0x1001}, Case{"unknown address", kOk}}) {
        SCOPED_TRACE(c.name);
        Use(SmallCamera());
        WrongAddress calls;
        const ScopedApi installed(calls);
        if (c.status != kOk) {
            calls.Fail(Call::BufferMemoryRead, 3, c.status);
        }
        CameraIds camera(0, 1.0);
        auto queue = Subscribe(camera);
        camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::rising, -1);
        Pulse();
        std::vector<FramePtr> frames;
        for (int k = 0; k < 4; ++k) {
            Pulse();
            // No frame comes for the third pulse, so waiting for one would only run into the
            // limit. A frame that did come would be taken in the next round and give the wrong
            // list of ids.
            if (k != 2) {
                auto next = Take(*queue, 1);
                ASSERT_EQ(next.size(), 1u);
                frames.push_back(next[0]);
            }
        }
        camera.Stop();
        const auto rest = Drain(*queue);
        // Only the end marker: the failed exposure left no null entry that a reader could take for
        // the end of the run.
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0], nullptr);
        // Exposure 1 was the reference; 4 could not be read.
        std::vector<std::uint64_t> ids;
        for (const auto& f : frames) {
            ASSERT_TRUE(f);
            ids.push_back(f->id);
            EXPECT_TRUE(Equal(Download(f->gpu_image), SceneImage(SmallCamera(), f->id, cv::Rect(0, 0, 64, 48))));
        }
        // The gap at 4 shows that ids come from the camera's exposures and are not counted up per
        // delivered frame.
        EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3, 5}));
    }
}

TEST_F(CameraIdsTest, TimeoutEndsTheRunWithOneEndMarkerAndOneReport)
{
    Use(SmallCamera());
    // Installed before the run starts, so that the report from the acquisition task is caught here
    // and can be counted.
    kz::testing::AssertCapture asserts;
    kz::testing::LogCapture log;
    FaultApi faults;
    const ScopedApi installed(faults);
    CameraIds camera(0, 1.0);
    auto queue = Subscribe(camera);
    camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::rising, 100);  // no pulse comes
    ASSERT_TRUE(Eventually([&] { return asserts.count() > 0; }));
    // Leaves time for a second report or a second end marker to appear, which the counts below
    // would catch.
    kz::testing::Idle(200ms);

    const auto rest = Drain(*queue);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], nullptr);
    EXPECT_EQ(asserts.count(), 1);
    const std::string raised = "[kz:200] Capture Ids [32772]: BufferWait: no buffer within 100 ms in ";
    int raised_lines = 0;
    int reports = 0;
    for (const auto& line : log.lines()) {
        // Only errors count here; lines below that level may come in any number.
        if (line.level < spdlog::level::err) {
            continue;
        }
        // Error lines are of two kinds: the task group's closing report, and the line that carries
        // the failure with its full text. Any other error line fails the test.
        if (line.text.starts_with("TaskGroup: system error [kz:200]")) {
            ++reports;
        } else {
            EXPECT_NE(line.text.find(raised), std::string::npos) << line.text;
            ++raised_lines;
        }
    }
    EXPECT_EQ(raised_lines, 1);
    EXPECT_EQ(reports, 1);
    // The run releases the camera's resources by itself when it fails; Stop has not been called
    // yet.
    EXPECT_EQ(faults.Uses(Call::AcquisitionStop), 1u);
    EXPECT_EQ(faults.Uses(Call::BufferRevokeAll), 1u);
    EXPECT_EQ(camera.GetFps(), 0.0);

    // The run is over: a new one starts, and Stop has nothing left to do for the old one.
    camera.Stop();
    EXPECT_EQ(queue->Size(), 0u);
    camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::none, 100);
    // Untriggered this time, so exposures come by themselves and the 100 ms limit is no obstacle.
    EXPECT_EQ(Take(*queue, 1).size(), 1u);
    camera.Stop();
}

TEST_F(CameraIdsTest, FailureBeforeAcquisitionStartEndsTheRunWithoutEndMarker)
{
    struct Case {
        Call call;
        std::uint64_t nth;
    };
    // BufferAnnounce fails on its second use, when one buffer has already been announced and must
    // be withdrawn again.
    for (const Case c : {Case{Call::BufferCountMin, 1}, Case{Call::BufferAnnounce, 2}, Case{Call::AcquisitionStart, 1}}) {
        SCOPED_TRACE(std::string(CallName(c.call)));
        Use(SmallCamera());
        kz::testing::AssertCapture asserts;
        FaultApi faults;
        const ScopedApi installed(faults);
        faults.Fail(c.call, c.nth, kError);
        CameraIds camera(0, 1.0);
        auto queue = Subscribe(camera);
        // Start itself does not throw in these cases: the failing calls are made by the
        // acquisition task, and the error is reported there.
        camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::none, -1);
        ASSERT_TRUE(Eventually([&] { return asserts.count() > 0; }));
        EXPECT_EQ(asserts.count(), 1);
        // An end marker closes a run that has begun acquiring; here readers have seen no run, so
        // they get none.
        EXPECT_EQ(queue->Size(), 0u);
        EXPECT_EQ(faults.Uses(Call::AcquisitionStop), 0u);
        // Buffers that were announced are withdrawn before their memory goes.
        EXPECT_EQ(faults.Uses(Call::BufferRevokeAll), c.call == Call::BufferCountMin ? 0u : 1u);
        // Stopping the failed run must not add the marker afterwards either.
        camera.Stop();
        EXPECT_EQ(queue->Size(), 0u);
    }
}

TEST_F(CameraIdsTest, StopReturnsWhileNoBufferArrives)
{
    // Triggered runs that get no pulse, with no time-out: waiting for the reference buffer, and later
    // waiting for the next frame.
    for (const int frames_before_stop : {0, 2}) {
        SCOPED_TRACE(frames_before_stop);
        Use(SmallCamera());
        kz::testing::LogCapture log;
        FaultApi faults;
        const ScopedApi installed(faults);
        CameraIds camera(0, 1.0);
        auto queue = Subscribe(camera);
        camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::rising, -1);
        if (frames_before_stop > 0) {
            // This pulse gives the reference buffer; the ones in the loop give a frame each.
            Pulse();
            for (int k = 0; k < frames_before_stop; ++k) {
                Pulse();
                ASSERT_EQ(Take(*queue, 1).size(), 1u);
            }
        }
        // Let the loop settle into its wait.
        const std::uint64_t waits = frames_before_stop == 0 ? 1 : frames_before_stop + 2;
        // With no frames the first wait is the one that hangs. With two frames, three waits have
        // returned, one for the reference and two for frames, and the fourth hangs: 2 + 2 = 4.
        ASSERT_TRUE(Eventually([&] { return faults.Uses(Call::BufferWait) >= waits; }));
        kz::testing::Idle(50ms);
        const auto before = std::chrono::steady_clock::now();
        // The wait has no time-out and no pulse will come, so Stop has to interrupt it; if it only
        // waited for the loop to end, it would never return.
        camera.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        const auto rest = Drain(*queue);
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0], nullptr);
        EXPECT_EQ(faults.Uses(Call::AcquisitionStop), 1u);
        // Being interrupted by Stop is a normal end and must not be logged as an error.
        for (const auto& line : log.lines()) {
            EXPECT_LT(line.level, spdlog::level::err) << line.text;
        }
    }
}

TEST_F(CameraIdsTest, DestructionDuringARunEndsItOnce)
{
    // Free-running, the loop is busy with frames when the camera goes; triggered, it sits in a
    // wait that nothing else would end.
    for (const auto trigger : {CameraTrigger::none, CameraTrigger::rising}) {
        SCOPED_TRACE(static_cast<int>(trigger));
        Use(SmallCamera());
        kz::testing::LogCapture log;
        // Declared outside the inner block, so the entries can still be read after the camera has
        // gone.
        std::shared_ptr<FrameQueue> queue;
        {
            auto camera = std::make_shared<CameraIds>(0, 1.0);
            queue = Subscribe(*camera);
            camera->Start(0, 0, 0, 0, CameraRot::CW90, trigger, -1);
            if (trigger == CameraTrigger::none) {
                ASSERT_EQ(Take(*queue, 3).size(), 3u);
            } else {
                // Only the reference exposure, so the triggered run is destroyed before it has
                // given a frame.
                Pulse();
            }
        }
        // Read without waiting: the destructor must have ended the run, marker included, by the
        // time it returns.
        const auto rest = Drain(*queue);
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.back(), nullptr);
        EXPECT_EQ(EndMarkers(rest), 1u);
        for (const auto& line : log.lines()) {
            EXPECT_LT(line.level, spdlog::level::err) << line.text;
        }
        // The camera was closed: it opens again.
        EXPECT_NO_THROW(CameraIds(0, 1.0));
    }
}

TEST_F(CameraIdsTest, CameraWithoutSubscriberStillAcquires)
{
    Use(SmallCamera());
    CameraIds camera(0, 1.0);
    camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::none, -1);
    // With nobody to take the frames, buffers still have to go back to the camera, or the count
    // would stop once they were used up.
    EXPECT_TRUE(Eventually([] { return camsim::Counters(0).value_or(camsim::SensorCounters{}).delivered > 20; }));
    // Subscribing during a run is allowed; the queue receives frames from then on.
    auto late = Subscribe(camera);
    EXPECT_EQ(Take(*late, 2).size(), 2u);
    camera.Stop();
}

// Frames held at once up to the sink's bound of frames in flight go back to the camera's pool and come out
// again with their buffers, rather than being destroyed and made anew. A reused frame keeps what was
// written into it (here a mark among its step times); a new one starts empty.
TEST_F(CameraIdsTest, FramesHeldUpToTheBoundInFlightAreReused)
{
    constexpr std::size_t kInFlight = 12;
    // Set before the camera is opened, so the bound is in place for whatever reads it while
    // opening or starting.
    Res::Set(static_cast<int>(kInFlight), "/camera/max_in_flight");
    Use(SmallCamera());
    CameraIds camera(0, 1.0);
    auto queue = Subscribe(camera);
    camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::rising, -1);
    Pulse();  // the reference buffer: no frame

    // One exposure at a time, each frame taken before the next (the camera has fewer buffers than that).
    const auto take_held = [&] {
        std::vector<FramePtr> held;
        for (std::size_t k = 0; k < kInFlight; ++k) {
            Pulse();
            const auto next = Take(*queue, 1);
            // Inserts the range instead of using next[0], because Take returns an empty vector
            // when the frame does not arrive; the size check after the call then reports it.
            held.insert(held.end(), next.begin(), next.end());
        }
        return held;
    };
    {
        // The frames are alive together inside this block, as many as the bound allows; its end
        // releases them in one go.
        const auto held = take_held();
        ASSERT_EQ(held.size(), kInFlight);
        for (const FramePtr& f : held) {
            ASSERT_TRUE(f);
            // Serves as the mark: if the same object comes out of the pool again, the entry is
            // still there.
            f->step_times["held"] = Frame::Clock::now();
        }
    }  // all given back at once
    const auto again = take_held();
    ASSERT_EQ(again.size(), kInFlight);
    // The first frame of the second round was taken from the pool by the acquisition loop while the first
    // round was still held; every later one is a frame given back.
    for (std::size_t k = 1; k < again.size(); ++k) {
        ASSERT_TRUE(again[k]);
        EXPECT_TRUE(again[k]->step_times.contains("held")) << "frame " << k << " of the second round is new";
    }
    camera.Stop();
}

// Messages

TEST_F(CameraIdsTest, TemperatureReachesTheCameraAndItsFrames)
{
    Use(SmallCamera());
    FaultApi faults;
    const ScopedApi installed(faults);
    CameraIds camera(0, 1.0);
    auto queue = Subscribe(camera);
    // The loop must have reached its first wait, or the message could be posted before its queue
    // is attached and be lost.
    ASSERT_TRUE(Eventually([&] { return faults.Uses(Call::MessageWait) > 0; }));

    ASSERT_TRUE(camsim::PostMessage(0, kMessageTemperature, 41.5));
    ASSERT_TRUE(Eventually([&] { return camera.GetTemperature() == 41.5; }));
    // Taken after the temperature has arrived, as the baseline: other messages must not raise the
    // number of value reads.
    const std::uint64_t values = faults.Uses(Call::MessageValueRead);

    // Other kinds are read and left alone.
    const std::uint64_t infos = faults.Uses(Call::MessageInfoRead);
    ASSERT_TRUE(camsim::PostMessage(0, kMessageHeartbeat, 0.0));
    ASSERT_TRUE(camsim::PostMessage(0, 9, 99.0));
    // Waits until both messages have been looked at; only then does an unchanged value count mean
    // that they were passed over and not just still waiting.
    ASSERT_TRUE(Eventually([&] { return faults.Uses(Call::MessageInfoRead) == infos + 2; }));
    EXPECT_EQ(faults.Uses(Call::MessageValueRead), values);
    EXPECT_EQ(camera.GetTemperature(), 41.5);

    camera.Start(0, 0, 0, 0, CameraRot::none, CameraTrigger::none, -1);
    const auto frames = Take(*queue, 2);
    camera.Stop();
    ASSERT_EQ(frames.size(), 2u);
    // The temperature is copied into frames as they are made, so it reaches readers without asking
    // the camera.
    EXPECT_EQ(frames[1]->celsius, 41.5);
    // Every message was given back.
    EXPECT_TRUE(Eventually([&] { return faults.Uses(Call::MessageRelease) == faults.Uses(Call::MessageInfoRead); }));
}

TEST_F(CameraIdsTest, MessageQueueOutlivesItsLoop)
{
    Use(SmallCamera());
    Recorder calls;
    // Makes the loop slow to come back from its wait. A destructor that did not wait for it would
    // destroy the queue within these 100 ms, and the order below would be wrong.
    calls.interrupted_wait_delay = 100ms;
    const ScopedApi installed(calls);
    {
        CameraIds camera(0, 1.0);
        ASSERT_TRUE(Eventually([&] { return calls.Uses(Call::MessageWait) == 1; }));  // attached
        ASSERT_TRUE(camsim::PostMessage(0, kMessageTemperature, 36.0));
        ASSERT_TRUE(Eventually([&] { return camera.GetTemperature() == 36.0; }));
        // The loop is back in its wait when the camera goes.
        ASSERT_TRUE(Eventually([&] { return calls.Uses(Call::MessageWait) == 2; }));
    }
    // Destruction must first interrupt the wait, then let the loop return, then destroy the queue
    // and at last close the camera; any earlier destroy would take the queue from under a wait in
    // progress.
    const int interrupt = calls.First("MessageQueueInterrupt");
    const int last_wait = calls.Last("MessageWait returned");
    const int destroy = calls.First("MessageQueueDestroy");
    const int close = calls.First("CameraClose");
    // First and Last give -1 for an absent entry. Checking these two is enough: the comparisons
    // below can only hold when the later two are present as well.
    ASSERT_GE(interrupt, 0);
    ASSERT_GE(last_wait, 0);
    EXPECT_LT(interrupt, last_wait);
    EXPECT_LT(last_wait, destroy);
    EXPECT_LT(destroy, close);
}

TEST_F(CameraIdsTest, FailingMessageWaitNeitherSpinsNorBlocksDestruction)
{
    Use(SmallCamera());
    kz::testing::LogCapture log;
    FaultApi faults;
    const ScopedApi installed(faults);
    // The failure starts with the first wait and goes on, so the loop never gets a good one.
    faults.Fail(Call::MessageWait, 1, kError, 0);
    {
        CameraIds camera(0, 1.0);
        ASSERT_TRUE(Eventually([&] { return faults.Uses(Call::MessageWait) > 0; }));
        // Fewer than 50 waits in 500 ms means an average pause of at least about 10 ms between
        // them.
        kz::testing::Idle(500ms);
        // Without a pause between failing waits this would be in the millions.
        EXPECT_LT(faults.Uses(Call::MessageWait), 50u);
        EXPECT_EQ(camera.GetTemperature(), 0.0);
    }
    // Logged once in spite of the repeated failures, so a broken queue does not flood the log.
    EXPECT_EQ(log.Count(spdlog::level::err, "CameraIds: message wait failed: Capture Ids [32769]: Injected fault in MessageWait"), 1);
}

TEST_F(CameraIdsTest, MessageLoopFailureLeavesTheTemperatureUnknown)
{
    Use(SmallCamera());
    FaultApi faults;
    const ScopedApi installed(faults);
    // Fails while the value is read, after the wait and the message's kind have come through, so
    // the loop is holding a message when the error strikes.
    faults.Fail(Call::MessageValueRead, 1, kNotFound);
    CameraIds camera(0, 1.0);
    ASSERT_TRUE(Eventually([&] { return faults.Uses(Call::MessageWait) > 0; }));  // attached
    ASSERT_TRUE(camsim::PostMessage(0, kMessageTemperature, 30.0));
    ASSERT_TRUE(Eventually([&] { return faults.Uses(Call::MessageValueRead) == 1; }));
    // Posted after the failure: the loop has ended, so this message is not picked up and the value
    // read stays at one use.
    ASSERT_TRUE(camsim::PostMessage(0, kMessageTemperature, 31.0));
    kz::testing::Idle(100ms);
    // Neither 30 nor 31 may appear: the first value could not be read and nobody read the second.
    EXPECT_EQ(camera.GetTemperature(), 0.0);
    EXPECT_EQ(faults.Uses(Call::MessageValueRead), 1u);
    // The message in hand when the read failed is still given back to the library.
    EXPECT_EQ(faults.Uses(Call::MessageRelease), 1u);
}

} // namespace
} // namespace kz
