/*
 * Gives each stream its order, error status and completion count on top of Driver. Deferred items
 * sit in the stream's queue with at most one in flight: Defer posts an idle stream, RunNext takes
 * one item, and Finish posts the stream again while more is queued. A callback item passes through
 * the driver thread before Finish is called, so it holds back later operations. The first failure
 * stays in status_ until WaitForCompletion throws and clears it.
 */
#include "kz/gpu/stream.h"

#include "driver.h"
#include "stream_impl.h"

#include <chrono>
#include <random>
#include <spdlog/spdlog.h>
#include <thread>

namespace kz::gpu {
namespace detail {
namespace {

void SleepUpTo(std::chrono::microseconds max_delay)
{
    if (max_delay.count() <= 0) {
        return;
    }
    // Each thread has its own generator, so no lock is needed.
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> pick(0, max_delay.count());
    std::this_thread::sleep_for(std::chrono::microseconds(pick(rng)));
}

} // namespace

StreamImpl::Failure StreamImpl::TakeFailure()
{
    std::lock_guard lock(mutex_);
    // Reading disarms it, so one injection fails one operation.
    return std::exchange(next_failure_, Failure{});
}

void StreamImpl::InjectFailure(std::string message)
{
    std::lock_guard lock(mutex_);
    next_failure_ = Failure{true, std::move(message)};
}

void StreamImpl::SetFailed(int code, std::string message)
{
    std::lock_guard lock(mutex_);
    if (status_ == 0) {
        status_ = code;
        error_ = std::move(message);
    }
}

void StreamImpl::Defer(Item item)
{
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(item));
        ++outstanding_;
        // Three items deferred in a row to an idle stream can post it just once: the first sets
        // scheduled_, the others only lengthen the queue. A second post would let two device
        // threads run the stream's items at the same time.
        schedule = !std::exchange(scheduled_, true);
    }
    if (schedule) {
        Driver::Instance().PostDevice(shared_from_this());
    }
}

void StreamImpl::EnqueueCallback(StreamCallback callback, void* user_data)
{
    CV_Assert(callback != nullptr);
    if (kind_ == Kind::deferred) {
        Defer(Item{nullptr, callback, user_data, Failure{}});
        return;
    }
    int status = 0;
    {
        // Taken after any operation still running on another thread, so the status covers it.
        std::lock_guard exec(exec_mutex_);
        std::lock_guard lock(mutex_);
        // Counted before posting, as the driver thread may run the callback and call Finish before
        // this call returns.
        ++outstanding_;
        status = status_;
    }
    PostCallback(callback, user_data, status);
}

void StreamImpl::PostCallback(StreamCallback callback, void* user_data, int status)
{
    Driver::Instance().PostCallback([self = shared_from_this(), callback, user_data, status] {
        try {
            callback(status, user_data);
        } catch (const std::exception& e) {
            spdlog::error("GpuDriver: host callback failed: {}", e.what());
        } catch (...) {
            spdlog::error("GpuDriver: host callback failed with an unknown exception");
        }
        self->Finish();
    });
}

void StreamImpl::RunNext()
{
    Item item;
    {
        std::lock_guard lock(mutex_);
        // The queue cannot be empty: the stream is posted only after an item was pushed or Finish
        // saw one left.
        item = std::move(queue_.front());
        queue_.pop_front();
    }
    if (item.callback) {
        int status = 0;
        {
            std::lock_guard lock(mutex_);
            status = status_;
        }
        // The stream stays scheduled until the callback has returned: later items wait for it.
        PostCallback(item.callback, item.user_data, status);
        return;
    }
    SleepUpTo(options_.max_delay);
    RunOp(item.op, item.failure);
    item.op = nullptr;  // release the captured images before the stream is seen as finished
    Finish();
}

void StreamImpl::Finish()
{
    bool repost = false;
    {
        std::lock_guard lock(mutex_);
        --outstanding_;
        if (kind_ == Kind::deferred) {
            repost = !queue_.empty();
            scheduled_ = repost;
        }
        if (outstanding_ == 0) {
            idle_wake_.NotifyAll();
        }
    }
    if (repost) {
        Driver::Instance().PostDevice(shared_from_this());
    }
}

void StreamImpl::WaitForCompletion()
{
    std::unique_lock lock(mutex_);
    // The driver thread runs the callbacks, so waiting here for one, or for items queued behind
    // one, would block the thread they need. With nothing outstanding the call goes through.
    if (outstanding_ != 0 && Driver::OnDriverThread()) {
        throw cv::Exception(cv::Error::StsError, "waitForCompletion called from a host callback",
                            "kz::gpu::Stream::waitForCompletion", __FILE__, __LINE__);
    }
    idle_wake_.Wait(lock, [this] { return outstanding_ == 0; });
    if (status_ != 0) {
        // Cleared before the throw, so the next operation on the stream runs instead of being
        // skipped.
        const int code = std::exchange(status_, 0);
        const std::string error = std::exchange(error_, {});
        throw cv::Exception(code, error, "kz::gpu::Stream::waitForCompletion", __FILE__, __LINE__);
    }
}

TestMode CurrentTestMode(bool& enabled);

} // namespace detail

Stream::Stream()
{
    bool test_mode = false;
    const TestMode options = detail::CurrentTestMode(test_mode);
    impl_ = std::make_shared<detail::StreamImpl>(
        test_mode ? detail::StreamImpl::Kind::deferred : detail::StreamImpl::Kind::immediate, options);
}

Stream::Stream(NullTag)
    : impl_(std::make_shared<detail::StreamImpl>(detail::StreamImpl::Kind::synchronous, TestMode{}))
{
}

Stream& Stream::Null()
{
    static Stream null_stream{NullTag{}};
    return null_stream;
}

void Stream::waitForCompletion()
{
    impl_->WaitForCompletion();
}

void Stream::enqueueHostCallback(StreamCallback callback, void* userData)
{
    impl_->EnqueueCallback(callback, userData);
}

} // namespace kz::gpu
