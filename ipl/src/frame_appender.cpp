#include "kz/frame_appender.h"

#include "kz/image_codec.h"

#include <spdlog/spdlog.h>
#include <string>

namespace kz {

namespace {

// Counts an image task from its start until it has appended or given up.
class UnappendedCount {
public:
    explicit UnappendedCount(std::atomic<uint64_t>& count) : count_(count) {}
    ~UnappendedCount() { count_.fetch_sub(1, std::memory_order_acq_rel); }
    UnappendedCount(const UnappendedCount&) = delete;
    UnappendedCount& operator=(const UnappendedCount&) = delete;

private:
    std::atomic<uint64_t>& count_;
};

} // namespace

FrameAppender::FrameAppender(std::shared_ptr<H5File> file)
    : file_(file),
      frame_group_(file, "/frame"),
      patch_group_(file, "/patch"),
      particle_group_(file, "/particle"),
      image_pool_(4),
      scratch_pool_(4),
      compressor_(&CompressImage),
      last_flush_(std::chrono::steady_clock::now())
{
    H5Post([file] { WriteFileVersion(file); });
}

FrameAppender::~FrameAppender()
{
    // The image tasks use the members: they end first. Once stopping is set no task appends any more,
    // so the images in the blob are those of the first frames, and every later frame's image is lost.
    stopping_.store(true, std::memory_order_release);
    Stop();
    // The lost images keep their places as empty entries: readers pair index rows with frame rows.
    const uint64_t appended = images_appended_.load(std::memory_order_acquire);
    if (appended < images_started_) {
        spdlog::info("FrameAppender: {} images were not stored at the stop", images_started_ - appended);
        for (uint64_t k = appended; k < images_started_; ++k) {
            frame_group_.frame.Append(nullptr, 0);
        }
    }
}

void FrameAppender::Append(std::shared_ptr<Frame> frame)
{
    if (save_images_) {
        const uint64_t ticket = image_seq_.Next();
        unappended_.fetch_add(1, std::memory_order_acq_rel);
        try {
            StartInPool(AsyncDoAppend(ticket, frame), &TaskGroup::DefaultHandler);
            ++images_started_;
        } catch (const std::exception& error) {
            // The ticket must not hold up the images behind it.
            image_seq_.Release(ticket);
            unappended_.fetch_sub(1, std::memory_order_acq_rel);
            spdlog::error("FrameAppender: the image task of frame {} did not start: {}", frame->id, error.what());
        }
    }

    frame_group_.id.Append(frame->id);
    frame_group_.timestamp_ns.Append(frame->timestamp_ns);
    frame_group_.celsius.Append(frame->celsius);
    frame_group_.flag.Append(frame->flag);
    frame_group_.top.Append(frame->top);
    frame_group_.bot.Append(frame->bot);
    frame_group_.thresh.Append(frame->thresh);
    // Patches first: each particle takes its patch's id, which the patch group has just given it.
    for (const auto& patch : frame->patches) {
        patch_group_.Append(patch);
    }
    for (const auto& particle : frame->particles) {
        particle_group_.Append(particle);
    }

    // Posted behind this frame's writes, the flush keeps everything written so far through a crash.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_flush_ >= flush_interval_) {
        last_flush_ = now;
        H5Post([file = file_] { file->Flush(); });
    }
}

void FrameAppender::SetImageInfo(ImageFormat format, int32_t height, int32_t width, double pixel_size_um)
{
    // Runs before the destructor's closes: the HDF5 thread keeps the order of posting.
    H5Post([this, format, height, width, pixel_size_um] {
        const H5Attribute& index = frame_group_.frame;
        index.SetAttribute("format", std::string(ImageFormatName(format)));
        index.SetAttribute("height", height);
        index.SetAttribute("width", width);
        index.SetAttribute("pixel_size_um", pixel_size_um);
    });
}

asio::awaitable<void> FrameAppender::AsyncDoAppend(uint64_t ticket, std::shared_ptr<Frame> frame)
{
    UnappendedCount count(unappended_);
    AsyncSeqGuard guard(&image_seq_, ticket);

    std::shared_ptr<std::vector<uint8_t>> image;
    std::exception_ptr error;
    try {
        const auto scratch = scratch_pool_.Acquire();
        image = image_pool_.Acquire();
        compressor_(frame->format, frame->full_host, *scratch, *image);
    } catch (...) {
        error = std::current_exception();
        image.reset();
    }

    co_await image_seq_.AsyncWait(ticket);
    // A task whose turn comes once the stop has begun (the ones before it were cancelled) would put its
    // image in an earlier frame's place.
    if (stopping_.load(std::memory_order_acquire)) {
        if (error) {
            std::rethrow_exception(error);
        }
        co_return;
    }
    if (image) {
        frame_group_.frame.Append(std::move(image));
    } else {
        // An empty entry in the image's place keeps the rows after it with their frames.
        frame_group_.frame.Append(nullptr, 0);
        spdlog::error("FrameAppender: frame {} is recorded without its image", frame->id);
    }
    images_appended_.fetch_add(1, std::memory_order_acq_rel);
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace kz
