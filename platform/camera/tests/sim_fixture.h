#pragma once

// A simulated camera opened through the camera API, with buffers owned by the fixture.

#include "kz/camera_api.h"
#include "kz/camera_sim.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kz::testing {

// Text of the calling thread's last camera error.
inline std::string LastErrorText()
{
    std::int32_t code = 0;
    std::size_t size = 0;
    camapi::LastError(&code, nullptr, &size);
    std::string text(size, '\0');
    camapi::LastError(&code, text.data(), &size);
    text.resize(size > 0 ? size - 1 : 0);
    return text;
}

// A small, quick camera: 64x48 with a sparse scene.
inline camsim::CameraConfig SmallCamera(camsim::Pacing pacing = camsim::Pacing::step)
{
    camsim::CameraConfig c;
    c.width = 64;
    c.height = 48;
    c.pacing = pacing;
    c.message_period_ms = 0;
    c.scene.particles = 2;
    c.scene.diameter_max_px = 12;
    return c;
}

class SimCamera {
public:
    explicit SimCamera(const camsim::CameraConfig& config = SmallCamera(), std::size_t buffers = 3)
    {
        camsim::Configure({{config}});
        EXPECT_EQ(camapi::LibraryInit(), camapi::kOk);
        camapi::CameraDescriptor d{};
        std::uint64_t n = 1;
        EXPECT_EQ(camapi::CameraList(&d, &n), camapi::kOk);
        EXPECT_EQ(camapi::CameraOpen(d.device_id, &camera), camapi::kOk);
        camapi::Region r{};
        EXPECT_EQ(camapi::RegionRead(camera, &r), camapi::kOk);
        Announce(buffers, static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height));
    }

    ~SimCamera()
    {
        camapi::AcquisitionStop(camera);
        camapi::BufferRevokeAll(camera);
        camapi::CameraClose(camera);
        camapi::LibraryRelease();
    }

    SimCamera(const SimCamera&) = delete;
    SimCamera& operator=(const SimCamera&) = delete;

    void Announce(std::size_t count, std::size_t bytes)
    {
        for (std::size_t i = 0; i < count; ++i) {
            memory.emplace_back(bytes);
            EXPECT_EQ(camapi::BufferAnnounce(camera, memory.back().data(), bytes, nullptr), camapi::kOk);
        }
    }

    // Waits for a buffer and returns its frame id (0 on failure, with the status in status).
    std::uint64_t WaitId(camapi::BufferHandle& buffer, camapi::Status& status, std::uint32_t timeout_ms = 10000)
    {
        status = camapi::BufferWait(camera, timeout_ms, &buffer);
        std::uint64_t id = 0;
        if (status == camapi::kOk) {
            EXPECT_EQ(camapi::BufferFrameId(buffer, &id), camapi::kOk);
        }
        return id;
    }

    camapi::CameraHandle camera = nullptr;
    std::vector<std::vector<std::uint8_t>> memory;
};

} // namespace kz::testing
