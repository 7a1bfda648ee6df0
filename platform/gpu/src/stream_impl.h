#pragma once

#include "kz/gpu/gpu_mat.h"
#include "kz/gpu/mode.h"
#include "kz/gpu/stream.h"
#include "driver.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace kz::gpu::detail {

struct MatAccess {
    static const cv::Mat& Get(const GpuMat& m) { return m.mat_; }
    static GpuMat Make(cv::Mat m) { return GpuMat(std::move(m)); }
};

inline const cv::Mat& Mat(const GpuMat& m)
{
    return MatAccess::Get(m);
}

class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
public:
    enum class Kind { synchronous, immediate, deferred };

    StreamImpl(Kind kind, TestMode options) : kind_(kind), options_(options) {}

    Kind kind() const { return kind_; }
    bool PoisonsDownloads() const { return kind_ == Kind::deferred && options_.poison_downloads; }

    // Runs op in stream order. An exception from op sets the status (or, on the synchronous stream, leaves
    // the call).
    template <typename Op>
    void Enqueue(Op&& op)
    {
        if (kind_ == Kind::deferred) {
            Defer(Item{std::function<void()>(std::forward<Op>(op)), nullptr, nullptr, TakeFailure()});
        } else if (kind_ == Kind::synchronous) {
            op();
        } else {
            std::lock_guard exec(exec_mutex_);
            RunOp(op, TakeFailure());
        }
    }

    void EnqueueCallback(StreamCallback callback, void* user_data);
    void WaitForCompletion();
    void InjectFailure(std::string message);

    // Device thread: runs the next queued item.
    void RunNext();

private:
    struct Failure {
        bool armed = false;
        std::string message;
    };
    struct Item {
        std::function<void()> op;
        StreamCallback callback;
        void* user_data;
        Failure failure;
    };

    Failure TakeFailure();
    void Defer(Item item);
    void PostCallback(StreamCallback callback, void* user_data, int status);
    // An item has finished: wakes waitForCompletion, hands the stream back to a device thread.
    void Finish();
    void SetFailed(int code, std::string message);

    template <typename Op>
    void RunOp(Op& op, const Failure& failure)
    {
        {
            std::lock_guard lock(mutex_);
            if (status_ != 0) {
                return;
            }
        }
        if (failure.armed) {
            SetFailed(cv::Error::StsError, failure.message);
            return;
        }
        try {
            op();
        } catch (const cv::Exception& e) {
            SetFailed(e.code != 0 ? e.code : cv::Error::StsError, e.func.empty() ? e.err : e.err + " in " + e.func);
        } catch (const std::bad_alloc& e) {
            SetFailed(cv::Error::StsNoMem, e.what());
        } catch (const std::exception& e) {
            SetFailed(cv::Error::StsError, e.what());
        } catch (...) {
            SetFailed(cv::Error::StsError, "unknown exception");
        }
    }

    const Kind kind_;
    const TestMode options_;
    // Serialises the operations of an immediate stream that several threads use.
    std::mutex exec_mutex_;
    std::mutex mutex_;  // guards everything below
    WakeCount idle_wake_;
    int status_ = 0;
    std::string error_;
    Failure next_failure_;
    int outstanding_ = 0;  // items enqueued and not finished (immediate streams: only callbacks)
    std::deque<Item> queue_;
    bool scheduled_ = false;  // a device thread has the stream (or its callback is on the driver thread)
};

struct StreamAccess {
    static StreamImpl& Get(Stream& s) { return *s.impl_; }
};

template <typename Op>
void Enqueue(Stream& stream, Op&& op)
{
    StreamAccess::Get(stream).Enqueue(std::forward<Op>(op));
}

// Runs fn(dst) and checks that it wrote into dst's memory rather than a new buffer.
template <typename Fn>
void WriteInPlace(cv::Mat& dst, Fn&& fn)
{
    const uchar* before = dst.data;
    fn(dst);
    CV_Assert(dst.data == before && "the destination was reallocated");
}

// Creates dst at the result's size and type now, then runs fn(dst) in stream order, writing in place.
template <typename Fn>
void EnqueueInto(GpuMat& dst, cv::Size size, int type, Stream& stream, Fn fn)
{
    dst.create(size, type);
    Enqueue(stream, [d = Mat(dst), fn = std::move(fn)]() mutable { WriteInPlace(d, fn); });
}

} // namespace kz::gpu::detail
