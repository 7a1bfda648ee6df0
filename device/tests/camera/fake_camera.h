/*
 * Stands in for a real camera in tests: it fills in the device-specific overrides of Camera with
 * stored values, while subscribing, pushing and rotating come from the base class. Setters store
 * what they are given without a range check, and the getters return it.
 */
#pragma once

#include "kz/camera.h"

#include <string>

namespace kz::testing {

// A camera without a device: the settings are plain fields, Start and Stop only mark the run.
class FakeCamera : public Camera {
public:
    void Start(int, int, int, int, CameraRot, CameraTrigger, int) override { running = true; }
    void Stop() override { running = false; }
    double GetFps() const override { return 0.0; }
    double GetTemperature() const override { return 0.0; }
    const std::string& GetModelName() const override { return model; }
    const std::string& GetSerialNumber() const override { return serial; }
    void SetExposureTime(double ms) override { exposure_ms = ms; }
    double GetExposureTime() const override { return exposure_ms; }
    void SetGain(double value) override { gain = value; }
    double GetGain() const override { return gain; }
    void SetRgbGain(const CameraRgbGain& value) override { rgb_gain = value; }
    CameraRgbGain GetRgbGain() const override { return rgb_gain; }

    // The fields are public so that a test can preset or inspect them without going through the
    // interface.
    bool running = false;
    std::string model = "fake";
    std::string serial = "0";
    double exposure_ms = 1.0;
    double gain = 1.0;
    CameraRgbGain rgb_gain{1.0, 1.0, 1.0};
};

} // namespace kz::testing
