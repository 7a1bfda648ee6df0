#pragma once

// The device registry: the one owner of the instrument's devices. Init opens the bus link and programs
// the strobe and the four PWM outputs; the getters hand out cameras, camera sinks and stages by name, each
// made on first request from its configuration and cached; the register operations that belong to no stage live here;
// Shutdown releases everything, stops both motor blocks and closes the link.
//
// Everything is static and runs on the UI thread, over one registry that exists from Init to Shutdown.
// Every operation but Init and IsInitialized needs the registry; without one it fails with
// std::errc::not_connected. Start-up and shut-down never fail on account of the instrument: their bus
// errors are logged and start-up goes on, so the registry may hold a link that is not open.

#include <asio/awaitable.hpp>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace kz {

class Camera;
class CameraSink;
class Stage;

class Devices {
public:
    Devices() = delete;

    // Creates the registry once (later calls do nothing): opens the link from "/device/avalon/port",
    // "/device/avalon/baud_rate" and "/device/avalon/timeout_us", reads "/device/strobe/clock_hz", sets the
    // strobe from "/device/strobe/..." and the four PWM outputs to 50 kHz, duty 0. A step that gets no
    // answer within the configured reply limit (or within a second when none is configured) is followed by
    // a ping: a slow instrument that answers it keeps its link and the failed step is logged; one that
    // answers nothing is reported once and its link closed, so that nothing waits for it. A configuration
    // value of the wrong type raises the configuration store's type error.
    static void Init();
    // The registry exists and holds a link (open or not).
    static bool IsInitialized();
    // Releases the sinks, then the cameras, then the stages; writes 0 to both motor blocks; closes the link
    // and deletes the registry. Every bus step (the stages' closing included) is bounded as at start-up, so
    // an instrument that has gone silent cannot hold the exit. Errors are logged, never raised.
    static void Shutdown();

    // The camera configured at "/device/cameras/{name}", made and started on first request ("driver" "ids"
    // is the one known driver). Empty when nothing is configured or the camera fails; then nothing is
    // cached and the next request tries again. A configuration without a string "driver" raises the JSON
    // library's error.
    static std::shared_ptr<Camera> GetCamera(const std::string& name);
    // The built frames of that camera, made on first request and cached. Also without a camera (none
    // configured, or it failed) a sink is made and kept: it stays idle and delivers nothing. Raises what
    // GetCamera raises.
    static std::shared_ptr<CameraSink> GetCameraSink(const std::string& name);
    // The stage configured at "/device/stages/{name}", configured over the bus on first request; empty
    // when there is none or its configuration fails.
    static std::shared_ptr<Stage> GetStage(const std::string& name);

    // Register operations. Each raises the link's errors (and the encoders' invalid_argument for values
    // that do not fit, before anything is written).
    //
    // The strobe intensity (0..1, clamped) and its timing in milliseconds of the strobe clock.
    static asio::awaitable<void> AsyncSetStrobe(double intensity, double period_ms, double ontime_ms,
                                                double offtime_ms);
    // PWM output 0..3; a higher channel writes nothing.
    static asio::awaitable<void> AsyncSetPwm(uint32_t channel, double freq_hz, double duty);
    static asio::awaitable<void> AsyncSetValve(bool on);
    // Change the registry's shadow of the control register and write the whole shadow. The shadow keeps
    // its change also when the write fails.
    static asio::awaitable<void> AsyncSetControlBits(uint32_t mask);
    static asio::awaitable<void> AsyncClearControlBits(uint32_t mask);
    // Writes 0 to the first register of motor block 0, then of motor block 1.
    static asio::awaitable<void> AsyncStopMotors();
    // The two header words.
    static asio::awaitable<std::array<uint32_t, 2>> AsyncReadHeader();
};

} // namespace kz
