// The acquisition loop and the message loop of CameraIds, on the camera's own two threads.

#include "camera_ids_impl.h"
#include "kz/async.h"
#include "kz/error.h"
#include "kz/frame.h"
#include "kz/gpu/host_mem.h"
#include "kz/object_pool.h"

#include <asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <spdlog/spdlog.h>
#include <unordered_map>
#include <vector>

namespace kz {
namespace {

using namespace camapi;

// Frames besides those the camera sink may have in flight: the one being filled, the sink's previous and
// last frames and those its subscribers still hold.
constexpr std::uint64_t kFramePoolSize = 8;
constexpr std::uint64_t kFpsInterval = 10;
// Between message waits that keep failing: the loop stays alive without spinning.
constexpr auto kMessageRetryDelay = std::chrono::milliseconds(100);

// The page-locked buffers announced to the camera for one run, by the address of their image data. The
// camera forgets them (revoke) before their memory goes, on every way out of the run.
class AnnouncedBuffers {
public:
    explicit AnnouncedBuffers(CameraHandle camera) : camera_(camera) {}

    // Throws when the camera refuses one; those announced before are revoked all the same.
    void Announce(std::uint64_t count, int rows, int columns)
    {
        const std::uint64_t bytes = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns);
        memory_.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            gpu::HostMem& buffer = memory_.emplace_back(rows, columns, CV_8UC1);
            cv::Mat header = buffer.createMatHeader();
            announced_ = true;
            CameraIds::CheckStatus(BufferAnnounce(camera_, header.data, bytes, nullptr));
            headers_.emplace(header.data, header);
        }
    }

    ~AnnouncedBuffers()
    {
        if (announced_ && IsError(BufferRevokeAll(camera_))) {
            spdlog::error("CameraIds: cannot revoke the buffers: {}", CameraIds::LastErrorText());
        }
    }

    AnnouncedBuffers(const AnnouncedBuffers&) = delete;
    AnnouncedBuffers& operator=(const AnnouncedBuffers&) = delete;

    // The image over the buffer whose data starts at address; null for an address the run never announced.
    const cv::Mat* Find(const void* address) const
    {
        const auto it = headers_.find(address);
        return it == headers_.end() ? nullptr : &it->second;
    }

private:
    CameraHandle camera_;
    bool announced_ = false;
    std::vector<gpu::HostMem> memory_;
    std::unordered_map<const void*, cv::Mat> headers_;
};

// Runs its action when the scope is left, by any way.
class OnExit {
public:
    explicit OnExit(std::function<void()> action) : end_(std::move(action)) {}
    ~OnExit() { end_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> end_;
};

// The message of the current turn of the message loop, released when the turn is over or the loop ends.
class HeldMessage {
public:
    HeldMessage() = default;
    ~HeldMessage() { Release(); }
    HeldMessage(const HeldMessage&) = delete;
    HeldMessage& operator=(const HeldMessage&) = delete;

    MessageHandle* Receive()
    {
        Release();
        return &message_;
    }
    MessageHandle get() const { return message_; }
    void Release()
    {
        if (message_ && IsError(MessageRelease(message_))) {
            spdlog::error("CameraIds: cannot release a message: {}", CameraIds::LastErrorText());
        }
        message_ = nullptr;
    }

private:
    MessageHandle message_ = nullptr;
};

[[noreturn]] void ThrowCancelled(std::source_location where = std::source_location::current())
{
    ThrowError(make_error_code(Errc::terminal), where);
}

} // namespace

asio::awaitable<void> CameraIds::AsyncCapture(int rows, int columns, CameraRot rot, ImageFormat out_format,
                                               int timeout_ms)
{
    Impl& impl = *impl_;
    // Sized so that frames at the sink's bound come back to the pool rather than being destroyed and made
    // again with new image buffers.
    ObjectPool<Frame> frames(kFramePoolSize + MaxFramesInFlight());
    const auto timeout = static_cast<std::uint32_t>(timeout_ms);
    std::uint64_t counter = 0;
    std::uint64_t next_check = kFpsInterval;
    std::uint64_t reference = 0;

    std::uint64_t count = 0;
    std::uint64_t count_max = 0;
    CheckStatus(BufferCountMin(impl.camera, &count));
    CheckStatus(BufferCountMax(impl.camera, &count_max));
    AnnouncedBuffers buffers(impl.camera);
    buffers.Announce(count, rows, columns);

    CheckStatus(AcquisitionStart(impl.camera, kInfinite));
    const OnExit run_end([this] { StopAcquisition(); });
    {
        const std::scoped_lock lock(impl.run_mutex);
        impl.acquiring = true;
        if (impl.stop_requested) {
            ThrowCancelled();
        }
    }
    impl.failed = 0;

    // A wait interrupted by Stop or the destructor ends the run as a cancellation, not as a failure.
    const auto wait = [&impl, timeout] {
        BufferHandle buffer = nullptr;
        const Status status = BufferWait(impl.camera, timeout, &buffer);
        if (status == kInterrupted) {
            const std::scoped_lock lock(impl.run_mutex);
            if (impl.stop_requested) {
                ThrowCancelled();
            }
        }
        CheckStatus(status);
        return buffer;
    };

    BufferHandle buffer = wait();
    CheckStatus(BufferTimestamp(buffer, &reference));
    CheckStatus(BufferRequeue(impl.camera, buffer));

    for (;;) {
        std::shared_ptr<Frame> frame = frames.Acquire();
        buffer = wait();
        const auto host_time = Frame::Clock::now();
        std::uint64_t id = 0;
        std::uint64_t timestamp = 0;
        CheckStatus(BufferFrameId(buffer, &id));
        CheckStatus(BufferTimestamp(buffer, &timestamp));

        frame->host_time = host_time;
        frame->id = id;
        frame->timestamp_ns = timestamp;
        frame->celsius = impl.celsius.load();
        frame->pixel_size_um = impl.pixel_size_um;
        frame->format = out_format;
        frame->flag = FrameFlag::unknown;
        frame->top = 0.0;
        frame->bot = 0.0;
        frame->thresh = 0.0;
        frame->patches.clear();
        frame->particles.clear();

        // A buffer that cannot be read gives no frame: the pooled frame still holds an earlier image.
        BufferMemory memory{};
        const Status read = BufferMemoryRead(buffer, &memory);
        const cv::Mat* image = IsSuccess(read) ? buffers.Find(memory.data) : nullptr;
        if (image) {
            RotateToGpu(frame->gpu_image, *image, rot);
            Push(frame);
        } else {
            ++impl.failed;
            spdlog::debug("CameraIds: frame {} dropped, its buffer cannot be read: {}", id,
                          IsSuccess(read) ? "unknown buffer address" : LastErrorText());
        }
        CheckStatus(BufferRequeue(impl.camera, buffer));

        // The rate over the last ten frames, from the camera's clock. A check that finds the clock not
        // advanced only moves the reference, so the next check still comes.
        if (++counter == next_check) {
            if (timestamp > reference) {
                impl.fps = 1e10 / static_cast<double>(timestamp - reference);
            }
            reference = timestamp;
            next_check += kFpsInterval;
        }

        co_await AsyncYield();
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            ThrowCancelled();
        }
        frame.reset();
    }
}

void CameraIds::StopAcquisition()
{
    {
        const std::scoped_lock lock(impl_->run_mutex);
        impl_->acquiring = false;
    }
    (void)AcquisitionStop(impl_->camera);
    impl_->fps = 0.0;
    try {
        Push(nullptr);
    } catch (const std::exception& e) {
        spdlog::error("CameraIds: cannot push the end of the run: {}", e.what());
    }
}

asio::awaitable<void> CameraIds::AsyncMessage()
{
    Impl& impl = *impl_;
    // Whatever ends the loop, the temperature is no longer known.
    const OnExit unknown_temperature([&impl] { impl.celsius = 0.0; });
    CheckStatus(MessageQueueAttach(impl.queue, impl.camera, kMessageSourceDevice));
    CheckStatus(MessageQueueEnable(impl.queue));

    HeldMessage message;
    bool failing = false;
    for (;;) {
        const Status status = MessageWait(impl.queue, kInfinite, message.Receive());
        if (status == kInterrupted) {
            co_return;
        }
        if (status == kOk || status == kMoreMessages) {
            failing = false;
            MessageInfo info{};
            CheckStatus(MessageInfoRead(message.get(), &info));
            if (info.kind == kMessageTemperature) {
                MessageValue value{};
                CheckStatus(MessageValueRead(message.get(), &value));
                impl.celsius = value.value;
            }
        } else if (IsError(status)) {
            // A wait that fails at once (a lost device) must not spin a thread; the first of a series is logged.
            if (!failing) {
                spdlog::error("CameraIds: message wait failed: {}", LastErrorText());
                failing = true;
            }
            co_await AsyncSleep(kMessageRetryDelay);
        }
        co_await AsyncYield();
        message.Release();
    }
}

} // namespace kz
