#include "kz/camera_recorder.h"

#include "kz/async.h"
#include "kz/camera_sink.h"
#include "kz/error.h"
#include "kz/frame_appender.h"
#include "kz/h5_file.h"
#include "kz/h5_thread.h"
#include "kz/res.h"

#include <asio/this_coro.hpp>
#include <chrono>
#include <spdlog/spdlog.h>

namespace kz {

namespace {

constexpr std::chrono::milliseconds kWritingPoll{50};

} // namespace

CameraRecorder::CameraRecorder(std::shared_ptr<CameraSink> sink) : sink_(std::move(sink)) {}

CameraRecorder::~CameraRecorder() = default;

void CameraRecorder::Publish(State state, uint64_t count)
{
    status_.state = state;
    status_.count = count;
    Notify();
}

asio::awaitable<std::shared_ptr<Frame>> CameraRecorder::AsyncPopFrame(FrameQueue& queue)
{
    // The pop notices a cancellation only when it has to wait: one requested while frames are waiting
    // (by a subscriber, say) ends the recording here.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        ThrowError(make_error_code(Errc::terminal));
    }
    co_return co_await queue.AsyncPop();
}

asio::awaitable<void> CameraRecorder::AsyncRecord(std::shared_ptr<H5File> file, uint64_t max_empty)
{
    // The end action, armed first so that it runs last, after the appender has written everything, however
    // the recording ends (return, error, cancellation, destruction of the suspended coroutine).
    struct Ending {
        CameraRecorder& recorder;
        uint64_t dropped = 0;

        ~Ending()
        {
            if (dropped > 0) {
                spdlog::warn("CameraRecorder: dropped {} frames", dropped);
            }
            recorder.manual_ = false;
            recorder.status_.state = State::idle;
            // An exception must not leave a destructor that may run while an error unwinds.
            try {
                recorder.Notify();
            } catch (const std::exception& error) {
                spdlog::error("CameraRecorder: a subscriber failed on the end of the recording: {}", error.what());
            } catch (...) {
                spdlog::error("CameraRecorder: a subscriber failed on the end of the recording");
            }
        }
    } ending{*this};

    const uint64_t limit = Res::GetOr<uint64_t>(0, "/system/record_queue_limit");
    if (!sink_) {
        // The registry answers an empty sink when no camera is configured.
        ThrowError(make_error_code(Errc::invalid_argument), "CameraRecorder: no camera sink");
    }
    auto appender = std::make_shared<FrameAppender>(file);
    appender->SetSaveImages(save_images);

    FrameSink& sink = *sink_;
    auto queue = std::make_shared<FrameQueue>(0);
    sink.Subscribe(queue);
    // Removed when the stream stops, and before the queue goes however the recording ends: the sink's table
    // does not keep the dead entry until its next push.
    struct Subscription {
        FrameSink& sink;
        const FrameQueue* queue;
        void Remove()
        {
            if (queue) {
                sink.Unsubscribe(queue);
                queue = nullptr;
            }
        }
        ~Subscription() { Remove(); }
    } subscription{sink, queue.get()};

    // A failed write (a full disk, say) ends the recording at once: each frame and each writing poll
    // looks at the file first. The failure wins over whatever else stopped the recording (a manual
    // recording ends only by cancellation), including a failure that the release itself meets.
    std::shared_ptr<Frame> frame;
    std::exception_ptr stopped_by;
    std::string stopped_what;
    try {
        Publish(State::priming, 0);
        frame = co_await AsyncPopFrame(*queue);
        while (!file->HasFailed() && !manual_ && frame && frame->flag == FrameFlag::empty) {
            frame = co_await AsyncPopFrame(*queue);
        }
        if (frame && !file->HasFailed()) {
            appender->SetImageInfo(frame->format, frame->full_host.rows, frame->full_host.cols,
                                   frame->pixel_size_um);
        }

        uint64_t empty_run = 0;
        while (frame && !file->HasFailed()) {
            if (!manual_ && frame->flag == FrameFlag::empty) {
                if (max_empty == 0 || ++empty_run > max_empty) {
                    break;
                }
            } else {
                empty_run = 0;
            }
            if (limit != 0 && appender->GetUnappendedImages() >= limit) {
                ++ending.dropped;
            } else {
                appender->Append(frame);
            }
            Publish(State::recording, appender->GetPendingImages());
            frame = co_await AsyncPopFrame(*queue);
        }
        if (!frame) {
            spdlog::info("CameraRecorder: frame stream ended");
        }

        subscription.Remove();
        status_.count = appender->GetPendingImages();
        while (!file->HasFailed() && appender->GetUnappendedImages() > 0) {
            Publish(State::writing, appender->GetPendingImages());
            co_await AsyncSleep(kWritingPoll);
        }
    } catch (const std::exception& error) {
        // No co_await in the handlers: the release below runs for every way out.
        stopped_by = std::current_exception();
        stopped_what = error.what();
    } catch (...) {
        stopped_by = std::current_exception();
        stopped_what = "unknown exception";
    }

    // The appender's release blocks until everything it holds is in the file and its datasets are closed.
    frame.reset();
    subscription.Remove();
    queue.reset();
    appender.reset();
    if (file->HasFailed()) {
        if (stopped_by) {
            spdlog::info("CameraRecorder: the recording into {} was stopped by: {}", file->GetPath().string(),
                         stopped_what);
        }
        spdlog::error("CameraRecorder: the recording into {} is incomplete: {}", file->GetPath().string(),
                      file->GetFailure());
        ThrowH5Error();
    }
    if (stopped_by) {
        std::rethrow_exception(stopped_by);
    }
}

} // namespace kz
