// A stage: configuration, register-level operations, initialisation, motions and the wait.
#include "kz/stage.h"

#include "devices_impl.h"
#include "kz/async.h"
#include "kz/avalon.h"
#include "kz/devices.h"
#include "kz/error.h"
#include "kz/event_loop.h"
#include "kz/instrument_registers.h"
#include "kz/res.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace kz {

namespace {

using json = nlohmann::json;

constexpr const char* kDefaultConfigText = "0x800F8421";
constexpr const char* kDacNames[6] = {"M0", "M1", "DECAY0", "DECAY1", "TOFF", "VREF"};
constexpr float kDacDefaults[6] = {3.3f, 2.0f, 0.0f, 0.0f, 0.0f, 2.0f};

// Raises the same error type and id, 302, that the JSON library uses for a wrong type, so callers
// handle one kind of failure.
[[noreturn]] void ThrowNotNumber(const json& value)
{
    throw json::type_error::create(302, fmt::format("type must be number, but is {}", value.type_name()), nullptr);
}

// A member that must be a JSON number (a boolean is refused), or the default when absent.
double NumberOr(const json& cfg, const char* key, double def)
{
    auto it = cfg.find(key);
    if (it == cfg.end()) {
        return def;
    }
    if (!it->is_number()) {
        ThrowNotNumber(*it);
    }
    return it->get<double>();
}

// An integer member that also takes a boolean; a floating value must fit an int.
int IntOr(const json& cfg, const char* key, int def)
{
    auto it = cfg.find(key);
    if (it == cfg.end()) {
        return def;
    }
    if (it->is_number_float()) {
        const double x = it->get<double>();
        // Converting a double outside int's range is undefined, so it is refused first. The bounds
        // are one wider than int and exclusive because the conversion truncates: 2147483647.5
        // still becomes 2147483647. NaN fails both comparisons and is refused too.
        if (!(x > static_cast<double>(std::numeric_limits<int>::min()) - 1.0 &&
              x < static_cast<double>(std::numeric_limits<int>::max()) + 1.0)) {
            ThrowError(make_error_code(Errc::invalid_argument), fmt::format("{} {}", key, x));
        }
    }
    return it->get<int>();
}


} // namespace

// Sends nothing on the bus; the axis is unknown until Config has run.
Stage::Stage(std::string name, std::shared_ptr<Avalon> avalon) : avalon_(std::move(avalon))
{
    state_.name = std::move(name);
}

Stage::~Stage()
{
    Close();
}

// Parses the settings, then runs the initialisation to its end. A bad setting throws out of here,
// and GetStage then drops the stage; a failed initialisation is only logged, so the stage stays
// registered but not ready.
void Stage::Config(const json& cfg)
{
    // Reset before parsing, so an exception on a bad setting leaves the stage offline and not
    // ready.
    state_.offline = true;
    state_.ready = false;
    state_.stop_requested = false;
    state_.status = 0;
    state_.position = 0.0;

    axis_ = StageAxisAt(StageIndexFromJson(cfg.at("index")));
    // Set only once the index has been accepted; Close relies on it to know that the axis
    // addresses are valid.
    axis_known_ = true;
    config_ = ParseStageConfigWord(cfg.value("config", std::string(kDefaultConfigText)));
    // Kept in nanoseconds: the default of 10 ms becomes 10,000,000. Widening to 64 bits first
    // keeps the product from overflowing an int.
    poll_interval_ = static_cast<int64_t>(IntOr(cfg, "poll_interval_ms", 10)) * 1'000'000;
    state_.unit = cfg.value("unit", std::string());
    unit_per_pulse_ = NumberOr(cfg, "unit_per_pulse", 1.0);
    // Guards the reciprocal against zero, negative and tiny values. With 0.001 units per pulse,
    // one unit is 1000 pulses.
    if (unit_per_pulse_ > 1e-6) {
        pulse_per_unit_ = 1.0 / unit_per_pulse_;
    } else {
        pulse_per_unit_ = 1.0;
        spdlog::error("Stage {}: unit_per_pulse {} too small, moving 1 pulse per unit", state_.name,
                      unit_per_pulse_);
    }
    init_speed_ = NumberOr(cfg, "init_speed", 1.0);
    accel_ = NumberOr(cfg, "accel", 1.0);
    // A missing "dac" object leaves the values already in dac_, while a present one fills each
    // name it lacks from the defaults.
    if (cfg.contains("dac")) {
        const json& dac = cfg["dac"];
        for (std::size_t i = 0; i < dac_.size(); ++i) {
            dac_[i] = dac.value(kDacNames[i], kDacDefaults[i]);
        }
    }

    if (std::exception_ptr error = EventLoop::Run(AsyncInitialise())) {
        spdlog::error("Stage {}: initialisation failed: {}", state_.name, ErrorText(error));
    }
}

// Brings the axis to a known state: output disabled, currents and parameters written, then any
// motion still running stopped. ready is set last, so a failure at any step leaves the stage
// offline.
asio::awaitable<void> Stage::AsyncInitialise()
{
    try {
        co_await AsyncEnable(false);
        // The order of kDacNames is the order of the channels, counted up from the axis's first
        // one.
        for (uint32_t i = 0; i < dac_.size(); ++i) {
            co_await AsyncWriteDac(axis_.dac_chip, axis_.dac_first_channel + i, dac_[i]);
        }
        co_await AsyncWriteWord(axis_.param_addr + kStageParamConfig, config_);
        co_await AsyncSetInitSpeed(init_speed_);
        co_await AsyncSetAccel(accel_);
        // Makes the wait below send stop commands if the axis is found busy. The flag stays set
        // until the next AsyncMotion clears it.
        Stop();
        co_await AsyncWaitStopped(kLongWait);
        state_.ready = true;
    } catch (...) {
        state_.offline = !state_.ready;
        throw;
    }
    state_.offline = !state_.ready;
}

asio::awaitable<void> Stage::AsyncWriteWord(uint32_t address, uint32_t value)
{
    std::vector<uint32_t> words(1, value);
    co_await avalon_->AsyncWrite(address, std::move(words));
}

asio::awaitable<void> Stage::AsyncEnable(bool enable)
{
    if (enable) {
        co_await Devices::AsyncSetControlBits(axis_.enable_mask);
    } else {
        co_await Devices::AsyncClearControlBits(axis_.enable_mask);
    }
}

asio::awaitable<void> Stage::AsyncWriteDac(uint32_t chip_mask, uint32_t channel, float volts)
{
    co_await AsyncWriteWord(kRegDac, DacWord(chip_mask, channel, volts));
}

asio::awaitable<void> Stage::AsyncSetInitSpeed(double units)
{
    const int32_t pulses = StagePulses32(units, pulse_per_unit_, "initial speed");
    // An initial speed that rounds to zero is sent as 1 pulse: 0.0004 units at 1000 pulses per
    // unit is 0.4, which rounds to 0.
    co_await AsyncWriteWord(axis_.param_addr + kStageParamInitSpeed, static_cast<uint32_t>(pulses == 0 ? 1 : pulses));
}

asio::awaitable<void> Stage::AsyncSetAccel(double units)
{
    const int32_t pulses = StagePulses32(units, pulse_per_unit_, "acceleration");
    // An acceleration that rounds to zero is sent as 1000 pulses instead.
    co_await AsyncWriteWord(axis_.param_addr + kStageParamAccel, static_cast<uint32_t>(pulses == 0 ? 1000 : pulses));
}

asio::awaitable<void> Stage::AsyncSetSpeed(double units)
{
    const int32_t pulses = StagePulses32(units, pulse_per_unit_, "speed");
    // Unlike the initial speed and the acceleration, zero goes out unchanged; a negative speed
    // goes out in two's complement.
    co_await AsyncWriteWord(axis_.param_addr + kStageParamSpeed, static_cast<uint32_t>(pulses));
}

asio::awaitable<void> Stage::AsyncSetTarget(double units)
{
    const auto pulses = static_cast<uint64_t>(StagePulses64(units, pulse_per_unit_, "target"));
    // Low word first, then high, in one write. A target of -1 pulse is 0xFFFFFFFF in both words.
    std::vector<uint32_t> words{static_cast<uint32_t>(pulses), static_cast<uint32_t>(pulses >> 32)};
    co_await avalon_->AsyncWrite(axis_.param_addr + kStageParamTarget, std::move(words));
}

asio::awaitable<void> Stage::AsyncStart(uint32_t mode)
{
    // AsyncMotion clears the flag before its first bus write, so a flag set here means Stop was
    // called while the enable, speed or target was being written. The motion is then never
    // started.
    if (state_.stop_requested) {
        co_return;
    }
    // The mode has to be in place before the command, which starts the axis with whatever mode the
    // register holds.
    co_await AsyncWriteWord(axis_.param_addr + kStageParamMode, mode);
    co_await AsyncWriteWord(axis_.block + kStageCommand, axis_.axis_mask);
}

// Refreshes status and position once, without notifying or changing the offline and ready flags. A
// reply with too few words throws from at().
asio::awaitable<void> Stage::AsyncUpdate()
{
    const std::vector<uint32_t> status = co_await avalon_->AsyncRead(axis_.block + kStageStatus, 1);
    state_.status = StageStatusNibble(status.at(0), axis_.local);
    const std::vector<uint32_t> position = co_await avalon_->AsyncRead(axis_.pos_addr, 2);
    state_.position = static_cast<double>(StagePositionPulses(position.at(0), position.at(1))) * unit_per_pulse_;
}

void Stage::Stop()
{
    // Only sets the flag and sends nothing itself. AsyncWaitStopped turns it into stop commands,
    // and AsyncStart checks it before starting.
    state_.stop_requested = true;
}

bool Stage::IsReady() const
{
    return avalon_->IsOpen() && state_.ready;
}

void Stage::Close()
{
    if (closed_) {
        return;
    }
    // Set before any work, so a second call, such as the destructor's after an explicit Close,
    // does nothing.
    closed_ = true;
    // Without a configured axis, an event loop or an open link there is nothing that could reach the axis.
    if (!axis_known_ || !EventLoop::IsInitialized() || !avalon_->IsOpen()) {
        return;
    }
    // Bounded like the registry's own steps of shut-down: an instrument that has gone silent cannot hold the
    // exit; the step logs its failure.
    RunDevicesBusStep(avalon_, fmt::format("stopping stage '{}'", state_.name), AsyncCloseAxis());
}

asio::awaitable<void> Stage::AsyncCloseAxis()
{
    // The stop flag makes the wait command the stop; the output is disabled only after the axis is
    // no longer busy.
    Stop();
    co_await AsyncWaitStopped(kLongWait);
    co_await AsyncEnable(false);
}

asio::awaitable<void> Stage::AsyncHome(double speed, bool wait, nanoseconds timeout)
{
    const auto where = std::source_location::current();
    if (!IsReady()) {
        ThrowError(make_error_code(Errc::not_ready), where);
    }
    const json offset = Res::Get("/device/stages/{}/home_offset", state_.name);
    double target = 0.0;
    // Null, an empty object and an empty array all count as no offset, and home is then 0. Any
    // other value that is not a number raises the type error.
    const bool unset = offset.is_null() || ((offset.is_object() || offset.is_array()) && offset.empty());
    if (!unset) {
        if (!offset.is_number()) {
            ThrowNotNumber(offset);
        }
        target = offset.get<double>();
    }
    co_await AsyncMotion(kStageModeHome, speed, target, wait, timeout, where);
}

asio::awaitable<void> Stage::AsyncJog(double speed, bool wait)
{
    // The target of 0.0 is a placeholder: AsyncMotion neither checks nor writes a target in jog
    // mode.
    co_await AsyncMotion(kStageModeJog, speed, 0.0, wait, kLongWait, std::source_location::current());
}

asio::awaitable<void> Stage::AsyncMoveAbs(double speed, double position, bool wait)
{
    co_await AsyncMotion(kStageModeAbsolute, speed, position, wait, kLongWait, std::source_location::current());
}

asio::awaitable<void> Stage::AsyncMoveRel(double speed, double distance, bool wait)
{
    co_await AsyncMotion(kStageModeRelative, speed, distance, wait, kLongWait, std::source_location::current());
}

// Common path of all motions: check, enable, write speed and target, start, and optionally wait
// and disable. Without wait it returns right after the start and leaves the axis enabled, since
// disabling it would cut into the motion.
asio::awaitable<void> Stage::AsyncMotion(uint32_t mode, double speed, double target, bool wait, nanoseconds timeout,
                                         std::source_location where)
{
    if (!IsReady()) {
        ThrowError(make_error_code(Errc::not_ready), where);
    }
    // Refuse what does not fit before any flag changes or the axis is enabled.
    StagePulses32(speed, pulse_per_unit_, "speed", where);
    if (mode != kStageModeJog) {
        StagePulses64(target, pulse_per_unit_, "target", where);
    }
    // Cleared before the first suspension, so a Stop that arrives during the writes below is kept
    // and seen by AsyncStart.
    state_.stop_requested = false;
    state_.offline = !avalon_->IsOpen();
    state_.ready = true;
    Notify();
    co_await AsyncEnable(true);
    co_await AsyncSetSpeed(speed);
    if (mode != kStageModeJog) {
        co_await AsyncSetTarget(target);
    }
    co_await AsyncStart(mode);
    if (wait) {
        co_await AsyncWaitStopped(timeout);
        co_await AsyncEnable(false);
    }
}

// Polls until the axis is idle, publishing status and position as it goes. It also carries out
// stops: a requested stop or an expired timeout makes each further poll send the stop command
// until the axis rests or the grace period runs out.
asio::awaitable<void> Stage::AsyncWaitStopped(nanoseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // A very long timeout would overflow the time point when added to now, so it is capped at the
    // latest one.
    const Clock::time_point deadline = timeout >= Clock::time_point::max() - start ? Clock::time_point::max()
                                                                                  : start + timeout;
    std::optional<Clock::time_point> stopping_since;
    bool stuck = false;
    std::exception_ptr error;
    try {
        for (;;) {
            const std::vector<uint32_t> status = co_await avalon_->AsyncRead(axis_.block + kStageStatus, 1);
            const bool busy = (status.at(0) & axis_.axis_mask) != 0;
            state_.status = StageStatusNibble(status.at(0), axis_.local);
            // Read after the status, so the position kept from the last pass was taken once the
            // axis had reported idle.
            const std::vector<uint32_t> position = co_await avalon_->AsyncRead(axis_.pos_addr, 2);
            state_.position =
                static_cast<double>(StagePositionPulses(position.at(0), position.at(1))) * unit_per_pulse_;
            if (!busy) {
                break;
            }
            const Clock::time_point now = Clock::now();
            // A timeout is not an error here: it becomes a stop request recorded in timed_out_,
            // and the wait returns normally if the axis then comes to rest.
            if (!state_.stop_requested && now >= deadline) {
                Stop();
                timed_out_ = true;
            }
            if (state_.stop_requested) {
                if (!stopping_since) {
                    // The grace period runs from the first busy poll that sees the request, not
                    // from the call to Stop.
                    stopping_since = now;
                } else if (now - *stopping_since >= stop_grace_) {
                    stuck = true;
                    ThrowError(make_error_code(Errc::timeout),
                               fmt::format("stage {}: the axis is still busy {} ms after its stop", state_.name,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(stop_grace_).count()));
                }
                // Stop bits sit eight above the start bits of the same register: local axis 2
                // starts with 0x4 and stops with 0x400.
                co_await AsyncWriteWord(axis_.block + kStageCommand, axis_.axis_mask << 8);
            }
            Notify();
            co_await AsyncSleep(nanoseconds(poll_interval_));
        }
    } catch (...) {
        // Held back so that the offline flag and the notification below are done on failure as
        // well.
        error = std::current_exception();
    }
    // A failed read alone does not mark the stage offline while the link is still open; a stuck
    // axis does.
    state_.offline = stuck || !avalon_->IsOpen();
    Notify();
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace kz
