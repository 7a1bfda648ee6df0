// Cameras from the device registry, made from their configuration on the simulated camera library.
#include "kz/async_queue.h"
#include "kz/camera.h"
#include "kz/camera_sim.h"
#include "kz/camera_sink.h"
#include "kz/devices.h"
#include "kz/res.h"
#include "kz/testing/event_loop_scope.h"
#include "kz/testing/test_env.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <spdlog/spdlog.h>

#include <optional>
#include <string>

namespace kz {
namespace {

using json = nlohmann::json;
using FrameQueue = AsyncQueue<std::shared_ptr<Frame>>;
using kz::testing::Eventually;

// OpenCV's own worker threads are invisible to the thread checker; keep its work on the calling thread.
const bool kOpenCvOnCallingThread = [] {
    cv::setNumThreads(1);
    return true;
}();

// A small camera that makes one exposure per buffer wait.
camsim::CameraConfig SmallCamera(int width = 64, int height = 48)
{
    camsim::CameraConfig c;
    c.width = width;
    c.height = height;
    c.pacing = camsim::Pacing::step;
    c.message_period_ms = 0;
    return c;
}

class DevicesCameraTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        camsim::Configure({{SmallCamera()}});
        // No instrument: cameras do not need one.
        Res::Set(std::string("/nonexistent/avalon"), "/device/avalon/port");
        Devices::Init();
    }
    void TearDown() override
    {
        Devices::Shutdown();
        // The settings a test made are dropped: the next test starts from the stored configuration.
        Res::LoadConfig();
    }

    static void Configure(const json& cfg) { Res::Set(cfg, "/device/cameras/main"); }

    // The first frame the camera delivers after subscribing.
    static std::shared_ptr<Frame> FirstFrame(Camera& camera)
    {
        auto queue = std::make_shared<FrameQueue>();
        camera.Subscribe(queue);
        std::shared_ptr<Frame> frame;
        auto pop = [](std::shared_ptr<FrameQueue> q, std::shared_ptr<Frame>* out) -> asio::awaitable<void> {
            *out = co_await q->AsyncPop();
        };
        EXPECT_TRUE(Eventually([&] { return queue->Size() > 0; }));
        if (queue->Size() > 0) {
            EXPECT_FALSE(EventLoop::Run(pop(queue, &frame)));
        }
        camera.Unsubscribe(queue);
        return frame;
    }

    kz::testing::EventLoopScope loop;
};

TEST_F(DevicesCameraTest, IdsCameraIsMadeFromItsConfigurationAndCached)
{
    // The rotation and trigger texts count exactly; a text of another case is no rotation.
    struct Case {
        const char* rot;
        int rows;
        int cols;
    };
    for (const Case& c : {Case{"CW90", 32, 16}, Case{"cw90", 16, 32}, Case{"none", 16, 32}}) {
        SCOPED_TRACE(c.rot);
        Configure({{"driver", "ids"}, {"pixel_size_um", 2.5}, {"w", 32}, {"h", 16}, {"rot", c.rot},
                   {"trigger", "both"}, {"gain", 2.0}});
        const std::shared_ptr<Camera> camera = Devices::GetCamera("main");
        ASSERT_TRUE(camera);
        EXPECT_EQ(Devices::GetCamera("main"), camera);
        EXPECT_DOUBLE_EQ(camera->GetGain(), 2.0);
        const std::shared_ptr<Frame> frame = FirstFrame(*camera);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->gpu_image.rows(), c.rows);
        EXPECT_EQ(frame->gpu_image.cols(), c.cols);
        EXPECT_DOUBLE_EQ(frame->pixel_size_um, 2.5);
        // A fresh registry makes the camera again from the configuration.
        Devices::Shutdown();
        Devices::Init();
    }
}

TEST_F(DevicesCameraTest, NoCameraIsEmptyAndNotCached)
{
    struct Case {
        const char* what;
        std::optional<json> cfg;
    };
    const Case cases[] = {
        {"not configured", std::nullopt},
        {"another driver", json{{"driver", "usb"}}},
        {"a member of the wrong type", json{{"driver", "ids"}, {"x", "left"}}},
        {"a region the camera refuses", json{{"driver", "ids"}, {"w", 100000}, {"h", 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.cfg) {
            Configure(*c.cfg);
        }
        EXPECT_FALSE(Devices::GetCamera("main"));
        EXPECT_FALSE(Devices::GetCamera("main"));
        // Nothing was cached: the next request reads the configuration again.
        Configure({{"driver", "ids"}});
        EXPECT_TRUE(Devices::GetCamera("main"));
        Devices::Shutdown();
        Devices::Init();
    }

    // No camera at the index at all.
    camsim::Configure(camsim::SimConfig{{}});
    Configure({{"driver", "ids"}});
    EXPECT_FALSE(Devices::GetCamera("main"));
}

TEST_F(DevicesCameraTest, CameraSinkDeliversBuiltFrames)
{
    // Large enough for frame building.
    camsim::Configure({{SmallCamera(256, 192)}});
    Configure({{"driver", "ids"}});
    std::shared_ptr<CameraSink> sink = Devices::GetCameraSink("main");
    ASSERT_TRUE(sink);
    EXPECT_EQ(Devices::GetCameraSink("main"), sink);
    ASSERT_TRUE(sink->GetCamera());
    EXPECT_EQ(sink->GetCamera(), Devices::GetCamera("main"));

    auto queue = std::make_shared<FrameQueue>();
    sink->Subscribe(queue);
    ASSERT_TRUE(Eventually([&] { return queue->Size() >= 2; }));
    sink->Unsubscribe(queue);
    std::vector<std::shared_ptr<Frame>> frames(2);
    auto pop = [](std::shared_ptr<FrameQueue> q, std::shared_ptr<Frame>* out) -> asio::awaitable<void> {
        *out = co_await q->AsyncPop();
    };
    for (auto& frame : frames) {
        ASSERT_FALSE(EventLoop::Run(pop(queue, &frame)));
        ASSERT_TRUE(frame);
        // Built: the processed image, a quarter of the sensor in each direction, is there.
        EXPECT_EQ(frame->gpu_image.size(), cv::Size(256, 192));
        EXPECT_EQ(frame->processed_host.size(), cv::Size(64, 48));
        EXPECT_FALSE(frame->quarter_host.empty());
    }
    EXPECT_LT(frames[0]->id, frames[1]->id);

    // Shut-down lets the sink and the camera go.
    const std::weak_ptr<CameraSink> weak_sink = sink;
    const std::weak_ptr<Camera> weak_camera = sink->GetCamera();
    sink.reset();
    Devices::Shutdown();
    EXPECT_TRUE(weak_sink.expired());
    EXPECT_TRUE(weak_camera.expired());
}

TEST_F(DevicesCameraTest, CameraSinkWithoutCameraIsIdle)
{
    Configure({{"driver", "usb"}});
    for (const char* name : {"main", "absent"}) {
        SCOPED_TRACE(name);
        kz::testing::LogCapture log;
        const std::shared_ptr<CameraSink> sink = Devices::GetCameraSink(name);
        ASSERT_TRUE(sink);
        EXPECT_FALSE(sink->GetCamera());
        EXPECT_EQ(Devices::GetCameraSink(name), sink);
        // Said once, when the sink is made.
        EXPECT_EQ(log.Count(spdlog::level::warn,
                            fmt::format("Devices: camera sink '{}' has no camera; it stays idle", name)),
                  1);
        auto queue = std::make_shared<FrameQueue>();
        sink->Subscribe(queue);
        kz::testing::Idle(std::chrono::milliseconds(200));
        EXPECT_EQ(queue->Size(), 0u);
        EXPECT_FALSE(sink->GetLastFrame());
    }
    // A configuration error reaches the caller and no sink is kept for it: the next request makes one
    // over the camera, which must be large enough for frame building.
    camsim::Configure({{SmallCamera(256, 192)}});
    Res::Set(json::object(), "/device/cameras/later");
    EXPECT_THROW(Devices::GetCameraSink("later"), json::exception);
    Res::Set(json{{"driver", "ids"}}, "/device/cameras/later");
    const std::shared_ptr<CameraSink> later = Devices::GetCameraSink("later");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->GetCamera());
}

TEST_F(DevicesCameraTest, ConfigurationWithoutDriverRaises)
{
    struct Case {
        json cfg;
        int id;
    };
    const Case cases[] = {
        {json::object(), 403},
        {json{{"driver", 1}}, 302},
        {json(5), 304},
    };
    for (const Case& c : cases) {
        Configure(c.cfg);
        try {
            Devices::GetCamera("main");
            ADD_FAILURE() << c.cfg.dump() << ": no error";
        } catch (const json::exception& e) {
            EXPECT_EQ(e.id, c.id) << c.cfg.dump() << ": " << e.what();
            if (c.id == 403) {
                EXPECT_NE(std::string(e.what()).find("'driver'"), std::string::npos) << e.what();
            }
        }
    }
}

} // namespace
} // namespace kz
