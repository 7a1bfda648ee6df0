// The simulated camera library: the call table over simulated devices, message queues and messages.

#include "kz/camera_api_table.h"
#include "kz/camera_sim.h"
#include "sim_config.h"
#include "sim_device.h"

#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <spdlog/spdlog.h>
#include <unordered_map>

namespace kz::camsim {
namespace {

using namespace camapi;
using Clock = std::chrono::steady_clock;

// A device id is this base plus the camera's index in the configuration, so the third camera is
// 0x51D0002. CameraList builds ids this way and CameraOpen takes them apart again.
constexpr DeviceId kDeviceIdBase = 0x51D0000;
// Counted in message periods: the furthest that a queue's periodic schedule may lag behind the
// clock. Messages posted by hand are not limited by it.
constexpr std::uint64_t kMessageBacklog = 64;

// One message handed to the caller; its address serves as the handle. value stays empty for a
// periodic heartbeat, and MessageValueRead reports that as kNotFound.
struct SimMessage final : MessageObject {
    std::int32_t kind = 0;
    std::uint64_t timestamp_ns = 0;
    std::optional<double> value;
};

// A message queue and the state its waiters share, all of it guarded by mutex. Periodic messages
// are not stored: MessageWait makes them on demand from next_due, and posted holds just those sent
// through PostMessage. The camera is held weakly so that a queue left attached does not keep a
// closed device alive.
struct SimQueue final : MessageQueueObject {
    std::mutex mutex;
    std::condition_variable cv;
    std::weak_ptr<SimDevice> camera;
    bool attached = false;
    bool enabled = false;
    bool destroyed = false;
    std::deque<SimMessage> posted;
    Clock::time_point next_due;
    std::uint64_t periodic_count = 0;
    int waiters = 0;
    // Raised by an interrupt that finds waiters. Each waiter compares it with the value it saw on
    // entry, so a single interrupt releases all who were waiting then and none who come later.
    std::uint64_t generation = 0;
    // Remembers an interrupt that found nobody waiting, for the next wait to consume. Being a
    // flag, it folds several such interrupts into one.
    bool interrupt_pending = false;
};

// Cuts the text to fit and terminates it: with a capacity of 8, "CAM-12345" becomes "CAM-123". The
// capacity must be at least 1, since capacity - 1 would wrap at zero.
void CopyText(char* out, std::size_t capacity, const std::string& text)
{
    const std::size_t n = std::min(capacity - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

class SimLibrary final : public Api {
public:
    void Configure(const SimConfig& config)
    {
        // All cameras are checked before config_ is touched, so an exception from a check leaves
        // the former configuration whole. Cameras already open keep the copy they were made with;
        // the new settings reach them when they are next opened.
        for (const CameraConfig& camera : config.cameras) {
            Validate(camera);
        }
        const std::scoped_lock lock(mutex_);
        config_ = config;
    }

    SimConfig CurrentConfig()
    {
        const std::scoped_lock lock(mutex_);
        return config_;
    }

    // Finds an open device by its configuration index, or gives null. The shared pointer keeps the
    // device alive for the caller even if the camera is closed straight afterwards.
    std::shared_ptr<SimDevice> OpenDevice(std::size_t index)
    {
        const std::scoped_lock lock(mutex_);
        for (const auto& [handle, device] : cameras_) {
            if (device->index() == index) {
                return device;
            }
        }
        return nullptr;
    }

    // Returns whether the camera is open, not whether a queue took the message: with no queue
    // attached the result is still true. A queue that is attached but not yet enabled stores the
    // message for its first wait.
    bool PostMessage(std::size_t index, std::int32_t kind, double value)
    {
        std::vector<std::shared_ptr<SimQueue>> targets;
        std::shared_ptr<SimDevice> device;
        {
            const std::scoped_lock lock(mutex_);
            for (const auto& [handle, d] : cameras_) {
                if (d->index() == index) {
                    device = d;
                }
            }
            if (!device) {
                return false;
            }
            // The queues are copied out so that mutex_ is free again before each queue's own lock
            // is taken; the shared pointers keep them valid if one is destroyed meanwhile.
            for (const auto& [handle, q] : queues_) {
                targets.push_back(q);
            }
        }
        const std::uint64_t now = device->ClockNs();
        for (const auto& q : targets) {
            const std::scoped_lock lock(q->mutex);
            if (q->attached && q->camera.lock() == device) {
                q->posted.push_back({{}, kind, now, value});
                q->cv.notify_all();
            }
        }
        return true;
    }

    // Library

    Status LibraryInit() override
    {
        const std::scoped_lock lock(mutex_);
        initialized_ = true;
        return kOk;
    }

    // Empties the tables under the lock and shuts the devices and queues down outside it, so
    // threads that are still inside a call can finish their lookups meanwhile. A second release
    // finds empty tables and does no harm. The configuration survives for the next LibraryInit.
    Status LibraryRelease() override
    {
        std::unordered_map<const CameraObject*, std::shared_ptr<SimDevice>> cameras;
        std::unordered_map<const MessageQueueObject*, std::shared_ptr<SimQueue>> queues;
        {
            const std::scoped_lock lock(mutex_);
            initialized_ = false;
            // From here on lookups fail, yet calls already running hold their own shared pointers,
            // so a device or queue is freed when the last of them returns.
            cameras.swap(cameras_);
            queues.swap(queues_);
            buffers_.clear();
        }
        for (auto& [handle, device] : cameras) {
            device->Close();
        }
        for (auto& [handle, queue] : queues) {
            Destroy(*queue);
        }
        const std::scoped_lock lock(messages_mutex_);
        messages_.clear();
        return kOk;
    }

    // Cameras

    Status CameraCount(std::uint64_t* count) override
    {
        if (!count) {
            return Fail(kInvalidArgument, "CameraCount: count is null");
        }
        const std::scoped_lock lock(mutex_);
        if (!initialized_) {
            return Fail(kNotInitialized, "CameraCount: the library is not initialised");
        }
        *count = config_.cameras.size();
        return kOk;
    }

    // count is the room in list on entry and the number of cameras on return. With 3 cameras and
    // room for 2, two entries are written, count becomes 3 and the status is kBufferTooSmall. A
    // null list with a count of 0 therefore asks for the size.
    Status CameraList(CameraDescriptor* list, std::uint64_t* count) override
    {
        if (!count || (!list && *count > 0)) {
            return Fail(kInvalidArgument, "CameraList: list or count is null");
        }
        const std::scoped_lock lock(mutex_);
        if (!initialized_) {
            return Fail(kNotInitialized, "CameraList: the library is not initialised");
        }
        const std::uint64_t n = config_.cameras.size();
        const std::uint64_t written = std::min(*count, n);
        for (std::uint64_t i = 0; i < written; ++i) {
            CameraDescriptor& d = list[i];
            d.device_id = kDeviceIdBase + i;
            CopyText(d.model, sizeof d.model, config_.cameras[i].model);
            CopyText(d.serial, sizeof d.serial, config_.cameras[i].serial);
        }
        // Has to be worked out before count is overwritten with the total.
        const bool short_list = *count < n;
        *count = n;
        return short_list ? Fail(kBufferTooSmall, fmt::format("CameraList: room for fewer than {} cameras", n)) : kOk;
    }

    // mutex_ is held from the check for an open device to the insertion, so two threads opening
    // the same id cannot both succeed. The price is that other library calls wait while the frame
    // source loads.
    Status CameraOpen(DeviceId device_id, CameraHandle* camera) override
    {
        if (!camera) {
            return Fail(kInvalidArgument, "CameraOpen: handle is null");
        }
        const std::scoped_lock lock(mutex_);
        if (!initialized_) {
            return Fail(kNotInitialized, "CameraOpen: the library is not initialised");
        }
        // The comparison with the base comes first, so an id below it is refused before the
        // subtraction could turn it into a bogus index.
        if (device_id < kDeviceIdBase || device_id - kDeviceIdBase >= config_.cameras.size()) {
            return Fail(kNotFound, fmt::format("CameraOpen: there is no device {:#x}", device_id));
        }
        const std::size_t index = device_id - kDeviceIdBase;
        for (const auto& [handle, device] : cameras_) {
            if (device->index() == index) {
                return Fail(kBusy, fmt::format("CameraOpen: device {:#x} is open already", device_id));
            }
        }
        std::shared_ptr<SimDevice> device;
        // The device's constructor throws when its frame source cannot be made; callers of this
        // table expect a status, so the exception stops here and its text becomes the last error.
        try {
            device = std::make_shared<SimDevice>(index, config_.cameras[index]);
        } catch (const std::exception& e) {
            spdlog::error("CameraSim: cannot open camera {}: {}", index, e.what());
            return Fail(kError, fmt::format("CameraOpen: {}", e.what()));
        }
        *camera = device.get();
        // std::move is merely a cast, so device.get() still yields the address before emplace
        // takes the pointer over. That address is both the key and the handle given out.
        cameras_.emplace(device.get(), std::move(device));
        return kOk;
    }

    // Checks the handle and nothing more; a simulated camera needs no preparation.
    Status CameraPrepare(CameraHandle camera) override
    {
        return WithCamera("CameraPrepare", camera, [](SimDevice&) { return kOk; });
    }

    // Takes the camera out of the tables first and closes it afterwards without mutex_, so new
    // calls already fail with kInvalidHandle while the device shuts down.
    Status CameraClose(CameraHandle camera) override
    {
        std::shared_ptr<SimDevice> device;
        {
            const std::scoped_lock lock(mutex_);
            const auto it = cameras_.find(camera);
            if (it == cameras_.end()) {
                return Fail(kInvalidHandle, "CameraClose: not an open camera");
            }
            device = std::move(it->second);
            cameras_.erase(it);
            // Each entry shares ownership of the device, so entries left here would keep the
            // closed device alive and its buffer handles valid.
            std::erase_if(buffers_, [&device](const auto& entry) { return entry.second == device; });
        }
        device->Close();
        return kOk;
    }

    // Settings

    Status RegionRead(CameraHandle camera, Region* region) override
    {
        return WithCamera("RegionRead", camera, [&](SimDevice& d) { return d.ReadRegion(region); });
    }
    Status RegionWrite(CameraHandle camera, const Region* region) override
    {
        return WithCamera("RegionWrite", camera, [&](SimDevice& d) { return d.WriteRegion(region); });
    }
    Status PixelFormatRead(CameraHandle camera, std::uint32_t* format) override
    {
        return WithCamera("PixelFormatRead", camera, [&](SimDevice& d) { return d.ReadPixelFormat(format); });
    }
    Status PixelFormatWrite(CameraHandle camera, std::uint32_t format) override
    {
        return WithCamera("PixelFormatWrite", camera, [&](SimDevice& d) { return d.WritePixelFormat(format); });
    }
    // The access mode is returned as the status itself, not through an out parameter, so the
    // caller has to tell it from the error codes of a failed lookup.
    Status FrameRateAccess(CameraHandle camera) override
    {
        return WithCamera("FrameRateAccess", camera, [](SimDevice&) { return kAccessReadWrite; });
    }
    Status FrameRateRange(CameraHandle camera, double* min, double* max, double* increment) override
    {
        return WithCamera("FrameRateRange", camera, [&](SimDevice& d) { return d.FrameRateRange(min, max, increment); });
    }
    Status FrameRateWrite(CameraHandle camera, double fps) override
    {
        return WithCamera("FrameRateWrite", camera, [&](SimDevice& d) { return d.WriteFrameRate(fps); });
    }
    Status ExposureWrite(CameraHandle camera, double microseconds) override
    {
        return WithCamera("ExposureWrite", camera, [&](SimDevice& d) { return d.WriteExposure(microseconds); });
    }
    Status ExposureRead(CameraHandle camera, double* microseconds) override
    {
        return WithCamera("ExposureRead", camera, [&](SimDevice& d) { return d.ReadExposure(microseconds); });
    }
    Status GainWrite(CameraHandle camera, std::uint32_t selector, std::uint32_t channel, double gain) override
    {
        return WithCamera("GainWrite", camera, [&](SimDevice& d) { return d.WriteGain(selector, channel, gain); });
    }
    Status GainRead(CameraHandle camera, std::uint32_t selector, std::uint32_t channel, double* gain) override
    {
        return WithCamera("GainRead", camera, [&](SimDevice& d) { return d.ReadGain(selector, channel, gain); });
    }
    Status TriggerEdgeWrite(CameraHandle camera, std::int32_t edge) override
    {
        return WithCamera("TriggerEdgeWrite", camera, [&](SimDevice& d) { return d.WriteTriggerEdge(edge); });
    }
    Status TriggerConfigWrite(CameraHandle camera, std::uint64_t config) override
    {
        return WithCamera("TriggerConfigWrite", camera, [&](SimDevice& d) { return d.WriteTriggerConfig(config); });
    }
    Status TriggerEnable(CameraHandle camera, bool on) override
    {
        return WithCamera("TriggerEnable", camera, [&](SimDevice& d) { return d.EnableTrigger(on); });
    }

    // Message queues

    Status MessageQueueCreate(MessageQueueHandle* queue) override
    {
        if (!queue) {
            return Fail(kInvalidArgument, "MessageQueueCreate: handle is null");
        }
        const std::scoped_lock lock(mutex_);
        if (!initialized_) {
            return Fail(kNotInitialized, "MessageQueueCreate: the library is not initialised");
        }
        // The new queue is neither attached nor enabled. MessageWait refuses it until it is
        // enabled, and without a camera it has no source of messages.
        auto q = std::make_shared<SimQueue>();
        *queue = q.get();
        queues_.emplace(q.get(), std::move(q));
        return kOk;
    }

    // A queue is attached once for its lifetime: the flag stays set even after the camera has
    // closed, and a second attach gives kBadState.
    Status MessageQueueAttach(MessageQueueHandle queue, CameraHandle camera, std::uint32_t source) override
    {
        if (source != kMessageSourceDevice) {
            return Fail(kNotSupported, fmt::format("MessageQueueAttach: source {:#x} is not supported", source));
        }
        std::shared_ptr<SimQueue> q;
        std::shared_ptr<SimDevice> device;
        if (const Status s = FindQueue("MessageQueueAttach", queue, q); s != kOk) {
            return s;
        }
        if (const Status s = FindCamera("MessageQueueAttach", camera, device); s != kOk) {
            return s;
        }
        const std::scoped_lock lock(q->mutex);
        if (q->attached) {
            return Fail(kBadState, "MessageQueueAttach: the queue is attached already");
        }
        q->camera = device;
        q->attached = true;
        // Makes the first periodic message due at once. MessageQueueEnable sets the same time
        // again, so attaching and enabling may come in either order without a backlog building up
        // between them.
        q->next_due = Clock::now();
        return kOk;
    }

    Status MessageQueueEnable(MessageQueueHandle queue) override
    {
        std::shared_ptr<SimQueue> q;
        if (const Status s = FindQueue("MessageQueueEnable", queue, q); s != kOk) {
            return s;
        }
        const std::scoped_lock lock(q->mutex);
        // Enabling a queue twice must not move next_due, which would upset the rhythm of the
        // messages.
        if (!q->enabled) {
            q->enabled = true;
            q->next_due = Clock::now();
        }
        return kOk;
    }

    // Returns one message, looking first for interrupts, then for posted messages, then for a
    // periodic one that is due, and finally at the deadline. With a timeout of 0 it still makes
    // one full pass, so it works as a poll. Each way out of the loop lowers waiters again, because
    // MessageQueueInterrupt decides by that count.
    Status MessageWait(MessageQueueHandle queue, std::uint32_t timeout_ms, MessageHandle* message) override
    {
        if (!message) {
            return Fail(kInvalidArgument, "MessageWait: handle is null");
        }
        std::shared_ptr<SimQueue> q;
        if (const Status s = FindQueue("MessageWait", queue, q); s != kOk) {
            return s;
        }
        std::unique_lock lock(q->mutex);
        if (!q->enabled) {
            return Fail(kBadState, "MessageWait: the queue is not enabled");
        }
        // An interrupt that came before this wait ends it at once, even when messages are ready;
        // they stay for the next call.
        if (q->interrupt_pending) {
            q->interrupt_pending = false;
            return Fail(kInterrupted, "MessageWait: interrupted");
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        const std::uint64_t generation = q->generation;
        ++q->waiters;
        for (;;) {
            if (q->generation != generation || q->destroyed) {
                --q->waiters;
                return Fail(kInterrupted, "MessageWait: interrupted");
            }
            // Looked up afresh in each round, since the camera may close during the wait. Its
            // periodic messages then stop, while posted ones are still delivered.
            const std::shared_ptr<SimDevice> device = q->attached ? q->camera.lock() : nullptr;
            const bool periodic = device && !device->closed() && device->config().message_period_ms > 0;
            const auto period = periodic
                ? std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double, std::milli>(device->config().message_period_ms))
                : Clock::duration{};
            const auto now = Clock::now();
            std::optional<SimMessage> next;
            if (!q->posted.empty()) {
                next = q->posted.front();
                q->posted.pop_front();
            } else if (periodic && now >= q->next_due) {
                // With a period of 100 ms the limit is 6.4 s: if nobody has waited for 10 s,
                // next_due moves to 6.4 s ago and the older 3.6 s are dropped. Dropped periods do
                // not advance periodic_count, so they do not shift the heartbeat pattern.
                if (now - q->next_due > period * kMessageBacklog) {
                    q->next_due = now - period * kMessageBacklog;  // a full queue keeps the newest messages
                }
                next = Periodic(*q, *device);
                // Advances from the due time and not from now, so late readers cause no drift: a
                // message due at 1000 ms and fetched at 1030 ms is followed by one due at 1100 ms.
                q->next_due += period;
            }
            if (next) {
                --q->waiters;
                // Tells the caller that another call would return without waiting. The sum uses
                // next_due as already advanced, so the message being returned is not counted.
                const bool more = !q->posted.empty() || (periodic && now >= q->next_due);
                *message = Register(std::move(*next));
                return more ? kMoreMessages : kOk;
            }
            if (now >= deadline) {
                --q->waiters;
                return Fail(kTimeout, fmt::format("MessageWait: no message within {} ms", timeout_ms));
            }
            // Sleeps until the deadline or the next periodic message, whichever is sooner. The
            // result is ignored because the loop checks every condition again, which also covers
            // spurious wake-ups.
            q->cv.wait_until(lock, periodic ? std::min(deadline, q->next_due) : deadline);
        }
    }

    Status MessageQueueInterrupt(MessageQueueHandle queue) override
    {
        std::shared_ptr<SimQueue> q;
        if (const Status s = FindQueue("MessageQueueInterrupt", queue, q); s != kOk) {
            return s;
        }
        const std::scoped_lock lock(q->mutex);
        // With waiters present, the generation releases them and leaves nothing behind. Without
        // any, the flag is kept, so an interrupt sent just before a thread starts to wait is not
        // lost.
        if (q->waiters > 0) {
            ++q->generation;
            q->cv.notify_all();
        } else {
            q->interrupt_pending = true;
        }
        return kOk;
    }

    // Removes the handle first, then wakes the waiters, which return kInterrupted. They hold their
    // own shared pointers, so the mutex they sleep on outlives the table entry. Messages already
    // handed out stay valid until released.
    Status MessageQueueDestroy(MessageQueueHandle queue) override
    {
        std::shared_ptr<SimQueue> q;
        {
            const std::scoped_lock lock(mutex_);
            const auto it = queues_.find(queue);
            if (it == queues_.end()) {
                return Fail(kInvalidHandle, "MessageQueueDestroy: not a live queue");
            }
            q = std::move(it->second);
            queues_.erase(it);
        }
        Destroy(*q);
        return kOk;
    }

    Status MessageInfoRead(MessageHandle message, MessageInfo* info) override
    {
        if (!info) {
            return Fail(kInvalidArgument, "MessageInfoRead: info is null");
        }
        const std::scoped_lock lock(messages_mutex_);
        const auto it = messages_.find(message);
        if (it == messages_.end()) {
            return Fail(kInvalidHandle, "MessageInfoRead: not a live message");
        }
        info->kind = it->second->kind;
        info->timestamp_ns = it->second->timestamp_ns;
        return kOk;
    }

    Status MessageValueRead(MessageHandle message, MessageValue* value) override
    {
        if (!value) {
            return Fail(kInvalidArgument, "MessageValueRead: value is null");
        }
        const std::scoped_lock lock(messages_mutex_);
        const auto it = messages_.find(message);
        if (it == messages_.end()) {
            return Fail(kInvalidHandle, "MessageValueRead: not a live message");
        }
        // Depends on the stored value and not on the kind: a heartbeat sent through PostMessage
        // carries a value, a periodic one does not.
        if (!it->second->value) {
            return Fail(kNotFound, fmt::format("MessageValueRead: a message of kind {} has no value", it->second->kind));
        }
        value->value = *it->second->value;
        return kOk;
    }

    // Frees the message. The handle is its address, which a later message may get again, so the
    // caller must not keep it after this.
    Status MessageRelease(MessageHandle message) override
    {
        const std::scoped_lock lock(messages_mutex_);
        if (messages_.erase(message) == 0) {
            return Fail(kInvalidHandle, "MessageRelease: not a live message");
        }
        return kOk;
    }

    // Buffers

    Status BufferCountMin(CameraHandle camera, std::uint64_t* count) override
    {
        return WithCamera("BufferCountMin", camera, [&](SimDevice& d) {
            if (!count) {
                return Fail(kInvalidArgument, "BufferCountMin: count is null");
            }
            *count = d.config().buffer_count_min;
            return kOk;
        });
    }

    Status BufferCountMax(CameraHandle camera, std::uint64_t* count) override
    {
        return WithCamera("BufferCountMax", camera, [&](SimDevice&) {
            if (!count) {
                return Fail(kInvalidArgument, "BufferCountMax: count is null");
            }
            *count = SimDevice::kBufferCountMax;
            return kOk;
        });
    }

    // The slot is not returned to the caller, who first sees it as a handle from BufferWait. The
    // last argument is ignored.
    Status BufferAnnounce(CameraHandle camera, void* data, std::uint64_t size, void*) override
    {
        std::shared_ptr<SimDevice> device;
        if (const Status s = FindCamera("BufferAnnounce", camera, device); s != kOk) {
            return s;
        }
        Slot* slot = nullptr;
        if (const Status s = device->Announce(data, size, &slot); s != kOk) {
            return s;
        }
        const std::scoped_lock lock(mutex_);
        // The camera may have been closed while Announce ran without mutex_; adding the slot then
        // would keep the dead device alive through buffers_. The local shared pointer prevents the
        // address from being reused by a new camera, so the check is reliable.
        if (cameras_.contains(camera)) {
            buffers_.emplace(slot, device);
        }
        return kOk;
    }

    Status BufferRevokeAll(CameraHandle camera) override
    {
        std::shared_ptr<SimDevice> device;
        if (const Status s = FindCamera("BufferRevokeAll", camera, device); s != kOk) {
            return s;
        }
        std::vector<Slot*> revoked;
        const Status s = device->RevokeAll(revoked);
        const std::scoped_lock lock(mutex_);
        // Runs whatever the status, so that the table follows exactly what the device reports as
        // revoked. The pointers serve as keys here and are not dereferenced.
        for (Slot* slot : revoked) {
            buffers_.erase(slot);
        }
        return s;
    }

    Status AcquisitionStart(CameraHandle camera, std::uint32_t frame_count) override
    {
        return WithCamera("AcquisitionStart", camera, [&](SimDevice& d) { return d.StartAcquisition(frame_count); });
    }
    Status AcquisitionStop(CameraHandle camera) override
    {
        return WithCamera("AcquisitionStop", camera, [](SimDevice& d) { return d.StopAcquisition(); });
    }

    Status BufferWait(CameraHandle camera, std::uint32_t timeout_ms, BufferHandle* buffer) override
    {
        // The wait runs without mutex_, so another thread can interrupt it, requeue buffers or
        // close the camera meanwhile. buffer is written on kOk alone.
        return WithCamera("BufferWait", camera, [&](SimDevice& d) {
            if (!buffer) {
                return Fail(kInvalidArgument, "BufferWait: handle is null");
            }
            Slot* slot = nullptr;
            const Status s = d.Wait(timeout_ms, &slot);
            if (s == kOk) {
                *buffer = slot;
            }
            return s;
        });
    }

    Status BufferWaitInterrupt(CameraHandle camera) override
    {
        return WithCamera("BufferWaitInterrupt", camera, [](SimDevice& d) { return d.InterruptWait(); });
    }

    Status BufferFrameId(BufferHandle buffer, std::uint64_t* id) override
    {
        return WithBuffer("BufferFrameId", buffer, [&](SimDevice& d, Slot* s) { return d.ReadFrameId(s, id); });
    }
    Status BufferTimestamp(BufferHandle buffer, std::uint64_t* timestamp_ns) override
    {
        return WithBuffer("BufferTimestamp", buffer, [&](SimDevice& d, Slot* s) { return d.ReadTimestamp(s, timestamp_ns); });
    }
    Status BufferMemoryRead(BufferHandle buffer, BufferMemory* memory) override
    {
        return WithBuffer("BufferMemoryRead", buffer, [&](SimDevice& d, Slot* s) { return d.ReadMemory(s, memory); });
    }

    Status BufferRequeue(CameraHandle camera, BufferHandle buffer) override
    {
        return WithBuffer("BufferRequeue", buffer, [&](SimDevice& d, Slot* s) {
            // The device is found through the buffer, so the camera handle is merely compared with
            // it; a closed or null camera gives the same kInvalidHandle.
            if (static_cast<CameraObject*>(&d) != camera) {
                return Fail(kInvalidHandle, "BufferRequeue: the buffer belongs to another camera");
            }
            return d.Requeue(s);
        });
    }

    Status LastError(std::int32_t* code, char* text, std::size_t* size) override
    {
        return ReadLastError(code, text, size);
    }

private:
    // Turns a handle into a shared pointer under mutex_ and releases the lock on return. The
    // handle is used as a lookup key and not dereferenced, so a stale one gives kInvalidHandle
    // instead of touching freed memory.
    Status FindCamera(std::string_view call, CameraHandle camera, std::shared_ptr<SimDevice>& device)
    {
        const std::scoped_lock lock(mutex_);
        if (!initialized_) {
            return Fail(kNotInitialized, fmt::format("{}: the library is not initialised", call));
        }
        const auto it = cameras_.find(camera);
        if (it == cameras_.end()) {
            return Fail(kInvalidHandle, fmt::format("{}: not an open camera", call));
        }
        device = it->second;
        return kOk;
    }

    Status FindQueue(std::string_view call, MessageQueueHandle queue, std::shared_ptr<SimQueue>& q)
    {
        const std::scoped_lock lock(mutex_);
        if (!initialized_) {
            return Fail(kNotInitialized, fmt::format("{}: the library is not initialised", call));
        }
        const auto it = queues_.find(queue);
        if (it == queues_.end()) {
            return Fail(kInvalidHandle, fmt::format("{}: not a live message queue", call));
        }
        q = it->second;
        return kOk;
    }

    // Runs f on the device after the lookup has let go of mutex_; f may therefore block or take
    // the device's lock, and the shared pointer keeps the device alive until f returns.
    template <class F>
    Status WithCamera(std::string_view call, CameraHandle camera, F&& f)
    {
        std::shared_ptr<SimDevice> device;
        if (const Status s = FindCamera(call, camera, device); s != kOk) {
            return s;
        }
        return f(*device);
    }

    template <class F>
    Status WithBuffer(std::string_view call, BufferHandle buffer, F&& f)
    {
        std::shared_ptr<SimDevice> device;
        {
            const std::scoped_lock lock(mutex_);
            if (!initialized_) {
                return Fail(kNotInitialized, fmt::format("{}: the library is not initialised", call));
            }
            const auto it = buffers_.find(buffer);
            if (it == buffers_.end()) {
                return Fail(kInvalidHandle, fmt::format("{}: not an announced buffer", call));
            }
            device = it->second;
        }
        // The cast holds because BufferAnnounce, the one place that fills buffers_, inserts Slot
        // pointers.
        return f(*device, static_cast<Slot*>(buffer));
    }

    // Makes the queue's next periodic message; called with the queue's lock held. Counting starts
    // at 1, so with heartbeat_every at 5 messages 1 to 4 are temperatures and 5 is a heartbeat; 0
    // gives temperatures throughout. The timestamp is the moment of the call, not the due time, so
    // messages fetched from a backlog carry nearly equal times.
    static SimMessage Periodic(SimQueue& q, SimDevice& device)
    {
        const int every = device.config().heartbeat_every;
        const std::uint64_t n = ++q.periodic_count;
        SimMessage m;
        m.timestamp_ns = device.ClockNs();
        if (every > 0 && n % static_cast<std::uint64_t>(every) == 0) {
            m.kind = kMessageHeartbeat;
        } else {
            m.kind = kMessageTemperature;
            // The walk belongs to the device while the count belongs to the queue, so two queues
            // on one camera each draw different steps of the same walk.
            m.value = device.NextTemperature();
        }
        return m;
    }

    // Stores the message and gives its address as the handle, valid until MessageRelease or
    // LibraryRelease. MessageWait calls this with the queue's lock held, so code holding
    // messages_mutex_ must not go on to take a queue's lock.
    MessageHandle Register(SimMessage message)
    {
        auto m = std::make_unique<SimMessage>(std::move(message));
        MessageHandle handle = m.get();
        const std::scoped_lock lock(messages_mutex_);
        messages_.emplace(handle, std::move(m));
        return handle;
    }

    static void Destroy(SimQueue& q)
    {
        const std::scoped_lock lock(q.mutex);
        q.destroyed = true;
        q.cv.notify_all();
    }

    // Order of locks: mutex_, then a queue's, then a device's; messages_mutex_ is taken alone.
    std::mutex mutex_;
    bool initialized_ = false;
    SimConfig config_;
    std::unordered_map<const CameraObject*, std::shared_ptr<SimDevice>> cameras_;
    // Maps each announced slot to the device that owns it, so buffer calls need no camera handle.
    // Revoking, closing and releasing must all remove entries here.
    std::unordered_map<const BufferObject*, std::shared_ptr<SimDevice>> buffers_;
    std::unordered_map<const MessageQueueObject*, std::shared_ptr<SimQueue>> queues_;
    std::mutex messages_mutex_;
    std::unordered_map<const MessageObject*, std::unique_ptr<SimMessage>> messages_;
};

// Lives for the whole process, so a release registered to run at exit finds it whatever the order of
// registration; the cameras still open at exit are closed (their sensor threads joined) by the library's
// own exit handler.
SimLibrary& Library()
{
    static SimLibrary* const library = [] {
        auto* made = new SimLibrary;
        // This only registers the handler; the nested Library() call runs at exit, when the static
        // has long been initialised. The object itself is not deleted, so calls made late in the
        // shutdown still find it.
        std::atexit([] { Library().LibraryRelease(); });
        return made;
    }();
    return *library;
}

} // namespace

void Configure(const SimConfig& config)
{
    Library().Configure(config);
}

SimConfig CurrentConfig()
{
    return Library().CurrentConfig();
}

bool TriggerPulse(std::size_t camera)
{
    // The pulse is sent after mutex_ has been released, on a device kept alive by the shared
    // pointer.
    const std::shared_ptr<SimDevice> device = Library().OpenDevice(camera);
    if (!device) {
        return false;
    }
    device->TriggerPulse();
    return true;
}

bool PostMessage(std::size_t camera, std::int32_t kind, double value)
{
    return Library().PostMessage(camera, kind, value);
}

// Empty when the camera is not open: the counters live in the device, so they have to be read
// before it is closed.
std::optional<SensorCounters> Counters(std::size_t camera)
{
    const std::shared_ptr<SimDevice> device = Library().OpenDevice(camera);
    if (!device) {
        return std::nullopt;
    }
    return device->Counters();
}

} // namespace kz::camsim

namespace kz::camapi {

// The same object that Configure, TriggerPulse and the other free functions act on, so a test can
// steer the cameras that the caller of this table has opened.
Api& SimulatedApi()
{
    return camsim::Library();
}

} // namespace kz::camapi
