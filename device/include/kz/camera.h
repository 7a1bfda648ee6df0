#pragma once

#include "kz/async_queue.h"
#include "kz/camera_types.h"
#include "kz/frame.h"
#include "kz/gpu/gpu_mat.h"

#include <memory>
#include <opencv2/core.hpp>
#include <string>

namespace kz {

// The abstract camera: a source of frames with operations to start and stop acquisition, to read the frame
// rate, the temperature and the device names, and to set and read exposure time and gains.
//
// It is a fan-out sink of frame pointers: whoever wants the frames subscribes a queue, and the acquisition
// loop pushes every frame, in acquisition order and from the camera's own thread, into every subscribed
// queue. When a run that was started ends (Stop, destruction or an error) the camera pushes one empty
// pointer, so a subscriber sees an empty pointer as the end of a run.
//
// The operations are called on the UI thread. Every operation that talks to the camera throws
// std::system_error of the kz error category when the camera reports a failure. Cameras are owned through
// std::shared_ptr.
class Camera : public AsyncQueueSink<std::shared_ptr<Frame>> {
public:
    ~Camera() override = default;

    // Sets the sensor region (sensor pixels; a width or height below 1 selects the whole sensor) and the
    // trigger and starts the acquisition loop, which turns every image by rot. Fails when acquisition is
    // already running.
    virtual void Start(int x, int y, int width, int height, CameraRot rot, CameraTrigger trigger,
                       int timeout_ms) = 0;
    // Ends a running acquisition and returns when its loop has ended; does nothing when none runs.
    virtual void Stop() = 0;
    // Frames per second measured by the acquisition loop; 0.0 while no acquisition runs.
    virtual double GetFps() const = 0;
    // The last camera temperature in degrees Celsius; 0.0 while none has been reported.
    virtual double GetTemperature() const = 0;
    // The model and serial number as the camera reports them.
    virtual const std::string& GetModelName() const = 0;
    virtual const std::string& GetSerialNumber() const = 0;
    // Exposure time in milliseconds.
    virtual void SetExposureTime(double ms) = 0;
    virtual double GetExposureTime() const = 0;
    // The gain of all channels together.
    virtual void SetGain(double gain) = 0;
    virtual double GetGain() const = 0;
    // The gains of the red, green and blue channels.
    virtual void SetRgbGain(const CameraRgbGain& gain) = 0;
    virtual CameraRgbGain GetRgbGain() const = 0;

    // Puts the host image src onto the GPU turned clockwise by rot, into dst (resized to the result: after
    // CW90 and CW270 it has src's columns as rows). A rotation value outside none..CW270 leaves dst as it
    // was. Returns only when the GPU work has finished, so the memory behind src may be handed back to the
    // camera at once, also when it throws (the GPU layer's cv::Exception).
    //
    // Uses the camera's scratch images, which keep their memory from frame to frame: one call at a time
    // per camera (the acquisition loop's thread).
    void RotateToGpu(gpu::GpuMat& dst, const cv::Mat& src, CameraRot rot);

protected:
    Camera() = default;

private:
    gpu::GpuMat upload_image_;
    gpu::GpuMat transpose_image_;
};

// The Bayer layout of an image of source_size (before the turn) after it has been turned clockwise by rot:
// the arrangement found in the 2x2 cell that the turn brings to the top-left corner. Where a mirrored side
// of the image has an odd length, that cell differs from the one of an even-sized mosaic, so the size is
// needed. gray, RGB, any other format value and any rotation outside none..CW270 keep the format.
ImageFormat BayerRotate(CameraRot rot, ImageFormat format, cv::Size source_size);

// The Bayer layout of the region of a mosaic of format whose top-left pixel lies at offset (sensor pixels,
// not negative): a region at an odd column or row starts with another cell. gray, RGB and any other
// format value keep the format.
ImageFormat BayerShift(ImageFormat format, cv::Point offset);

} // namespace kz
