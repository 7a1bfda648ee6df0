#pragma once

// The device registry's object, for the files of the registry (devices*.cpp). UI thread only, no lock.

#include "kz/instrument_registers.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kz {

class Avalon;
class Camera;
class CameraSink;
class Stage;

struct DevicesRegistry {
    // Never empty once Init has returned, also when the port did not open.
    std::shared_ptr<Avalon> avalon;
    std::unordered_map<std::string, std::shared_ptr<Stage>> stages;
    std::unordered_map<std::string, std::shared_ptr<Camera>> cameras;
    std::unordered_map<std::string, std::shared_ptr<CameraSink>> sinks;
    // The strobe clock in Hz.
    uint32_t clock_hz = kDefaultStrobeClockHz;
    // Shadow of the control register, which is never read back.
    uint32_t control = 0;
    // The serial device the link was opened on, for messages, and its reply limit in milliseconds as
    // configured (negative: none).
    std::string port;
    int timeout_ms = -1;
};

// The registry between Devices::Init and Devices::Shutdown, or null.
DevicesRegistry* FindDevicesRegistry();
// The registry; without one, throws std::errc::not_connected at the caller's location.
DevicesRegistry& GetDevicesRegistry(std::source_location where = std::source_location::current());

// Runs one bus step of start-up or shut-down (`what`, for the log) to its end from the UI thread, while UI
// handlers keep running; returns whether it succeeded. A step on a link that is not open is not run: the
// link has reported why already. While the step runs the instrument must answer within the link's reply
// limit, or, when the link sets none, send something at least every second; a step that waits longer is
// given up. A step that timed out or was given up is followed
// by a ping: an instrument that answers it is slow, the failure is logged and the link stays open; one that
// answers nothing is reported once as not answering and its link is closed, so that no later step waits
// for it. Other failures are logged with the port.
bool RunDevicesBusStep(const std::shared_ptr<Avalon>& link, std::string_view what, asio::awaitable<void> task);

} // namespace kz
