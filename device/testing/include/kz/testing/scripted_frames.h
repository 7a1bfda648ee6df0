#pragma once

// Frames as a test writes them (flag, band scores, images, particles), delivered through a real camera
// sink installed in the device registry under a name ("main"), so windows that ask the registry for that
// sink see them. Library kz_device_testing; UI thread only.

#include "kz/camera.h"
#include "kz/camera_sink.h"
#include "kz/frame.h"

#include <atomic>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <string>
#include <vector>

namespace kz::testing {

// A camera that acquires nothing: Feed pushes the given frame to its subscribers.
class ScriptedCamera : public Camera {
public:
    void Start(int, int, int, int, CameraRot, CameraTrigger, int) override {}
    void Stop() override {}
    double GetFps() const override { return fps; }
    double GetTemperature() const override { return celsius; }
    const std::string& GetModelName() const override { return name_; }
    const std::string& GetSerialNumber() const override { return name_; }
    void SetExposureTime(double) override {}
    double GetExposureTime() const override { return 1.0; }
    void SetGain(double) override {}
    double GetGain() const override { return 1.0; }
    void SetRgbGain(const CameraRgbGain&) override {}
    CameraRgbGain GetRgbGain() const override { return {1.0, 1.0, 1.0}; }

    // Stamps the frame's host time now and hands it to the subscribers. Any thread.
    void Feed(const std::shared_ptr<Frame>& frame);

    std::atomic<double> fps{0.0};
    std::atomic<double> celsius{0.0};

private:
    std::string name_ = "scripted";
};

// What a scripted frame holds.
struct FrameScript {
    FrameFlag flag = FrameFlag::filled;
    double top = 0.0;
    double bot = 0.0;
    ImageFormat format = ImageFormat::gray;
    cv::Mat full;     // the full-size host image
    cv::Mat quarter;  // the quarter-size one; empty: none
    // Particles, each with a patch cut from the full image at this rectangle.
    std::vector<cv::Rect> particles;
};

std::shared_ptr<Frame> MakeFrame(const FrameScript& script);

// A sink over a scripted camera whose frame builder leaves every frame as scripted, installed with its camera
// in the device registry (which must be up) under the name for the object's lifetime.
class ScriptedSink {
public:
    explicit ScriptedSink(std::string name = "main");
    ~ScriptedSink();
    ScriptedSink(const ScriptedSink&) = delete;
    ScriptedSink& operator=(const ScriptedSink&) = delete;

    // The frame goes through the sink's pump and is delivered as the sink's next frame.
    void Feed(const std::shared_ptr<Frame>& frame) { camera->Feed(frame); }
    void Feed(const FrameScript& script) { Feed(MakeFrame(script)); }

    const std::string name;
    const std::shared_ptr<ScriptedCamera> camera;
    const std::shared_ptr<CameraSink> sink;
};

} // namespace kz::testing
