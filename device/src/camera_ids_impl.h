#pragma once

// The state of a CameraIds, shared by its set-up code and its two loops.

#include "kz/camera_api.h"
#include "kz/camera_ids.h"

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace kz {

struct CameraIds::Impl {
    Impl() = default;
    // Releases what the camera holds once its loops have ended: joins the pool, destroys the message queue
    // and closes the camera. Also the clean-up of a construction that failed after the camera was opened.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::string model;
    std::string serial;
    double pixel_size_um = 1.0;
    // Buffers of the current run whose memory could not be read.
    std::atomic<std::uint64_t> failed{0};
    // Written by the acquisition loop (0.0 outside a run) and the message loop (0.0 until the first
    // temperature and after the loop has ended).
    std::atomic<double> fps{0.0};
    std::atomic<double> celsius{0.0};
    // The pixel layout before rotation, chosen at construction.
    ImageFormat format = ImageFormat::gray;
    camapi::MessageQueueHandle queue = nullptr;
    camapi::CameraHandle camera = nullptr;
    // The region as read right after opening: the whole sensor.
    camapi::Region sensor_roi{};
    asio::thread_pool pool{2};
    TaskGroup::Handle acquisition_task;

    // Orders a stop request against the run's acquisition: a buffer wait is interrupted only while the
    // camera acquires for this run, so no interrupt is left over for a later run.
    std::mutex run_mutex;
    bool acquiring = false;       // between acquisition start and the end of the run
    bool stop_requested = false;  // Stop or the destructor asked the current run to end
};

} // namespace kz
