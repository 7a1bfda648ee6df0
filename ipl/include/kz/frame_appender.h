#pragma once

#include "kz/async_seq.h"
#include "kz/frame.h"
#include "kz/frame_group_appender.h"
#include "kz/h5_file.h"
#include "kz/object_pool.h"
#include "kz/patch_group_appender.h"
#include "kz/particle_group_appender.h"
#include "kz/task_group.h"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <vector>

namespace kz {

// The configuration key of the interval between two flush points of a recording, in seconds, and its
// default.
inline constexpr const char* kRecordFlushSecondsKey = "/system/record_flush_seconds";
inline constexpr double kDefaultRecordFlushSeconds = 5;

// The recorder's entry into a recording file: the "/frame", "/patch" and "/particle" groups. Append
// writes a frame's row and the rows of its patches and particles on the caller's thread without
// waiting for the file; with images saved it also starts an image task on the worker pool that
// compresses the frame's full image (several frames at once) and appends it to the image blob in
// frame order, through a ticket sequencer. A frame whose image cannot be made still gets an image
// index row, an empty one, so that the image index stays aligned with the frame rows.
//
// Flush points: every "/system/record_flush_seconds" of appending, and at the end, every pending row
// and byte of the frames appended so far is handed to the HDF5 thread (data before the index rows
// that refer to it) and the file is flushed. Frames whose image is still on its way hold the flush
// back until the image has been appended; meanwhile the rows of later frames stay pending. So a file
// killed at any moment holds every frame up to the last flush with all of its patches, particles,
// contours and image, and nothing of a frame after it.
//
// A file that already holds a recording is checked when the frame appender is made: every index
// ends at the end of its data and the columns of each group have equal lengths; the new rows follow
// the stored ones.
//
// Used from the UI thread (the recorder's task); the counts from any thread. The destructor stops the
// image tasks (those still compressing or waiting for their turn are lost: wait for
// GetUnappendedImages to reach 0 first; each lost image leaves an empty image index row, so the index
// stays aligned with the frame rows), writes every pending row and byte, closes every dataset and
// blocks until the file has them. Construction blocks until every dataset exists.
class FrameAppender : public TaskGroup {
public:
    // How an image is coded for the blob; CompressImage unless a test replaces it.
    using Compressor = std::function<void(ImageFormat format, const cv::Mat& image, std::vector<uint8_t>& scratch,
                                          std::vector<uint8_t>& out)>;
    // Throws invalid_argument naming the file when it holds an inconsistent recording, and naming the
    // key for a flush interval that is negative or no finite number.
    explicit FrameAppender(std::shared_ptr<H5File> file);
    ~FrameAppender() override;
    FrameAppender(const FrameAppender&) = delete;
    FrameAppender& operator=(const FrameAppender&) = delete;

    // Whether Append stores the frames' images (false at first). Set before the first Append.
    void SetSaveImages(bool save) { save_images_ = save; }
    // Records one frame (never empty). Never waits; reports nothing.
    void Append(std::shared_ptr<Frame> frame);
    // Posts the image description ("format", "height", "width", "pixel_size_um") onto the image
    // index. Once per recording, with the first recorded frame.
    void SetImageInfo(ImageFormat format, int32_t height, int32_t width, double pixel_size_um);

    // Images being compressed, waiting for their turn, or appended but not yet all in the file.
    uint64_t GetPendingImages() const { return image_pool_.GetInUse(); }
    // Images whose task has started and has not yet appended (or given up).
    uint64_t GetUnappendedImages() const { return unappended_.load(std::memory_order_acquire); }
    // Frames of this recording that the last completed flush put into the file.
    uint64_t GetFlushedFrames() const { return flushed_frames_.load(std::memory_order_acquire); }

    // Test seams: the image coder (before the first Append) and the flush interval.
    void SetCompressor(Compressor compressor) { compressor_ = std::move(compressor); }
    void SetFlushInterval(std::chrono::steady_clock::duration interval) { flush_interval_ = interval; }

private:
    asio::awaitable<void> AsyncDoAppend(uint64_t ticket, std::shared_ptr<Frame> frame);
    // Appends one image index row (an empty block for a missing image) and, when it completes the
    // frames of a waiting flush point, hands the images over and flushes. Under image_mutex_.
    void AppendImage(std::shared_ptr<std::vector<uint8_t>> image);
    // A flush point: hands over the pending rows of every group; the images and the flush follow now
    // or, while images of the frames are still on their way, once the last of them is appended.
    void FlushPoint();
    // Hands the images over and posts the flush of the file. Under image_mutex_.
    void HandOverImagesAndFlush(uint64_t frames);
    void SetRowsHeld(bool held);

    std::shared_ptr<H5File> file_;
    FrameGroupAppender frame_group_;
    PatchGroupAppender patch_group_;
    ParticleGroupAppender particle_group_;
    ObjectPool<std::vector<uint8_t>> image_pool_;
    ObjectPool<std::vector<uint8_t>> scratch_pool_;
    Compressor compressor_;
    std::atomic<uint64_t> unappended_{0};
    // Image tasks started, and image index rows appended by them; no task appends once stopping is set.
    uint64_t images_started_ = 0;
    std::atomic<bool> stopping_{false};
    AsyncSeq image_seq_;
    bool save_images_ = false;
    // Whether every frame gets an image index row (images saved now or in the stored recording).
    bool image_rows_ = false;
    uint64_t frames_appended_ = 0;
    std::chrono::steady_clock::duration flush_interval_;
    std::chrono::steady_clock::time_point last_flush_;
    // The rows are held while a flush point waits for its images; the image task that completes them
    // sets flush_posted_.
    bool rows_held_ = false;
    std::atomic<bool> flush_posted_{false};
    std::atomic<uint64_t> flushed_frames_{0};

    // The image index and the flush that waits for it.
    std::mutex image_mutex_;
    uint64_t images_appended_ = 0;
    uint64_t flush_images_ = 0; // 0: no flush waits
    uint64_t flush_frames_ = 0;
};

} // namespace kz
