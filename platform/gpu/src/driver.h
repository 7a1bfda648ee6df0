#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kz::gpu::detail {

class StreamImpl;

// The process-wide threads of the layer: the driver thread, which runs host callbacks one after another in
// the order they were posted, and the device threads, which run the deferred work of test-mode streams.
// Both are started on first use and joined at process exit, after everything posted has run.
class Driver {
public:
    static Driver& Instance();

    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    void PostCallback(std::function<void()> fn);
    // Has stream->RunNext() called on a device thread.
    void PostDevice(std::shared_ptr<StreamImpl> stream);

    static bool OnDriverThread();

private:
    Driver();
    void RunDriver();
    void RunDevice();

    static constexpr int kDeviceThreads = 2;

    std::mutex mutex_;
    std::condition_variable callback_cv_;
    std::condition_variable device_cv_;
    std::condition_variable idle_cv_;
    std::deque<std::function<void()>> callbacks_;
    std::deque<std::shared_ptr<StreamImpl>> ready_;
    // Items posted and not yet finished, on both sides: zero means nothing can post anything any more.
    int busy_ = 0;
    bool stop_ = false;
    std::thread driver_;
    std::vector<std::thread> device_;
};

} // namespace kz::gpu::detail
