// Library, enumeration, settings and last-error behaviour of the simulated camera library.

#include "sim_fixture.h"

#include <cmath>
#include <cstdlib>
#include <thread>

namespace kz::testing {
namespace {

using namespace camapi;

// Exercises the camera API through its status-returning calls against simulated cameras. Tests of
// the library itself call Configure, then LibraryInit, and work through count, list, open and
// close; the others let a SimCamera supply an open handle and use its settings. Most calls hand
// results back through pointers, so the tests check the status first and the written value after
// it. Refused calls get as much attention as accepted ones: which status they give, and for
// regions that the old value stays in place.
TEST(CamApiLibrary, CallsBeforeInitFailAndListDescribesEveryCamera)
{
    camsim::CameraConfig a = SmallCamera();
    a.model = "A-1";
    a.serial = "S-1";
    camsim::CameraConfig b = SmallCamera();
    b.model = "B-2";
    b.serial = "S-2";
    camsim::Configure({{a, b}});

    std::uint64_t count = 99;
    EXPECT_EQ(CameraCount(&count), kNotInitialized);
    ASSERT_EQ(LibraryInit(), kOk);
    ASSERT_EQ(CameraCount(&count), kOk);
    ASSERT_EQ(count, 2u);

    CameraDescriptor one[1]{};
    std::uint64_t room = 1;
    // The second argument is capacity on the way in and the needed count on the way out. With room
    // for one of two cameras the call reports kBufferTooSmall, sets room to 2 and still fills the
    // entry that fits.
    EXPECT_EQ(CameraList(one, &room), kBufferTooSmall);
    EXPECT_EQ(room, 2u);
    EXPECT_STREQ(one[0].model, "A-1");

    CameraDescriptor list[2]{};
    room = 2;
    ASSERT_EQ(CameraList(list, &room), kOk);
    EXPECT_STREQ(list[1].model, "B-2");
    EXPECT_STREQ(list[1].serial, "S-2");
    EXPECT_NE(list[0].device_id, list[1].device_id);

    CameraHandle cam = nullptr;
    ASSERT_EQ(CameraOpen(list[1].device_id, &cam), kOk);
    CameraHandle again = nullptr;
    // A camera can be opened once at a time, so an id that is already open gives kBusy while an id
    // that matches no camera gives kNotFound.
    EXPECT_EQ(CameraOpen(list[1].device_id, &again), kBusy);
    EXPECT_EQ(CameraOpen(list[1].device_id + 100, &again), kNotFound);
    EXPECT_EQ(CameraPrepare(cam), kOk);
    EXPECT_EQ(CameraClose(cam), kOk);
    // A closed handle must be recognised and refused, including by a second CameraClose.
    EXPECT_EQ(CameraPrepare(cam), kInvalidHandle);
    EXPECT_EQ(CameraClose(cam), kInvalidHandle);
    EXPECT_EQ(LibraryRelease(), kOk);
    EXPECT_EQ(CameraCount(&count), kNotInitialized);
}

TEST(CamApiLibrary, NoCameraConfiguredCountsZero)
{
    camsim::Configure({{}});
    ASSERT_EQ(LibraryInit(), kOk);
    // Starts non-zero so that the zero checked below must have been written by the call.
    std::uint64_t count = 7;
    ASSERT_EQ(CameraCount(&count), kOk);
    EXPECT_EQ(count, 0u);
    LibraryRelease();
}

TEST(CamApiLibraryDeathTest, ExitWithACameraStillAcquiringEndsCleanly)
{
    // The threadsafe style runs the test binary afresh for the child process instead of continuing
    // from a plain fork, which matters because threads may exist in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit handlers run in reverse order of registration, so LibraryRelease runs after the
    // destructors of statics that the library first constructs later on. The SimCamera is
    // allocated and never deleted, which leaves its acquisition running when exit begins.
    EXPECT_EXIT(
        {
            std::atexit([] { LibraryRelease(); });  // registered before the library is first used
            static SimCamera* const sim = new SimCamera(SmallCamera(camsim::Pacing::realtime));
            if (AcquisitionStart(sim->camera, kInfinite) != kOk) {
                // Codes 3 and 4 tell a failed start from a failed wait; either one fails the
                // expectation of code 0.
                std::exit(3);
            }
            BufferHandle buffer = nullptr;
            if (BufferWait(sim->camera, 10000, &buffer) != kOk) {
                std::exit(4);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CamApiLibrary, LastErrorTwoCallProtocolAndPerThread)
{
    SimCamera sim;
    const Region bad{0, 0, 1000, 1000};
    ASSERT_EQ(RegionWrite(sim.camera, &bad), kOutOfRange);

    std::int32_t code = 0;
    std::size_t size = 0;
    // With a null text pointer the call only reports the code and the size needed, which counts
    // the terminating zero.
    ASSERT_EQ(LastError(&code, nullptr, &size), kOk);
    EXPECT_EQ(code, static_cast<std::int32_t>(kOutOfRange));
    const std::string text = LastErrorText();
    EXPECT_EQ(size, text.size() + 1);
    EXPECT_NE(text.find("RegionWrite"), std::string::npos) << text;
    EXPECT_NE(text.find("1000x1000"), std::string::npos) << text;

    // One byte short: there is room for the characters but not for the terminator. The call must
    // refuse and write the full size back.
    std::string small(size - 1, '\0');
    std::size_t short_size = small.size();
    EXPECT_EQ(LastError(&code, small.data(), &short_size), kBufferTooSmall);
    EXPECT_EQ(short_size, size);

    // Another thread has its own last error, untouched by this thread's failure.
    std::int32_t other_code = -1;
    // other_code starts at -1, so the 0 seen after the join shows that LastError wrote it and that
    // this thread had no error of its own.
    std::thread([&] {
        std::size_t n = 0;
        LastError(&other_code, nullptr, &n);
    }).join();
    EXPECT_EQ(other_code, 0);
}

TEST(CamApiRegion, WriteReadsBackAndRefusalsLeaveItUnchanged)
{
    camsim::CameraConfig config = SmallCamera();
    config.offset_increment = 2;
    config.size_increment = 4;
    config.min_size = 16;
    SimCamera sim(config);

    Region r{};
    ASSERT_EQ(RegionRead(sim.camera, &r), kOk);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 0);
    EXPECT_EQ(r.width, 64);
    EXPECT_EQ(r.height, 48);

    // Meets every rule on the 64x48 sensor: offsets are multiples of 2, sizes are multiples of 4
    // and at least 16, and the far edges 2 + 32 = 34 and 4 + 20 = 24 lie inside.
    const Region good{2, 4, 32, 20};
    ASSERT_EQ(RegionWrite(sim.camera, &good), kOk);

    // Apart from the all-zero region, each entry breaks a single rule so that no other check can
    // hide a missing one. For example 68 is a multiple of 4 and fails on width alone, and 12 is a
    // multiple of 4 but below 16.
    const Region refused[] = {
        {0, 0, 68, 48},   // wider than the sensor
        {4, 0, 64, 48},   // leaves it on the right
        {0, 32, 64, 20},  // leaves it at the bottom
        {-2, 0, 32, 32},  // negative offset
        {1, 0, 32, 32},   // offset off its increment
        {0, 0, 30, 32},   // width off its increment
        {0, 0, 32, 34},   // height off its increment
        {0, 0, 12, 32},   // below the smallest size
        {0, 0, 0, 0},
    };
    for (const Region& bad : refused) {
        EXPECT_EQ(RegionWrite(sim.camera, &bad), kOutOfRange) << bad.x << "," << bad.y << " " << bad.width << "x" << bad.height;
        Region now{};
        ASSERT_EQ(RegionRead(sim.camera, &now), kOk);
        EXPECT_EQ(now.x, good.x);
        EXPECT_EQ(now.width, good.width);
        EXPECT_EQ(now.height, good.height);
    }
    EXPECT_EQ(RegionWrite(sim.camera, nullptr), kInvalidArgument);

    ASSERT_EQ(AcquisitionStart(sim.camera, kInfinite), kOk);
    // The region itself was accepted earlier; it is refused now only because acquisition is
    // running.
    EXPECT_EQ(RegionWrite(sim.camera, &good), kBadState);
}

TEST(CamApiFormat, ReportedFormatAndWritableSet)
{
    // An empty reported value makes the camera read as the format of its layout, while a given one
    // is returned as it is, even 0. The writable format follows the layout and not the reported
    // value.
    struct Case {
        camsim::SensorLayout layout;
        std::optional<std::uint32_t> reported;
        std::uint32_t read;
        std::uint32_t writable;
    };
    const Case cases[] = {
        {camsim::SensorLayout::mono, std::nullopt, kMono8, kMono8},
        {camsim::SensorLayout::mono, 0u, 0u, kMono8},
        {camsim::SensorLayout::mono, 0x01100003u, 0x01100003u, kMono8},
        {camsim::SensorLayout::bayer_gr, 0x01100010u, 0x01100010u, kBayerGR8},
        {camsim::SensorLayout::bayer_rg, std::nullopt, kBayerRG8, kBayerRG8},
        {camsim::SensorLayout::bayer_gb, std::nullopt, kBayerGB8, kBayerGB8},
        {camsim::SensorLayout::bayer_bg, std::nullopt, kBayerBG8, kBayerBG8},
    };
    for (const Case& c : cases) {
        camsim::CameraConfig config = SmallCamera();
        config.layout = c.layout;
        config.pixel_format = c.reported;
        SimCamera sim(config);
        std::uint32_t format = 1;
        ASSERT_EQ(PixelFormatRead(sim.camera, &format), kOk);
        EXPECT_EQ(format, c.read);
        for (const std::uint32_t candidate : {kMono8, kBayerRG8, kBayerGB8, kBayerBG8, kBayerGR8, 0x01100010u}) {
            const Status s = PixelFormatWrite(sim.camera, candidate);
            if (candidate == c.writable) {
                EXPECT_EQ(s, kOk);
                // A successful write replaces the configured reported value in later reads.
                ASSERT_EQ(PixelFormatRead(sim.camera, &format), kOk);
                EXPECT_EQ(format, candidate);
            } else {
                EXPECT_EQ(s, kNotSupported) << std::hex << candidate;
                EXPECT_TRUE(IsError(s));
            }
        }
    }
}

TEST(CamApiSettings, FrameRateExposureGainAndTrigger)
{
    camsim::CameraConfig mono = SmallCamera();
    mono.max_fps = 250.0;
    SimCamera sim(mono);
    CameraHandle cam = sim.camera;

    EXPECT_EQ(FrameRateAccess(cam), kAccessReadWrite);
    // The access result is a third kind of status, neither error nor success, so it has to be
    // compared by value.
    EXPECT_FALSE(IsError(kAccessReadWrite));
    EXPECT_FALSE(IsSuccess(kAccessReadWrite));
    double lo = 0;
    double hi = 0;
    double inc = -1;
    ASSERT_EQ(FrameRateRange(cam, &lo, &hi, &inc), kOk);
    EXPECT_EQ(hi, 250.0);
    EXPECT_LT(lo, hi);
    EXPECT_EQ(FrameRateWrite(cam, hi), kOk);
    // The upper limit itself is accepted: 250 passes and 251 does not.
    EXPECT_EQ(FrameRateWrite(cam, hi + 1), kOutOfRange);
    // NaN compares false with both limits, so a check written only as "below low or above high"
    // would let it through.
    EXPECT_EQ(FrameRateWrite(cam, std::nan("")), kOutOfRange);

    ASSERT_EQ(ExposureWrite(cam, 2500.0), kOk);
    double us = 0;
    ASSERT_EQ(ExposureRead(cam, &us), kOk);
    EXPECT_EQ(us, 2500.0);
    EXPECT_EQ(ExposureWrite(cam, 0.0), kOutOfRange);

    ASSERT_EQ(GainWrite(cam, kGainAnalog, kChannelAll, 2.0), kOk);
    double gain = 0;
    ASSERT_EQ(GainRead(cam, kGainAnalog, kChannelAll, &gain), kOk);
    EXPECT_EQ(gain, 2.0);
    // A mono sensor knows the colour channels but has no gain for them, hence kNotSupported; the
    // unknown channel 3 below is an invalid argument instead.
    for (const std::uint32_t channel : {kChannelRed, kChannelGreen, kChannelBlue}) {
        EXPECT_EQ(GainWrite(cam, kGainAnalog, channel, 2.0), kNotSupported) << channel;
        EXPECT_EQ(GainRead(cam, kGainAnalog, channel, &gain), kNotSupported) << channel;
    }
    EXPECT_EQ(GainWrite(cam, kGainAnalog, 3, 2.0), kInvalidArgument);
    EXPECT_EQ(GainWrite(cam, 0x1002, kChannelAll, 2.0), kNotSupported);
    EXPECT_EQ(GainWrite(cam, kGainAnalog, kChannelAll, 0.5), kOutOfRange);

    EXPECT_EQ(TriggerEdgeWrite(cam, kTriggerFalling), kOk);
    EXPECT_EQ(TriggerEdgeWrite(cam, 0), kInvalidArgument);
    EXPECT_EQ(TriggerConfigWrite(cam, kTriggerHardwareLine), kOk);
    EXPECT_EQ(TriggerConfigWrite(cam, 1), kNotSupported);
    EXPECT_EQ(TriggerEnable(cam, true), kOk);
}

TEST(CamApiSettings, ColourSensorHasChannelGains)
{
    camsim::CameraConfig config = SmallCamera();
    config.layout = camsim::SensorLayout::bayer_rg;
    SimCamera sim(config);
    const std::uint32_t channels[] = {kChannelRed, kChannelGreen, kChannelBlue, kChannelAll};
    // Writes the four distinct gains 1.5, 2.5, 3.5 and 4.5 before reading any back. This shows
    // that kChannelAll, written last, has its own value and does not overwrite the single
    // channels.
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(GainWrite(sim.camera, kGainAnalog, channels[i], 1.5 + static_cast<double>(i)), kOk);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        double gain = 0;
        ASSERT_EQ(GainRead(sim.camera, kGainAnalog, channels[i], &gain), kOk);
        EXPECT_EQ(gain, 1.5 + static_cast<double>(i));
    }
}

} // namespace
} // namespace kz::testing
