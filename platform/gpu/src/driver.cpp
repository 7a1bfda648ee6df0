/*
 * Runs posted work on one callback thread and two device threads, all fed from queues under a
 * single mutex. Each loop takes an item, runs it with the mutex released so that it may post more
 * work itself, and only then lowers busy_. A follow-up is thus counted before its parent is
 * counted off, so a stream that passes between the two sides does not bring busy_ to zero halfway.
 */
#include "driver.h"

#include "stream_impl.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

namespace kz::gpu::detail {
namespace {

thread_local bool t_on_driver_thread = false;

} // namespace

Driver& Driver::Instance()
{
    static Driver driver;
    return driver;
}

Driver::Driver()
{
    driver_ = std::thread([this] { RunDriver(); });
}

Driver::~Driver()
{
    std::unique_lock lock(mutex_);
    // Zero has to come before stop_: a device thread that had left early could not serve a stream
    // posted again by a callback.
    idle_wake_.Wait(lock, [this] { return busy_ == 0; });
    stop_ = true;
    callback_wake_.NotifyAll();
    device_wake_.NotifyAll();
    lock.unlock();
    driver_.join();
    for (std::thread& t : device_) {
        t.join();
    }
}

bool Driver::OnDriverThread()
{
    return t_on_driver_thread;
}

void Driver::PostCallback(std::function<void()> fn)
{
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(fn));
    ++busy_;
    callback_wake_.NotifyOne();
}

void Driver::PostDevice(std::shared_ptr<StreamImpl> stream)
{
    std::lock_guard lock(mutex_);
    if (device_.empty()) {
        for (int i = 0; i < kDeviceThreads; ++i) {
            device_.emplace_back([this] { RunDevice(); });
        }
    }
    ready_.push_back(std::move(stream));
    ++busy_;
    device_wake_.NotifyOne();
}

void Driver::RunDriver()
{
    pthread_setname_np(pthread_self(), "kz-gpu-driver");
    t_on_driver_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
        callback_wake_.Wait(lock, [this] { return stop_ || !callbacks_.empty(); });
        if (callbacks_.empty()) {
            return;
        }
        std::function<void()> fn = std::move(callbacks_.front());
        callbacks_.pop_front();
        lock.unlock();
        fn();  // catches what the callback throws
        // Drops the captured stream reference while the mutex is free and before the item counts
        // as finished.
        fn = nullptr;
        lock.lock();
        if (--busy_ == 0) {
            idle_wake_.NotifyAll();
        }
    }
}

void Driver::RunDevice()
{
    pthread_setname_np(pthread_self(), "kz-gpu-device");
    std::unique_lock lock(mutex_);
    for (;;) {
        device_wake_.Wait(lock, [this] { return stop_ || !ready_.empty(); });
        if (ready_.empty()) {
            return;
        }
        std::shared_ptr<StreamImpl> stream = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        stream->RunNext();  // posts the stream again while it has work
        stream.reset();
        lock.lock();
        if (--busy_ == 0) {
            idle_wake_.NotifyAll();
        }
    }
}

} // namespace kz::gpu::detail
