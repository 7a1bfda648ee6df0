#include "kz/devices.h"

#include "devices_impl.h"
#include "kz/avalon.h"
#include "kz/camera_ids.h"
#include "kz/camera_sink.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/instrument_registers.h"
#include "kz/res.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <string_view>
#include <system_error>
#include <vector>

namespace kz {

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// How long a bus step of start-up or shut-down may go without a packet from the instrument when the link
// sets no reply limit of its own.
constexpr std::chrono::nanoseconds kAnswerLimit = 1s;

// The process-wide registry; one that still exists when the process ends is deleted then.
std::unique_ptr<DevicesRegistry>& Instance()
{
    static std::unique_ptr<DevicesRegistry> registry;
    return registry;
}


bool IsTimeout(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == make_error_code(Errc::timeout);
    } catch (...) {
        return false;
    }
}

// One task run to its end from the UI thread.
struct BusStep {
    explicit BusStep(const EventLoop::UiExecutor& ui) : timer(ui) {}

    asio::steady_timer timer; // when the UI thread looks at the task again; cancelled when the task ends
    asio::cancellation_signal cancel;
    bool done = false;
    std::exception_ptr error;
};

// Runs the UI context until the task has ended or the step's timer has expired.
asio::awaitable<void> AwaitStep(std::shared_ptr<BusStep> step)
{
    if (step->done) {
        co_return;
    }
    std::error_code ignored;
    co_await step->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

void RunUntil(const std::shared_ptr<BusStep>& step, Clock::time_point deadline)
{
    step->timer.expires_at(deadline);
    EventLoop::Run(AwaitStep(step));
}

struct Watched {
    std::exception_ptr error;
    // The instrument sent nothing for the quiet limit while the task waited, and the task was given up.
    bool silent = false;
};

// Runs the task on the UI context to its end, from the UI thread, for as long as the instrument keeps
// sending: once it has sent nothing for `quiet_limit`, the task is cancelled, and one that has not ended
// kAnswerLimit later is ended by closing the link (which fails whatever waits on it).
Watched RunWatched(Avalon& link, std::chrono::nanoseconds quiet_limit, asio::awaitable<void> task)
{
    const auto ui = EventLoop::GetExecutor();
    auto step = std::make_shared<BusStep>(ui);
    asio::co_spawn(ui, std::move(task), asio::bind_cancellation_slot(step->cancel.slot(), [step](std::exception_ptr e) {
                       step->done = true;
                       step->error = e;
                       step->timer.cancel();
                   }));
    Watched watched;
    uint64_t packets = link.PacketsReceived();
    Clock::time_point heard = Clock::now();
    while (!step->done) {
        RunUntil(step, heard + quiet_limit);
        if (step->done) {
            break;
        }
        if (const uint64_t now = link.PacketsReceived(); now != packets) {
            packets = now;
            heard = Clock::now();
            continue;
        }
        watched.silent = true;
        step->cancel.emit(asio::cancellation_type::all);
        RunUntil(step, Clock::now() + kAnswerLimit);
        if (!step->done) {
            link.Close();
            RunUntil(step, Clock::time_point::max());
        }
    }
    watched.error = step->error;
    return watched;
}

} // namespace

bool RunDevicesBusStep(const std::shared_ptr<Avalon>& link, std::string_view what, asio::awaitable<void> task)
{
    if (!link->IsOpen()) {
        return false;
    }
    std::string port = "the bus";
    int timeout_ms = -1;
    if (const DevicesRegistry* registry = FindDevicesRegistry(); registry && registry->avalon == link) {
        port = fmt::format("'{}'", registry->port);
        timeout_ms = registry->timeout_ms;
    }
    // With a reply limit of its own the link fails every wait that passes it; this bound is only a backstop.
    const std::chrono::nanoseconds quiet_limit =
        timeout_ms < 0 ? kAnswerLimit : 2 * std::chrono::nanoseconds(std::chrono::milliseconds(timeout_ms)) + kAnswerLimit;
    const Watched run = RunWatched(*link, quiet_limit, std::move(task));
    if (!run.error) {
        return true;
    }
    bool answering = link->IsOpen();
    if (answering && (run.silent || IsTimeout(run.error))) {
        // A slow instrument still answers a ping; one that answers nothing at all is let go.
        answering = !RunWatched(*link, quiet_limit, link->AsyncPing()).error;
    }
    if (answering) {
        spdlog::error("Devices: {} on {} failed: {}", what, port, ErrorText(run.error));
    } else {
        spdlog::error("Devices: the instrument on {} does not answer ({}); the bus link is closed", port, what);
        link->Close();
    }
    return false;
}

namespace {

std::shared_ptr<Camera> MakeIdsCamera(const std::string& name, const nlohmann::json& cfg)
{
    try {
        auto camera = std::make_shared<CameraIds>(0, cfg.value("pixel_size_um", 1.0));
        const int x = cfg.value("x", 0);
        const int y = cfg.value("y", 0);
        const int w = cfg.value("w", 0);
        const int h = cfg.value("h", 0);
        const CameraRot rot = CameraRotFromText(cfg.value("rot", std::string("none")));
        const CameraTrigger trigger = CameraTriggerFromText(cfg.value("trigger", std::string("none")));
        camera->SetGain(cfg.value("gain", 1.0));
        const int timeout_ms = cfg.value("timeout_ms", -1);
        camera->Start(x, y, w, h, rot, trigger, timeout_ms);
        return camera;
    } catch (const std::exception& e) {
        spdlog::error("Devices: camera '{}' is not available: {}", name, e.what());
    }
    return {};
}

asio::awaitable<void> Write(std::shared_ptr<Avalon> link, uint32_t address, uint32_t word)
{
    std::vector<uint32_t> words(1, word);
    co_await link->AsyncWrite(address, std::move(words));
}

} // namespace

DevicesRegistry* FindDevicesRegistry()
{
    return Instance().get();
}

DevicesRegistry& GetDevicesRegistry(std::source_location where)
{
    DevicesRegistry* registry = FindDevicesRegistry();
    if (!registry) {
        ThrowError(std::make_error_code(std::errc::not_connected), "the device registry is not initialised", where);
    }
    return *registry;
}

void Devices::Init()
{
    std::unique_ptr<DevicesRegistry>& instance = Instance();
    if (instance) {
        return;
    }
    // The whole configuration is read first: a value of the wrong type leaves no half-made registry.
    auto registry = std::make_unique<DevicesRegistry>();
    registry->timeout_ms = Res::GetOr<int>(-1, "/device/avalon/timeout_us");
    const int baud_rate = Res::GetOr<int>(115200, "/device/avalon/baud_rate");
    registry->port = Res::GetOr<std::string>("COM1", "/device/avalon/port");
    registry->clock_hz = static_cast<uint32_t>(Res::GetOr<int>(kDefaultStrobeClockHz, "/device/strobe/clock_hz"));
    const double offtime_ms = Res::GetOr<double>(10.001, "/device/strobe/offtime_ms");
    const double ontime_ms = Res::GetOr<double>(10.0, "/device/strobe/ontime_ms");
    const double period_ms = Res::GetOr<double>(50.0, "/device/strobe/period_ms");
    const double intensity = Res::GetOr<double>(1.0, "/device/strobe/intensity");

    registry->avalon = std::make_shared<Avalon>();
    // A port that does not open is reported by the link; start-up goes on without the instrument.
    registry->avalon->Open(registry->port, baud_rate, registry->timeout_ms);
    instance = std::move(registry);

    const std::shared_ptr<Avalon> link = instance->avalon;
    RunDevicesBusStep(link, "setting the strobe", AsyncSetStrobe(intensity, period_ms, ontime_ms, offtime_ms));
    for (uint32_t channel = 0; channel < kPwmChannels; ++channel) {
        RunDevicesBusStep(link, fmt::format("setting PWM output {}", channel), AsyncSetPwm(channel, 50000.0, 0.0));
    }
}

bool Devices::IsInitialized()
{
    const DevicesRegistry* registry = FindDevicesRegistry();
    return registry && registry->avalon;
}

void Devices::Shutdown()
{
    std::unique_ptr<DevicesRegistry>& instance = Instance();
    if (!instance) {
        return;
    }
    DevicesRegistry& r = *instance;
    // Taken out of the registry before they go, so that a destructor that calls back finds empty maps.
    {
        auto sinks = std::move(r.sinks);
        r.sinks.clear();
    }
    {
        auto cameras = std::move(r.cameras);
        r.cameras.clear();
    }
    {
        auto stages = std::move(r.stages);
        r.stages.clear();
    }
    RunDevicesBusStep(r.avalon, "stopping the motors", AsyncStopMotors());
    r.avalon->Close();
    instance.reset();
}

std::shared_ptr<Camera> Devices::GetCamera(const std::string& name)
{
    DevicesRegistry& r = GetDevicesRegistry();
    if (auto it = r.cameras.find(name); it != r.cameras.end()) {
        return it->second;
    }
    const std::string key = fmt::format("/device/cameras/{}", name);
    if (!Res::Has(key)) {
        return {};
    }
    const nlohmann::json cfg = Res::Get(key);
    const std::string driver = cfg.at("driver").get<std::string>();
    std::shared_ptr<Camera> camera;
    if (driver == "ids") {
        camera = MakeIdsCamera(name, cfg);
    } else {
        spdlog::error("Devices: camera '{}' has the unknown driver '{}'", name, driver);
    }
    if (camera) {
        r.cameras[name] = camera;
    }
    return camera;
}

std::shared_ptr<CameraSink> Devices::GetCameraSink(const std::string& name)
{
    DevicesRegistry& r = GetDevicesRegistry();
    if (auto it = r.sinks.find(name); it != r.sinks.end()) {
        return it->second;
    }
    std::shared_ptr<Camera> camera = GetCamera(name);
    if (!camera) {
        spdlog::warn("Devices: camera sink '{}' has no camera; it stays idle", name);
    }
    auto sink = std::make_shared<CameraSink>(std::move(camera));
    r.sinks[name] = sink;
    return sink;
}

asio::awaitable<void> Devices::AsyncSetStrobe(double intensity, double period_ms, double ontime_ms, double offtime_ms)
{
    const DevicesRegistry& r = GetDevicesRegistry();
    std::shared_ptr<Avalon> link = r.avalon;
    // Both words are checked before anything is written.
    const uint32_t level = StrobeIntensityWord(intensity);
    const std::array<uint32_t, 4> timing = StrobeTimingWords(r.clock_hz, period_ms, ontime_ms, offtime_ms);
    co_await Write(link, kRegStrobeIntensity, level);
    std::vector<uint32_t> words(timing.begin(), timing.end());
    co_await link->AsyncWrite(kRegStrobeTiming, std::move(words));
}

asio::awaitable<void> Devices::AsyncSetPwm(uint32_t channel, double freq_hz, double duty)
{
    if (channel >= kPwmChannels) {
        co_return;
    }
    std::shared_ptr<Avalon> link = GetDevicesRegistry().avalon;
    co_await Write(link, PwmAddress(channel), PwmWord(freq_hz, duty));
}

asio::awaitable<void> Devices::AsyncSetValve(bool on)
{
    if (on) {
        co_await AsyncSetControlBits(kControlValve);
    } else {
        co_await AsyncClearControlBits(kControlValve);
    }
}

asio::awaitable<void> Devices::AsyncSetControlBits(uint32_t mask)
{
    DevicesRegistry& r = GetDevicesRegistry();
    r.control |= mask;
    co_await Write(r.avalon, kRegControl, r.control);
}

asio::awaitable<void> Devices::AsyncClearControlBits(uint32_t mask)
{
    DevicesRegistry& r = GetDevicesRegistry();
    r.control &= ~mask;
    co_await Write(r.avalon, kRegControl, r.control);
}

asio::awaitable<void> Devices::AsyncStopMotors()
{
    std::shared_ptr<Avalon> link = GetDevicesRegistry().avalon;
    co_await Write(link, kRegMotorBlock0, 0);
    co_await Write(link, kRegMotorBlock1, 0);
}

asio::awaitable<std::array<uint32_t, 2>> Devices::AsyncReadHeader()
{
    std::shared_ptr<Avalon> link = GetDevicesRegistry().avalon;
    const std::vector<uint32_t> words = co_await link->AsyncRead(kRegHeader, 2);
    std::array<uint32_t, 2> header{};
    std::copy_n(words.begin(), header.size(), header.begin());
    co_return header;
}

} // namespace kz
