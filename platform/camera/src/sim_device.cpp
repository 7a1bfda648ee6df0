/*
 * Simulates one camera: settings, announced buffers, acquisition, and frames rendered into the
 * caller's memory. A slot moves from free through exposing to filled, Wait hands it out as
 * delivered, and Requeue returns it to free. One mutex guards this state; Expose releases it while
 * rendering. With realtime and free pacing a sensor thread drives Expose, while step pacing has no
 * thread and exposes inside Wait or TriggerPulse. StopAcquisition must finish before buffers are
 * revoked or the region changes.
 */
#include "sim_device.h"

#include "kz/camera_api_table.h"
#include "sim_random.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kz::camsim {
namespace {

using namespace camapi;

constexpr double kMinFps = 1.0;
constexpr double kMinExposureUs = 10.0;
constexpr double kMaxExposureUs = 1e6;
constexpr double kMinGain = 1.0;
constexpr double kMaxGain = 16.0;
constexpr std::uint64_t kTemperatureStream = 7;

std::uint32_t Bayer8(SensorLayout layout)
{
    switch (layout) {
    case SensorLayout::bayer_rg: return kBayerRG8;
    case SensorLayout::bayer_gb: return kBayerGB8;
    case SensorLayout::bayer_bg: return kBayerBG8;
    case SensorLayout::bayer_gr: return kBayerGR8;
    case SensorLayout::mono: break;
    }
    // Mono leaves the switch by break and ends here, as would a value outside the enumeration.
    return kMono8;
}

} // namespace

// Records the text for the caller and hands the status back, so a refusal is a single return
// statement.
Status Fail(Status status, std::string_view text)
{
    SetLastError(status, text);
    return status;
}

// The initialisers build on one another: the source is made from config_ and the sensor size is
// asked of the source. Members are initialised in declaration order, so the header must keep
// config_, source_ and sensor_ in that order.
SimDevice::SimDevice(std::size_t index, const CameraConfig& config)
    : index_(index), config_(config), origin_(std::chrono::steady_clock::now()), source_(MakeFrameSource(config_)),
      sensor_(source_->SensorSize())
{
    region_ = {0, 0, sensor_.width, sensor_.height};
    // A configured format wins over the one derived from the layout, whereas WritePixelFormat
    // accepts just the derived one.
    pixel_format_ = config_.pixel_format.value_or(Bayer8(config_.layout));
    fps_ = config_.max_fps;
    exposure_us_ = config_.exposure_reference_us;
    temperature_ = config_.temperature_start;
}

SimDevice::~SimDevice()
{
    Close();
}

// Settings

Status SimDevice::ReadRegion(Region* region)
{
    if (!region) {
        return Fail(kInvalidArgument, "RegionRead: region is null");
    }
    const std::scoped_lock lock(mutex_);
    *region = region_;
    return kOk;
}

// Refused while acquiring, because StartAcquisition checked the buffers against the frame size of
// the current region. The new region replaces the old one only when every check has passed.
Status SimDevice::WriteRegion(const Region* region)
{
    if (!region) {
        return Fail(kInvalidArgument, "RegionWrite: region is null");
    }
    const Region r = *region;
    const auto refuse = [&r](std::string_view why) {
        return Fail(kOutOfRange, fmt::format("RegionWrite: region {}x{} at ({}, {}): {}", r.width, r.height, r.x, r.y, why));
    };
    // The sums are taken in 64 bits: x = 2147483647 plus a width of 16 would overflow an int and
    // could slip past the comparison.
    if (r.x < 0 || r.y < 0 || r.width < config_.min_size || r.height < config_.min_size ||
        std::int64_t{r.x} + r.width > sensor_.width || std::int64_t{r.y} + r.height > sensor_.height) {
        return refuse(fmt::format("outside the {}x{} sensor or smaller than {}x{}", sensor_.width, sensor_.height,
                                  config_.min_size, config_.min_size));
    }
    // With an increment of 4, an offset of 8 passes and 6 is refused, since 6 % 4 leaves 2.
    // Nothing is rounded to the nearest valid value.
    if (r.x % config_.offset_increment != 0 || r.y % config_.offset_increment != 0) {
        return refuse(fmt::format("the offset is not a multiple of {}", config_.offset_increment));
    }
    if (r.width % config_.size_increment != 0 || r.height % config_.size_increment != 0) {
        return refuse(fmt::format("the size is not a multiple of {}", config_.size_increment));
    }
    const std::scoped_lock lock(mutex_);
    if (acquiring_) {
        return Fail(kBadState, "RegionWrite: acquisition is running");
    }
    region_ = r;
    return kOk;
}

Status SimDevice::ReadPixelFormat(std::uint32_t* format)
{
    if (!format) {
        return Fail(kInvalidArgument, "PixelFormatRead: format is null");
    }
    const std::scoped_lock lock(mutex_);
    *format = pixel_format_;
    return kOk;
}

Status SimDevice::WritePixelFormat(std::uint32_t format)
{
    if (format != Bayer8(config_.layout)) {
        return Fail(kNotSupported, fmt::format("PixelFormatWrite: this sensor cannot deliver format {:#010x}", format));
    }
    const std::scoped_lock lock(mutex_);
    if (acquiring_) {
        return Fail(kBadState, "PixelFormatWrite: acquisition is running");
    }
    pixel_format_ = format;
    return kOk;
}

Status SimDevice::FrameRateRange(double* min, double* max, double* increment)
{
    if (!min || !max || !increment) {
        return Fail(kInvalidArgument, "FrameRateRange: an output is null");
    }
    *min = kMinFps;
    *max = config_.max_fps;
    *increment = 0.0;
    return kOk;
}

// Allowed during acquisition. The sensor thread reads the rate after each wait, so the frame
// already scheduled keeps its time and the new period applies from the next one.
Status SimDevice::WriteFrameRate(double fps)
{
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(fps >= kMinFps && fps <= config_.max_fps)) {
        return Fail(kOutOfRange, fmt::format("FrameRateWrite: {} is outside {}..{}", fps, kMinFps, config_.max_fps));
    }
    const std::scoped_lock lock(mutex_);
    fps_ = fps;
    return kOk;
}

Status SimDevice::WriteExposure(double microseconds)
{
    if (!(microseconds >= kMinExposureUs && microseconds <= kMaxExposureUs)) {
        return Fail(kOutOfRange,
                    fmt::format("ExposureWrite: {} us is outside {}..{}", microseconds, kMinExposureUs, kMaxExposureUs));
    }
    const std::scoped_lock lock(mutex_);
    exposure_us_ = microseconds;
    return kOk;
}

Status SimDevice::ReadExposure(double* microseconds)
{
    if (!microseconds) {
        return Fail(kInvalidArgument, "ExposureRead: output is null");
    }
    const std::scoped_lock lock(mutex_);
    *microseconds = exposure_us_;
    return kOk;
}

namespace {

// The gain slot of a channel: 0..2 red, green, blue; 3 all. An error status when there is none.
Status GainSlot(std::string_view call, bool colour, std::uint32_t selector, std::uint32_t channel, int& slot)
{
    if (selector != kGainAnalog) {
        return Fail(kNotSupported, fmt::format("{}: gain selector {:#x} is not supported", call, selector));
    }
    switch (channel) {
    case kChannelAll: slot = 3; return kOk;
    case kChannelRed: slot = 0; break;
    case kChannelGreen: slot = 1; break;
    case kChannelBlue: slot = 2; break;
    default: return Fail(kInvalidArgument, fmt::format("{}: there is no gain channel {}", call, channel));
    }
    if (!colour) {
        return Fail(kNotSupported, fmt::format("{}: a mono sensor has no gain channel {}", call, channel));
    }
    return kOk;
}

} // namespace

// Setting the common gain leaves the colour gains as they are. The renderer receives the two
// separately, one within the brightness and the other as channel_gain.
Status SimDevice::WriteGain(std::uint32_t selector, std::uint32_t channel, double gain)
{
    int slot = 0;
    if (const Status s = GainSlot("GainWrite", IsColour(), selector, channel, slot); s != kOk) {
        return s;
    }
    if (!(gain >= kMinGain && gain <= kMaxGain)) {
        return Fail(kOutOfRange, fmt::format("GainWrite: {} is outside {}..{}", gain, kMinGain, kMaxGain));
    }
    const std::scoped_lock lock(mutex_);
    (slot == 3 ? gain_ : rgb_gain_[static_cast<std::size_t>(slot)]) = gain;
    return kOk;
}

Status SimDevice::ReadGain(std::uint32_t selector, std::uint32_t channel, double* gain)
{
    int slot = 0;
    if (const Status s = GainSlot("GainRead", IsColour(), selector, channel, slot); s != kOk) {
        return s;
    }
    if (!gain) {
        return Fail(kInvalidArgument, "GainRead: output is null");
    }
    const std::scoped_lock lock(mutex_);
    *gain = slot == 3 ? gain_ : rgb_gain_[static_cast<std::size_t>(slot)];
    return kOk;
}

Status SimDevice::WriteTriggerEdge(std::int32_t edge)
{
    if (edge != kTriggerRising && edge != kTriggerFalling) {
        return Fail(kInvalidArgument, fmt::format("TriggerEdgeWrite: {} is not an edge", edge));
    }
    const std::scoped_lock lock(mutex_);
    trigger_edge_ = edge;
    return kOk;
}

// Accepts the one supported configuration and stores nothing, since there is no alternative to
// remember.
Status SimDevice::WriteTriggerConfig(std::uint64_t config)
{
    if (config != kTriggerHardwareLine) {
        return Fail(kNotSupported, fmt::format("TriggerConfigWrite: configuration {:#x} is not supported", config));
    }
    return kOk;
}

// Can be switched during acquisition. Pulses not yet exposed are dropped, and the wake-up makes
// SensorLoop leave its current wait and pick the other mode.
Status SimDevice::EnableTrigger(bool on)
{
    const std::scoped_lock lock(mutex_);
    trigger_on_ = on;
    pulses_ = 0;
    sensor_cv_.notify_all();
    return kOk;
}

// Buffers and acquisition

std::uint64_t SimDevice::Payload() const
{
    return static_cast<std::uint64_t>(region_.width) * static_cast<std::uint64_t>(region_.height);
}

// Compares addresses without dereferencing the argument, so a stale or foreign handle just yields
// nullptr. Call with the mutex held.
Slot* SimDevice::Find(Slot* slot) const
{
    const auto it = std::find_if(slots_.begin(), slots_.end(), [slot](const auto& s) { return s.get() == slot; });
    return it == slots_.end() ? nullptr : it->get();
}

// Keeps the pointer and does not copy the memory, so the caller must keep it alive while the slot
// is announced. The handle stays valid as slots_ grows because each Slot has its own allocation.
Status SimDevice::Announce(void* data, std::uint64_t size, Slot** slot)
{
    if (!data || size == 0 || !slot) {
        return Fail(kInvalidArgument, "BufferAnnounce: null memory, zero size or null handle");
    }
    const std::scoped_lock lock(mutex_);
    if (slots_.size() >= kBufferCountMax) {
        return Fail(kOutOfRange, fmt::format("BufferAnnounce: at most {} buffers", kBufferCountMax));
    }
    if (std::any_of(slots_.begin(), slots_.end(), [data](const auto& s) { return s->data == data; })) {
        return Fail(kInvalidArgument, "BufferAnnounce: this memory is announced already");
    }
    // Before a start the region may still change, so the size is left for StartAcquisition to
    // check; a running acquisition needs the answer now.
    if (acquiring_ && size < Payload()) {
        return Fail(kBufferTooSmall, fmt::format("BufferAnnounce: {} bytes, a frame needs {}", size, Payload()));
    }
    auto s = std::make_unique<Slot>();
    s->data = data;
    s->size = size;
    if (acquiring_) {
        s->state = Slot::State::free;
        free_.push_back(s.get());
        sensor_cv_.notify_all();
    }
    *slot = s.get();
    slots_.push_back(std::move(s));
    return kOk;
}

// Appends the handles of the slots it removes, including delivered ones. The slots are destroyed
// here, so those handles may serve to identify buffers but must not be dereferenced.
Status SimDevice::RevokeAll(std::vector<Slot*>& revoked)
{
    const std::scoped_lock lock(mutex_);
    if (acquiring_) {
        return Fail(kBadState, "BufferRevokeAll: acquisition is running");
    }
    for (const auto& s : slots_) {
        revoked.push_back(s.get());
    }
    slots_.clear();
    return kOk;
}

Status SimDevice::StartAcquisition(std::uint32_t frame_count)
{
    if (frame_count != kInfinite) {
        return Fail(kNotSupported, "AcquisitionStart: only an endless acquisition is supported");
    }
    Lock lock(mutex_);
    if (closed_) {
        return Fail(kInvalidHandle, "AcquisitionStart: the camera is closed");
    }
    if (acquiring_) {
        return Fail(kBadState, "AcquisitionStart: acquisition is running");
    }
    if (slots_.empty()) {
        return Fail(kBadState, "AcquisitionStart: no buffers are announced");
    }
    // Delivered slots are checked too, because Requeue can bring them back during this acquisition
    // without looking at their size.
    for (const auto& s : slots_) {
        if (s->size < Payload()) {
            return Fail(kBufferTooSmall,
                        fmt::format("AcquisitionStart: a buffer of {} bytes is too small for {} bytes", s->size, Payload()));
        }
    }
    free_.clear();
    filled_.clear();
    for (const auto& s : slots_) {
        // A delivered slot still belongs to the caller from an earlier acquisition; it joins the
        // free queue only through Requeue.
        if (s->state != Slot::State::delivered) {
            s->state = Slot::State::free;
            free_.push_back(s.get());
        }
    }
    pulses_ = 0;
    stopping_ = false;
    acquiring_ = true;
    if (config_.pacing != Pacing::step) {
        try {
            // Started with the mutex held, so SensorLoop waits at its lock until this call
            // returns. With step pacing no thread is created.
            sensor_thread_ = std::thread([this] { SensorLoop(); });
        } catch (const std::system_error& e) {
            acquiring_ = false;
            return Fail(kError, fmt::format("AcquisitionStart: cannot start the sensor thread: {}", e.what()));
        }
    }
    return kOk;
}

// Returns once no thread renders into a buffer any more. Frames filled but not fetched are
// dropped, while delivered ones stay with the caller. Does nothing when acquisition is not
// running.
Status SimDevice::StopAcquisition()
{
    Lock lock(mutex_);
    if (!acquiring_) {
        return kOk;
    }
    if (stopping_) {
        // Another caller is stopping; wait for it to finish.
        idle_cv_.wait(lock, [this] { return !acquiring_; });
        return kOk;
    }
    stopping_ = true;
    sensor_cv_.notify_all();
    filled_cv_.notify_all();
    // The thread is taken over under the lock but joined without it, because SensorLoop needs the
    // mutex to notice stopping_ and end; joining with the lock held would deadlock.
    std::thread sensor = std::move(sensor_thread_);
    lock.unlock();
    if (sensor.joinable()) {
        sensor.join();
    }
    lock.lock();
    // With step pacing the rendering happens in the threads calling Wait or TriggerPulse, which
    // join does not cover. No new exposure begins once stopping_ is set, so the count can only
    // fall.
    idle_cv_.wait(lock, [this] { return exposing_ == 0; });
    for (const auto& s : slots_) {
        if (s->state != Slot::State::delivered) {
            s->state = Slot::State::idle;
        }
    }
    free_.clear();
    filled_.clear();
    interrupt_pending_ = false;
    acquiring_ = false;
    stopping_ = false;
    // Wakes other callers of StopAcquisition, which wait for acquiring_ to clear; the next call
    // wakes any Wait still blocked.
    idle_cv_.notify_all();
    filled_cv_.notify_all();
    return kOk;
}

RenderSettings SimDevice::CurrentRenderSettings() const
{
    RenderSettings settings;
    settings.region = {region_.x, region_.y, region_.width, region_.height};
    settings.layout = config_.layout;
    // Exposure scales linearly against the reference: 10000 us with a reference of 5000 us and a
    // gain of 2 gives 10000 / 5000 * 2 = 4.
    settings.brightness = exposure_us_ / config_.exposure_reference_us * gain_;
    settings.channel_gain = rgb_gain_;
    return settings;
}

// Enter with the lock held; it is released during rendering and held again on return. Callers must
// therefore recheck shared state afterwards.
void SimDevice::Expose(Lock& lock, std::uint64_t timestamp_ns)
{
    // Counted before looking for a buffer, so a lost frame leaves a gap in the ids: if exposure 3
    // finds no free slot, the application sees 2 and then 4. The counter is not reset at a start,
    // so ids continue across acquisitions.
    const std::uint64_t id = ++counters_.exposures;
    if (free_.empty()) {
        ++counters_.lost;
        return;
    }
    Slot* slot = free_.front();
    free_.pop_front();
    slot->state = Slot::State::exposing;
    slot->frame_id = id;
    slot->timestamp_ns = timestamp_ns;
    // Copied under the lock, so a gain or exposure changed during rendering affects the next frame
    // and not half of this one.
    const RenderSettings settings = CurrentRenderSettings();
    ++exposing_;
    // The slot is in neither queue now and cannot be delivered. It also cannot be destroyed:
    // RevokeAll refuses while acquiring, and StopAcquisition waits for exposing_ to reach zero.
    lock.unlock();
    bool ok = true;
    try {
        // Wraps the announced memory without allocating, so the renderer draws straight into the
        // caller's buffer.
        cv::Mat image(settings.region.height, settings.region.width, CV_8UC1, slot->data);
        source_->Render(id, settings, image);
    } catch (const std::exception& e) {
        spdlog::error("CameraSim: frame {} of camera {} lost: {}", id, index_, e.what());
        ok = false;
    }
    lock.lock();
    --exposing_;
    if (ok) {
        slot->state = Slot::State::filled;
        filled_.push_back(slot);
        filled_cv_.notify_all();
    } else {
        // A failed render counts as lost and the slot returns to the free queue, so an error costs
        // one frame and not a buffer.
        ++counters_.lost;
        slot->state = Slot::State::free;
        free_.push_back(slot);
    }
    idle_cv_.notify_all();
}

// Advances by one nominal period regardless of real time, which keeps timestamps repeatable: at 25
// fps they are 40000000, 80000000 and so on. Call with the mutex held.
std::uint64_t SimDevice::StepClock()
{
    step_clock_ns_ += static_cast<std::uint64_t>(std::llround(1e9 / fps_));
    return step_clock_ns_;
}

void SimDevice::SensorLoop()
{
    using Clock = std::chrono::steady_clock;
    Lock lock(mutex_);
    Clock::time_point next = Clock::now();
    // Each pass picks its mode afresh, since the trigger can be switched while the thread waits or
    // renders.
    while (!stopping_) {
        std::uint64_t timestamp = 0;
        if (trigger_on_) {
            sensor_cv_.wait(lock, [this] { return stopping_ || !trigger_on_ || pulses_ > 0; });
            if (stopping_ || !trigger_on_) {
                // Restarts the schedule, so the time spent waiting for pulses is not treated as a
                // backlog of realtime frames.
                next = Clock::now();
                continue;
            }
            --pulses_;
            timestamp = ClockNs();
        } else if (config_.pacing == Pacing::realtime) {
            sensor_cv_.wait_until(lock, next, [this] { return stopping_ || trigger_on_; });
            if (stopping_ || trigger_on_ || Clock::now() < next) {
                continue;
            }
            // Uses the planned time and not the moment of waking, so scheduling jitter does not
            // show in the timestamps.
            timestamp = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(next - origin_).count());
            const auto period = std::chrono::nanoseconds(std::llround(1e9 / fps_));
            next += period;
            // With a 40 ms period and a frame due at 100 ms, next becomes 140. At 170 ms it stays,
            // since 180 is not yet past, and the late frame follows at once; at 200 ms the
            // schedule restarts from 200.
            if (next + period < Clock::now()) {
                next = Clock::now();  // fell behind: keep the rate, skip the backlog
            }
        } else {
            // Waits for a free slot, so this mode runs as fast as buffers come back and does not
            // lose frames for want of one. Realtime pacing exposes on time even when none is free.
            sensor_cv_.wait(lock, [this] { return stopping_ || trigger_on_ || !free_.empty(); });
            if (stopping_ || trigger_on_) {
                continue;
            }
            timestamp = ClockNs();
        }
        Expose(lock, timestamp);
    }
}

// Checks in a fixed order: interrupts first, then a stop, then the timeout. An interrupted call
// takes no frame, so a filled one stays queued for a later Wait.
Status SimDevice::Wait(std::uint32_t timeout_ms, Slot** slot)
{
    if (!slot) {
        return Fail(kInvalidArgument, "BufferWait: handle is null");
    }
    Lock lock(mutex_);
    if (!acquiring_) {
        return Fail(kBadState, "BufferWait: acquisition is not running");
    }
    if (interrupt_pending_) {
        interrupt_pending_ = false;
        return Fail(kInterrupted, "BufferWait: interrupted");
    }
    // Fixed before any step exposure, so rendering time counts towards the timeout. A timeout of 0
    // still returns a frame that is already filled, because the condition is tested regardless of
    // the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::uint64_t generation = interrupt_generation_;
    // Counted before Expose gives up the lock, so an InterruptWait arriving during rendering finds
    // this caller.
    ++waiters_;
    // Step pacing makes a frame on demand, in the calling thread, and only when none is queued.
    // With the trigger on, frames come from TriggerPulse instead.
    if (config_.pacing == Pacing::step && !trigger_on_ && filled_.empty() && !stopping_) {
        Expose(lock, StepClock());
    }
    const bool ready = filled_cv_.wait_until(lock, deadline, [&] {
        return interrupt_generation_ != generation || !acquiring_ || stopping_ || !filled_.empty();
    });
    --waiters_;
    if (interrupt_generation_ != generation) {
        return Fail(kInterrupted, "BufferWait: interrupted");
    }
    if (!acquiring_ || stopping_) {
        return Fail(kInterrupted, "BufferWait: acquisition stopped");
    }
    if (!ready) {
        return Fail(kTimeout, fmt::format("BufferWait: no buffer within {} ms", timeout_ms));
    }
    Slot* s = filled_.front();
    filled_.pop_front();
    s->state = Slot::State::delivered;
    ++counters_.delivered;
    *slot = s;
    return kOk;
}

// Ends the waits in progress by moving the generation on. With nobody waiting it leaves one flag
// for the next Wait; being a flag and not a count, two such calls still interrupt just one Wait.
Status SimDevice::InterruptWait()
{
    const std::scoped_lock lock(mutex_);
    if (waiters_ > 0) {
        ++interrupt_generation_;
        filled_cv_.notify_all();
    } else {
        interrupt_pending_ = true;
    }
    return kOk;
}

// Accepts only delivered slots, so requeueing the same buffer twice fails the second time instead
// of queueing it twice.
Status SimDevice::Requeue(Slot* slot)
{
    const std::scoped_lock lock(mutex_);
    Slot* s = Find(slot);
    if (!s) {
        return Fail(kInvalidHandle, "BufferRequeue: the buffer is not announced on this camera");
    }
    if (s->state != Slot::State::delivered) {
        return Fail(kBadState, "BufferRequeue: the buffer was not delivered");
    }
    if (acquiring_) {
        s->state = Slot::State::free;
        free_.push_back(s);
        sensor_cv_.notify_all();
    } else {
        // With no acquisition running the slot just rests; the next StartAcquisition puts it in
        // the free queue.
        s->state = Slot::State::idle;
    }
    return kOk;
}

// Runs read under the lock and only on a delivered slot. Its frame data is stable then, as Expose
// writes only to slots taken from the free queue.
template <class T, class Read>
Status SimDevice::ReadDelivered(std::string_view call, Slot* slot, T* out, Read read)
{
    if (!out) {
        return Fail(kInvalidArgument, fmt::format("{}: output is null", call));
    }
    const std::scoped_lock lock(mutex_);
    const Slot* s = Find(slot);
    if (!s || s->state != Slot::State::delivered) {
        return Fail(kBadState, fmt::format("{}: the buffer is not delivered", call));
    }
    *out = read(*s);
    return kOk;
}

Status SimDevice::ReadFrameId(Slot* slot, std::uint64_t* id)
{
    return ReadDelivered("BufferFrameId", slot, id, [](const Slot& s) { return s.frame_id; });
}

Status SimDevice::ReadTimestamp(Slot* slot, std::uint64_t* timestamp_ns)
{
    return ReadDelivered("BufferTimestamp", slot, timestamp_ns, [](const Slot& s) { return s.timestamp_ns; });
}

Status SimDevice::ReadMemory(Slot* slot, BufferMemory* memory)
{
    // Reports Payload(), computed from the current region, and not the size the buffer was
    // announced with.
    return ReadDelivered("BufferMemoryRead", slot, memory, [this](const Slot& s) { return BufferMemory{s.data, Payload()}; });
}

// Device

void SimDevice::Close()
{
    StopAcquisition();
    const std::scoped_lock lock(mutex_);
    closed_ = true;
}

bool SimDevice::closed() const
{
    const std::scoped_lock lock(mutex_);
    return closed_;
}

// Ignored unless acquisition is running with the trigger on. Pulses are counted, so three arriving
// during one rendering still lead to three exposures. With step pacing the frame is rendered
// before the call returns.
void SimDevice::TriggerPulse()
{
    Lock lock(mutex_);
    if (!acquiring_ || stopping_ || !trigger_on_) {
        return;
    }
    if (config_.pacing == Pacing::step) {
        Expose(lock, StepClock());
    } else {
        ++pulses_;
        sensor_cv_.notify_all();
    }
}

SensorCounters SimDevice::Counters() const
{
    const std::scoped_lock lock(mutex_);
    return counters_;
}

// Nanoseconds since the device was constructed, the same origin as the realtime timestamps, so
// values stay comparable when the trigger is switched.
std::uint64_t SimDevice::ClockNs() const
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin_).count());
}

// The first call returns the start value; later ones add the drift and a random step. From 40 with
// a drift of 0.1 and a step of 0 the calls give 40, 40.1, 40.2.
double SimDevice::NextTemperature()
{
    const std::scoped_lock lock(mutex_);
    if (temperature_count_ > 0) {
        // Seeded anew from the scene seed and the call number, so the random part depends on how
        // many readings were taken and not on when.
        SplitMix64 g{Mix(config_.scene.seed, temperature_count_, kTemperatureStream)};
        temperature_ += config_.temperature_drift + config_.temperature_step * Normal(g);
    }
    ++temperature_count_;
    return temperature_;
}

} // namespace kz::camsim
