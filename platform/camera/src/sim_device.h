#pragma once

// One simulated camera: its settings, its announced buffers with their free and filled queues, and the
// sensor that fills them (a thread in realtime and free pacing, the waiting caller in step pacing).

#include "api_internal.h"
#include "kz/camera_sim.h"
#include "sim_frame_source.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kz::camsim {

using camapi::Status;

// Records the failure as the thread's last error and returns it.
Status Fail(Status status, std::string_view text);

struct Slot final : camapi::BufferObject {
    enum class State { idle, free, exposing, filled, delivered };
    void* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t frame_id = 0;
    std::uint64_t timestamp_ns = 0;
    State state = State::idle;
};

class SimDevice final : public camapi::CameraObject {
public:
    static constexpr std::uint64_t kBufferCountMax = 256;

    // Throws when the frame source cannot be made (replay folder without images, bad sizes).
    SimDevice(std::size_t index, const CameraConfig& config);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    std::size_t index() const noexcept { return index_; }
    const CameraConfig& config() const noexcept { return config_; }

    Status ReadRegion(camapi::Region* region);
    Status WriteRegion(const camapi::Region* region);
    Status ReadPixelFormat(std::uint32_t* format);
    Status WritePixelFormat(std::uint32_t format);
    Status FrameRateRange(double* min, double* max, double* increment);
    Status WriteFrameRate(double fps);
    Status WriteExposure(double microseconds);
    Status ReadExposure(double* microseconds);
    Status WriteGain(std::uint32_t selector, std::uint32_t channel, double gain);
    Status ReadGain(std::uint32_t selector, std::uint32_t channel, double* gain);
    Status WriteTriggerEdge(std::int32_t edge);
    Status WriteTriggerConfig(std::uint64_t config);
    Status EnableTrigger(bool on);

    Status Announce(void* data, std::uint64_t size, Slot** slot);
    Status RevokeAll(std::vector<Slot*>& revoked);
    Status StartAcquisition(std::uint32_t frame_count);
    Status StopAcquisition();
    Status Wait(std::uint32_t timeout_ms, Slot** slot);
    Status InterruptWait();
    Status Requeue(Slot* slot);
    Status ReadFrameId(Slot* slot, std::uint64_t* id);
    Status ReadTimestamp(Slot* slot, std::uint64_t* timestamp_ns);
    Status ReadMemory(Slot* slot, camapi::BufferMemory* memory);

    // Stops acquiring; the device takes no further exposures and pending waits return.
    void Close();
    bool closed() const;
    void TriggerPulse();
    SensorCounters Counters() const;

    // Nanoseconds of the camera clock (since the camera was opened).
    std::uint64_t ClockNs() const;
    // The next value of the temperature walk.
    double NextTemperature();

private:
    using Lock = std::unique_lock<std::mutex>;

    void SensorLoop();
    // One exposure: takes a free buffer (or counts the exposure lost), renders into it outside the lock
    // and queues it as filled. Called with the lock held; returns with it held.
    void Expose(Lock& lock, std::uint64_t timestamp_ns);
    std::uint64_t StepClock();
    RenderSettings CurrentRenderSettings() const;
    Slot* Find(Slot* slot) const;
    // The value read(slot) of a delivered buffer into out.
    template <class T, class Read>
    Status ReadDelivered(std::string_view call, Slot* slot, T* out, Read read);
    std::uint64_t Payload() const;
    bool IsColour() const noexcept { return config_.layout != SensorLayout::mono; }

    const std::size_t index_;
    const CameraConfig config_;
    const std::chrono::steady_clock::time_point origin_;
    std::unique_ptr<FrameSource> source_;
    cv::Size sensor_;

    mutable std::mutex mutex_;
    std::condition_variable filled_cv_;  // waiters: a buffer was filled, an interrupt, a stop
    std::condition_variable sensor_cv_;  // the sensor thread: a pulse, a free buffer, a trigger change, a stop
    std::condition_variable idle_cv_;    // exposures in progress have finished

    camapi::Region region_{};
    std::uint32_t pixel_format_ = 0;
    double fps_ = 0.0;
    double exposure_us_ = 0.0;
    double gain_ = 1.0;
    std::array<double, 3> rgb_gain_{1.0, 1.0, 1.0};
    std::int32_t trigger_edge_ = camapi::kTriggerRising;
    bool trigger_on_ = false;

    std::vector<std::unique_ptr<Slot>> slots_;
    std::deque<Slot*> free_;
    std::deque<Slot*> filled_;
    bool acquiring_ = false;
    bool stopping_ = false;
    bool closed_ = false;
    std::thread sensor_thread_;
    int exposing_ = 0;
    std::uint64_t pulses_ = 0;
    int waiters_ = 0;
    std::uint64_t interrupt_generation_ = 0;
    bool interrupt_pending_ = false;
    std::uint64_t step_clock_ns_ = 0;
    SensorCounters counters_;

    double temperature_ = 0.0;
    std::uint64_t temperature_count_ = 0;
};

} // namespace kz::camsim
