#pragma once

#include "kz/camera.h"
#include "kz/camera_api.h"
#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

namespace kz {

// The camera of the system, on the camera library (camera_api.h).
//
// The constructor opens the camera at the index, chooses an 8-bit pixel format, sets the frame rate to its
// maximum and starts the message loop, which keeps the latest camera temperature. Start writes the region
// and the trigger and starts the acquisition loop: every filled camera buffer becomes a pooled frame,
// stamped, turned onto the GPU and pushed to every subscribed queue; every tenth frame updates the frame
// rate from the camera's clock; the end of a run (Stop, destruction or an error) pushes one empty pointer.
// Both loops run on the camera's own pool of two threads.
//
// A call the camera reports as failed throws error camera_error (200) with the camera's text as detail;
// no camera at the index, or one that reports no pixel format, throws camera_error without detail; Start
// while a run is active throws not_ready (203), and Start with a region whose frames (after the turn) have
// a size that frame building cannot take throws invalid_argument and starts no run. A region at an odd
// offset of a colour sensor gives frames of the layout that starts at its top-left pixel. The operations are called on the UI thread with the event
// loop running; Stop and the destructor block it (the UI context keeps running) until the loops have ended,
// interrupting the camera's waits, so they return also while no buffer or message arrives.
class CameraIds : public Camera, public TaskGroup {
public:
    struct Impl;

    CameraIds(std::uint64_t index, double pixel_size_um);
    ~CameraIds() override;

    void Start(int x, int y, int width, int height, CameraRot rot, CameraTrigger trigger, int timeout_ms) override;
    void Stop() override;
    double GetFps() const override;
    double GetTemperature() const override;
    const std::string& GetModelName() const override;
    const std::string& GetSerialNumber() const override;
    void SetExposureTime(double ms) override;
    double GetExposureTime() const override;
    void SetGain(double gain) override;
    double GetGain() const override;
    void SetRgbGain(const CameraRgbGain& gain) override;
    CameraRgbGain GetRgbGain() const override;

    // Throws camera_error with LastErrorText as detail, at the caller's location, when the status is of
    // the error class; other statuses pass.
    static void CheckStatus(camapi::Status status, std::source_location where = std::source_location::current());
    // "Capture Ids [{code}]: {text}" of the calling thread's last camera failure.
    static std::string LastErrorText();

private:
    // The acquisition loop: one run, rows x columns of the region, each image turned by rot into a frame of
    // out_format (the region's layout after the turn); buffer waits end after timeout_ms (-1: no limit).
    asio::awaitable<void> AsyncCapture(int rows, int columns, CameraRot rot, ImageFormat out_format, int timeout_ms);
    // Throws invalid_argument when the frames of this region, turned by rot, have a size that frame
    // building cannot take.
    static void CheckBuildable(const camapi::Region& region, CameraRot rot);
    // The message loop: the temperature, until the message queue is interrupted.
    asio::awaitable<void> AsyncMessage();
    // The end of a run that reached the camera's acquisition start: acquisition stop, buffers revoked,
    // frame rate 0, an empty pointer to the subscribers.
    void StopAcquisition();
    // Marks the run as stopping and interrupts its buffer wait, so the loop ends at once.
    void InterruptAcquisition();

    std::unique_ptr<Impl> impl_;
};

// Reads the camera's pixel format, writes the 8-bit format of the same layout (Mono8 for anything not
// colour) and sets format to match. A camera that reports no format (0) throws camera_error.
void config_format(camapi::CameraHandle camera, ImageFormat& format);

} // namespace kz
