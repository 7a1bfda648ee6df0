// Buffers and acquisition of the simulated camera: queue order, lost exposures, time-outs, interrupts,
// triggers, pacing, and the pixels written into the buffers.

#include "sim_fixture.h"

#include "kz/camera_scene.h"

#include <chrono>
#include <opencv2/core.hpp>
#include <cstring>
#include <future>
#include <thread>

namespace kz::testing {
namespace {

using namespace camapi;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Follows buffers through their cycle: announced memory waits in a free queue, an exposure fills
// it, a wait delivers it and a requeue makes it free again. Frame ids count exposures, so the
// tests read lost frames from gaps in the ids. The cases cover step, realtime and free pacing, and
// the ways a wait can end without a frame: time-out, interrupt, stop and close. Data gives the
// memory behind a delivered buffer, which lets a test tell which announced block was filled and
// compare its pixels.
void* Data(BufferHandle buffer)
{
    BufferMemory memory{};
    EXPECT_EQ(BufferMemoryRead(buffer, &memory), kOk);
    return memory.data;
}

TEST(CamApiBuffers, FilledInFreeQueueOrderAndDeliveredFirstInFirstOut)
{
    SimCamera sim;  // step pacing, three buffers
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);

    Status s = kOk;
    BufferHandle a = nullptr;
    BufferHandle b = nullptr;
    BufferHandle c = nullptr;
    BufferHandle d = nullptr;
    EXPECT_EQ(sim.WaitId(a, s), 1u);
    EXPECT_EQ(sim.WaitId(b, s), 2u);
    EXPECT_EQ(Data(a), sim.memory[0].data());
    EXPECT_EQ(Data(b), sim.memory[1].data());
    ASSERT_EQ(BufferRequeue(sim.camera, a), kOk);
    EXPECT_EQ(BufferRequeue(sim.camera, a), kBadState);  // not delivered any more
    // The third buffer was already in the free queue when the first was requeued, so it is filled
    // before the first comes round again.
    EXPECT_EQ(sim.WaitId(c, s), 3u);
    EXPECT_EQ(Data(c), sim.memory[2].data());
    EXPECT_EQ(sim.WaitId(d, s), 4u);
    EXPECT_EQ(d, a);  // the requeued buffer went to the back of the free queue

    // Step pacing stamps the camera clock one frame period per exposure.
    double lo = 0;
    double fps = 0;
    double inc = 0;
    // The upper limit of the range is used as the current rate, since the test sets no other.
    ASSERT_EQ(FrameRateRange(sim.camera, &lo, &fps, &inc), kOk);
    std::uint64_t t3 = 0;
    std::uint64_t t4 = 0;
    ASSERT_EQ(BufferTimestamp(c, &t3), kOk);
    ASSERT_EQ(BufferTimestamp(d, &t4), kOk);
    // Timestamps are in nanoseconds: at 200 frames per second, for instance, the step would be 1e9
    // / 200 = 5,000,000.
    EXPECT_EQ(t4 - t3, static_cast<std::uint64_t>(std::llround(1e9 / fps)));
}

TEST(CamApiBuffers, ExposuresWithoutFreeBufferLeaveIdGaps)
{
    SimCamera sim(SmallCamera(), 2);
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);
    Status s = kOk;
    BufferHandle a = nullptr;
    BufferHandle b = nullptr;
    BufferHandle c = nullptr;
    EXPECT_EQ(sim.WaitId(a, s), 1u);
    EXPECT_EQ(sim.WaitId(b, s), 2u);
    // Both buffers are held: the next two exposures are lost and their waits time out.
    sim.WaitId(c, s, 0);
    EXPECT_EQ(s, kTimeout);
    sim.WaitId(c, s, 0);
    EXPECT_EQ(s, kTimeout);
    ASSERT_EQ(BufferRequeue(sim.camera, a), kOk);
    // Ids 3 and 4 went to the lost exposures, so the next frame is 5. The counters agree: 5
    // exposures = 2 lost + 3 delivered.
    EXPECT_EQ(sim.WaitId(c, s), 5u);
    const auto counters = camsim::Counters(0);
    ASSERT_TRUE(counters);
    EXPECT_EQ(counters->exposures, 5u);
    EXPECT_EQ(counters->lost, 2u);
    EXPECT_EQ(counters->delivered, 3u);
}

TEST(CamApiBuffers, RealtimeSensorLosesFramesWhileBuffersAreHeld)
{
    camsim::CameraConfig config = SmallCamera(camsim::Pacing::realtime);
    config.max_fps = 200.0;
    SimCamera sim(config, 2);
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);
    Status s = kOk;
    BufferHandle a = nullptr;
    BufferHandle b = nullptr;
    const std::uint64_t first = sim.WaitId(a, s);
    ASSERT_EQ(s, kOk);
    const std::uint64_t second = sim.WaitId(b, s);
    ASSERT_EQ(s, kOk);
    // Only the order is checked, because a sensor running on real time may lose an exposure
    // between two waits.
    EXPECT_GT(second, first);
    std::this_thread::sleep_for(200ms);  // about 40 frame periods with no free buffer
    ASSERT_EQ(BufferRequeue(sim.camera, a), kOk);
    BufferHandle c = nullptr;
    const std::uint64_t third = sim.WaitId(c, s);
    ASSERT_EQ(s, kOk);
    // An id more than one past the second proves a gap. With ids 2 and 43, for example, 43 - 2 - 1
    // = 40 exposures were lost between them; the counter may be higher because it also covers
    // losses elsewhere.
    EXPECT_GT(third, second + 1);
    EXPECT_GE(camsim::Counters(0)->lost, third - second - 1);

    // Realtime timestamps are never closer than the frame period.
    ASSERT_EQ(BufferRequeue(sim.camera, b), kOk);
    // Both buffers must be free again before the spacing is measured, or the loop would start
    // short of one.
    ASSERT_EQ(BufferRequeue(sim.camera, c), kOk);
    std::uint64_t previous = 0;
    for (int i = 0; i < 5; ++i) {
        BufferHandle x = nullptr;
        sim.WaitId(x, s);
        ASSERT_EQ(s, kOk);
        std::uint64_t t = 0;
        ASSERT_EQ(BufferTimestamp(x, &t), kOk);
        if (i > 0) {
            // 200 frames per second gives a period of 5,000,000 ns; 1000 ns are allowed for
            // rounding.
            EXPECT_GE(t - previous, 5'000'000u - 1000u);
        }
        previous = t;
        ASSERT_EQ(BufferRequeue(sim.camera, x), kOk);
    }
}

TEST(CamApiBuffers, FreePacingLosesNothing)
{
    SimCamera sim(SmallCamera(camsim::Pacing::free), 2);
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);
    // Fifty frames pass through two buffers, so each one must be requeued before the next round.
    // The ids have to run from 1 to 50 without a gap.
    for (std::uint64_t expected = 1; expected <= 50; ++expected) {
        Status s = kOk;
        BufferHandle x = nullptr;
        ASSERT_EQ(sim.WaitId(x, s), expected);
        ASSERT_EQ(BufferRequeue(sim.camera, x), kOk);
    }
    EXPECT_EQ(camsim::Counters(0)->lost, 0u);
}

TEST(CamApiBuffers, TriggeredSensorExposesOnlyOnPulses)
{
    for (const camsim::Pacing pacing : {camsim::Pacing::step, camsim::Pacing::realtime, camsim::Pacing::free}) {
        SimCamera sim(SmallCamera(pacing));
        ASSERT_EQ(TriggerEdgeWrite(sim.camera, kTriggerRising), kOk);
        ASSERT_EQ(TriggerConfigWrite(sim.camera, kTriggerHardwareLine), kOk);
        ASSERT_EQ(TriggerEnable(sim.camera, true), kOk);
        ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);

        const auto start = Clock::now();
        BufferHandle x = nullptr;
        // Without a pulse the wait must last its full time in all three pacings, step included.
        // The clock is read before the call, so the measured time cannot come out shorter than the
        // wait.
        EXPECT_EQ(BufferWait(sim.camera, 50, &x), kTimeout);
        EXPECT_GE(Clock::now() - start, 50ms);
        EXPECT_NE(LastErrorText().find("50 ms"), std::string::npos);

        ASSERT_TRUE(camsim::TriggerPulse(0));
        Status s = kOk;
        // The first pulse gives id 1, so the wait that timed out before it used up no exposure.
        // One pulse yields one frame, and the wait after it times out again.
        EXPECT_EQ(sim.WaitId(x, s), 1u) << static_cast<int>(pacing);
        EXPECT_EQ(BufferWait(sim.camera, 20, &x), kTimeout);
    }
    EXPECT_FALSE(camsim::TriggerPulse(0));  // closed
}

TEST(CamApiBuffers, InterruptEndsThePendingWaitOrElseTheNext)
{
    SimCamera sim;
    // Triggered and never pulsed, so no frame can end the infinite wait; only the interrupt can.
    ASSERT_EQ(TriggerEnable(sim.camera, true), kOk);
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);

    auto pending = std::async(std::launch::async, [&] {
        BufferHandle x = nullptr;
        return BufferWait(sim.camera, kInfinite, &x);
    });
    // Whether the interrupt comes before the wait has begun or during it, the wait ends interrupted.
    ASSERT_EQ(BufferWaitInterrupt(sim.camera), kOk);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pending.get(), kInterrupted);

    // With no wait pending the interrupt is kept for the next one, once.
    ASSERT_EQ(TriggerEnable(sim.camera, false), kOk);
    ASSERT_EQ(BufferWaitInterrupt(sim.camera), kOk);
    BufferHandle x = nullptr;
    EXPECT_EQ(BufferWait(sim.camera, 1000, &x), kInterrupted);
    EXPECT_EQ(BufferWait(sim.camera, 1000, &x), kOk);

    // Stopping acquisition drops an interrupt that no wait took.
    ASSERT_EQ(BufferRequeue(sim.camera, x), kOk);
    ASSERT_EQ(BufferWaitInterrupt(sim.camera), kOk);
    ASSERT_EQ(AcquisitionStop(sim.camera), kOk);
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);
    EXPECT_EQ(BufferWait(sim.camera, 1000, &x), kOk);
}

TEST(CamApiBuffers, StopAndCloseEndPendingWaits)
{
    for (const bool close : {false, true}) {
        SimCamera sim(SmallCamera(camsim::Pacing::realtime));
        ASSERT_EQ(TriggerEnable(sim.camera, true), kOk);
        ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);
        auto pending = std::async(std::launch::async, [&] {
            BufferHandle x = nullptr;
            return BufferWait(sim.camera, kInfinite, &x);
        });
        // The waiter may not have started yet; then it finds the acquisition stopped (or the camera closed).
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(close ? CameraClose(sim.camera) : AcquisitionStop(sim.camera), kOk);
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        const Status s = pending.get();
        // Which status comes back depends on timing: kInterrupted for a wait cut off while
        // blocked, kBadState for one begun after the stop, kInvalidHandle for one begun after the
        // close.
        EXPECT_TRUE(s == kInterrupted || s == kBadState || s == kInvalidHandle) << std::hex << s;
    }
}

TEST(CamApiBuffers, AcquisitionAndAnnounceRefusals)
{
    SimCamera sim(SmallCamera(), 0);
    EXPECT_EQ(AcquisitionStart(sim.camera, kInfinite), kBadState);  // no buffers
    // 256 bytes hold a 16x16 region at one byte per pixel, but not the full 64x48 frame of 3072
    // bytes.
    std::vector<std::uint8_t> small(256);
    ASSERT_EQ(BufferAnnounce(sim.camera, small.data(), small.size(), nullptr), kOk);
    // The same memory may not be announced twice.
    EXPECT_EQ(BufferAnnounce(sim.camera, small.data(), small.size(), nullptr), kInvalidArgument);
    EXPECT_EQ(BufferAnnounce(sim.camera, nullptr, 64 * 48, nullptr), kInvalidArgument);
    // The size is checked against the region when acquisition starts, not when the buffer is
    // announced.
    EXPECT_EQ(AcquisitionStart(sim.camera, kInfinite), kBufferTooSmall);

    // A smaller region fits the buffer.
    const Region r{0, 0, 16, 16};
    ASSERT_EQ(RegionWrite(sim.camera, &r), kOk);
    // A limited number of frames is refused; the accepted starts here pass kInfinite.
    EXPECT_EQ(AcquisitionStart(sim.camera, 10), kNotSupported);
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);
    EXPECT_EQ(AcquisitionStart(sim.camera, kInfinite), kBadState);
    EXPECT_EQ(BufferRevokeAll(sim.camera), kBadState);
    BufferHandle x = nullptr;
    ASSERT_EQ(BufferWait(sim.camera, 1000, &x), kOk);
    BufferMemory memory{};
    ASSERT_EQ(BufferMemoryRead(x, &memory), kOk);
    EXPECT_EQ(memory.size, 256u);

    ASSERT_EQ(AcquisitionStop(sim.camera), kOk);
    // Once stopped, a wait reports the wrong state rather than a time-out, even with zero time to
    // wait.
    EXPECT_EQ(BufferWait(sim.camera, 0, &x), kBadState);
    ASSERT_EQ(BufferRevokeAll(sim.camera), kOk);
    std::uint64_t id = 0;
    // Revoking ends the life of the buffer handles, so x is refused from here on although it had
    // been delivered.
    EXPECT_EQ(BufferFrameId(x, &id), kInvalidHandle);
    EXPECT_EQ(BufferRequeue(sim.camera, x), kInvalidHandle);
    EXPECT_EQ(AcquisitionStart(sim.camera, kInfinite), kBadState);
}

TEST(CamApiBuffers, BufferHoldsTheSceneFrameOfItsId)
{
    camsim::CameraConfig config = SmallCamera();
    config.layout = camsim::SensorLayout::bayer_gb;
    config.scene.particles = 6;
    SimCamera sim(config);
    const Region region{3, 5, 40, 30};
    ASSERT_EQ(RegionWrite(sim.camera, &region), kOk);
    ASSERT_EQ(ExposureWrite(sim.camera, config.exposure_reference_us * 1.2), kOk);
    ASSERT_EQ(GainWrite(sim.camera, kGainAnalog, kChannelBlue, 1.5), kOk);
    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);

    // A second generator with the same scene and sensor size renders the expected pixels, which
    // works only if a frame depends on nothing but its id and the settings.
    const camsim::SceneGenerator scene(config.scene, config.width, config.height);
    camsim::RenderSettings settings;
    settings.region = {3, 5, 40, 30};
    settings.layout = config.layout;
    // Brightness is exposure over the reference exposure, here 1.2. The gains are in red, green,
    // blue order and match the single blue gain written above.
    settings.brightness = 1.2;
    settings.channel_gain = {1.0, 1.0, 1.5};
    for (int i = 0; i < 3; ++i) {
        Status s = kOk;
        BufferHandle x = nullptr;
        const std::uint64_t id = sim.WaitId(x, s);
        ASSERT_EQ(s, kOk);
        cv::Mat expected;
        scene.Render(id, settings, expected);
        // Wraps the buffer memory as 30 rows of 40 pixels without copying, so the comparison has
        // to come before the requeue.
        const cv::Mat got(30, 40, CV_8UC1, Data(x));
        // The infinity norm is the largest difference of any pixel; zero means that the images are
        // identical.
        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << "frame " << id;
        ASSERT_EQ(BufferRequeue(sim.camera, x), kOk);
    }
}

} // namespace
} // namespace kz::testing
