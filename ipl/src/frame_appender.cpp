#include "kz/frame_appender.h"

#include "kz/error.h"
#include "kz/image_codec.h"
#include "kz/res.h"

#include <cmath>
#include <fmt/format.h>
#include <map>
#include <optional>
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

std::chrono::steady_clock::duration GetFlushInterval()
{
    const double seconds = Res::GetOr<double>(kDefaultRecordFlushSeconds, kRecordFlushSecondsKey);
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e6) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("{} must be a number of seconds from 0 to 1e6, not {}", kRecordFlushSecondsKey, seconds));
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The names of the datasets directly inside a group (the "__data__" group left out).
herr_t CollectName(hid_t, const char* name, const H5L_info_t*, void* names)
{
    if (std::string_view(name) != "__data__") {
        static_cast<std::vector<std::string>*>(names)->emplace_back(name);
    }
    return 0;
}

// The rows of every dataset of a group, by name.
std::map<std::string, uint64_t> GroupRows(const std::shared_ptr<H5File>& file, const std::string& group)
{
    std::map<std::string, uint64_t> rows;
    if (!file->Exists(group)) {
        return rows;
    }
    std::vector<std::string> names;
    H5Check(H5Literate_by_name(file->GetId(), group.c_str(), H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, &CollectName,
                               &names, H5P_DEFAULT));
    for (const std::string& name : names) {
        H5Dataset dataset;
        dataset.OpenOrCreate(file, fmt::format("{}/{}", group, name), 1, &H5Type<uint8_t>::Get);
        rows[name] = dataset.GetRows();
        dataset.Close();
    }
    return rows;
}

// Where the last row of an index ends in its data (0 for an empty index).
uint64_t IndexEnd(const std::shared_ptr<H5File>& file, const std::string& name, uint64_t rows)
{
    if (rows == 0) {
        return 0;
    }
    H5Dataset dataset;
    dataset.OpenOrCreate(file, name, 1, &H5Type<H5IndexEntry>::Get);
    H5IndexEntry last;
    dataset.Read(rows - 1, 1, [&](std::size_t) { return &last; });
    dataset.Close();
    return last.offset + last.size;
}

// A stored recording must be whole before new rows follow it: columns of one group of equal length
// (the image index has a row per frame or none) and every index ending at the end of its data. A file
// left by a killed recording that is not would have new images written over stored ones.
void CheckStoredRecording(const std::shared_ptr<H5File>& file)
{
    const auto refuse = [&](const std::string& why) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("{} holds an incomplete recording and is not recorded into: {}",
                               file->GetPath().string(), why));
    };
    struct Group {
        const char* path;
        const char* index; // the group's variable-length column
        const char* data;
    };
    for (const Group group : {Group{"/frame", "frame", "/frame/__data__/frame"},
                              Group{"/patch", "data", "/patch/__data__/data"},
                              Group{"/particle", "contour", "/particle/__data__/contour"}}) {
        const auto rows = GroupRows(file, group.path);
        std::optional<std::pair<std::string, uint64_t>> first;
        for (const auto& [name, n] : rows) {
            // The image index has no row at all when no image was saved.
            if (name == group.index && std::string_view(group.path) == "/frame" && n == 0) {
                continue;
            }
            if (!first) {
                first.emplace(name, n);
            } else if (n != first->second) {
                refuse(fmt::format("{}/{} has {} rows, {}/{} has {}", group.path, name, n, group.path, first->first,
                                   first->second));
            }
        }
        const auto index = rows.find(group.index);
        const uint64_t index_rows = index == rows.end() ? 0 : index->second;
        const std::string index_path = fmt::format("{}/{}", group.path, group.index);
        const uint64_t end = IndexEnd(file, index_path, index_rows);
        uint64_t data_rows = 0;
        if (file->Exists(group.data)) {
            H5Dataset data;
            data.OpenOrCreate(file, group.data, 1, &H5Type<uint8_t>::Get);
            data_rows = data.GetRows();
            data.Close();
        }
        if (end != data_rows) {
            refuse(fmt::format("{} ends at {}, {} holds {}", index_path, end, group.data, data_rows));
        }
    }
}

std::shared_ptr<H5File> CheckedForRecording(std::shared_ptr<H5File> file)
{
    H5Call([&] { CheckStoredRecording(file); });
    return file;
}

// Runs an attribute write on the HDF5 thread; a failure marks the file failed.
template <class F>
void PostAttributeWrite(std::shared_ptr<H5File> file, const char* what, F&& write)
{
    H5Post([file = std::move(file), what, write = std::forward<F>(write)] {
        try {
            write();
        } catch (const std::exception& error) {
            const std::string failure = fmt::format("FrameAppender: writing the {} failed: {}", what, error.what());
            spdlog::error("{}", failure);
            file->SetFailed(failure);
        }
    });
}

} // namespace

FrameAppender::FrameAppender(std::shared_ptr<H5File> file)
    : file_(CheckedForRecording(std::move(file))),
      frame_group_(file_, "/frame"),
      patch_group_(file_, "/patch"),
      particle_group_(file_, "/particle"),
      image_pool_(4),
      scratch_pool_(4),
      compressor_(&CompressImage),
      image_rows_(frame_group_.frame.GetStoredRows() > 0),
      flush_interval_(GetFlushInterval()),
      last_flush_(std::chrono::steady_clock::now())
{
    PostAttributeWrite(file_, "file version", [file = file_] { WriteFileVersion(file); });
    // The groups reach the file at once: a recording that ends before its first flush point (killed, or a
    // failed write) leaves a file that opens, without frames.
    H5Post([file = file_] { file->Flush(); });
}

FrameAppender::~FrameAppender()
{
    // The image tasks use the members: they end first. Once stopping is set no task appends any more,
    // so the images in the blob are those of the first frames, and every later frame's image is lost.
    stopping_.store(true, std::memory_order_release);
    Stop();
    std::lock_guard lock(image_mutex_);
    // The lost images keep their places as empty entries: readers pair index rows with frame rows.
    if (images_appended_ < images_started_) {
        spdlog::info("FrameAppender: {} images were not stored at the stop", images_started_ - images_appended_);
        while (images_appended_ < images_started_) {
            AppendImage(nullptr);
        }
    }
    // The last flush point: every frame with all of its rows and its image.
    frame_group_.HandOverRows();
    patch_group_.HandOver();
    particle_group_.HandOver();
    HandOverImagesAndFlush(frames_appended_);
}

void FrameAppender::Append(std::shared_ptr<Frame> frame)
{
    if (save_images_) {
        if (!image_rows_) {
            // Frames stored before without images keep their places with empty entries.
            std::lock_guard lock(image_mutex_);
            for (uint64_t k = frame_group_.frame.GetStoredRows(); k < frame_group_.id.GetStoredRows(); ++k) {
                frame_group_.frame.Append(nullptr, 0);
            }
            image_rows_ = true;
        }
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
    } else if (image_rows_) {
        // The stored frames have images: this one keeps its place with an empty entry.
        std::lock_guard lock(image_mutex_);
        frame_group_.frame.Append(nullptr, 0);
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
    ++frames_appended_;

    if (rows_held_ && flush_posted_.exchange(false, std::memory_order_acq_rel)) {
        SetRowsHeld(false);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!rows_held_ && now - last_flush_ >= flush_interval_) {
        last_flush_ = now;
        FlushPoint();
    }
}

void FrameAppender::FlushPoint()
{
    // The frame rows first, then each group's data before the rows that refer to it.
    frame_group_.HandOverRows();
    patch_group_.HandOver();
    particle_group_.HandOver();
    std::lock_guard lock(image_mutex_);
    if (images_appended_ == images_started_) {
        HandOverImagesAndFlush(frames_appended_);
        return;
    }
    // The images of these frames are still on their way: the task that appends the last of them
    // flushes, and until then no row of a later frame reaches the HDF5 thread.
    flush_images_ = images_started_;
    flush_frames_ = frames_appended_;
    SetRowsHeld(true);
}

void FrameAppender::SetRowsHeld(bool held)
{
    rows_held_ = held;
    frame_group_.SetRowsHeld(held);
    patch_group_.SetHeld(held);
    particle_group_.SetHeld(held);
}

void FrameAppender::HandOverImagesAndFlush(uint64_t frames)
{
    frame_group_.frame.HandOver();
    H5Post([file = file_, frames, flushed = &flushed_frames_] {
        file->Flush();
        if (!file->HasFailed()) {
            flushed->store(frames, std::memory_order_release);
        }
    });
}

void FrameAppender::AppendImage(std::shared_ptr<std::vector<uint8_t>> image)
{
    if (image) {
        frame_group_.frame.Append(std::move(image));
    } else {
        frame_group_.frame.Append(nullptr, 0);
    }
    ++images_appended_;
    if (flush_images_ != 0 && images_appended_ == flush_images_) {
        HandOverImagesAndFlush(flush_frames_);
        flush_images_ = 0;
        flush_posted_.store(true, std::memory_order_release);
    }
}

void FrameAppender::SetImageInfo(ImageFormat format, int32_t height, int32_t width, double pixel_size_um)
{
    // Runs before the destructor's closes: the HDF5 thread keeps the order of posting.
    PostAttributeWrite(file_, "image description", [this, format, height, width, pixel_size_um] {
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
    if (!image) {
        spdlog::error("FrameAppender: frame {} is recorded without its image", frame->id);
    }
    {
        // An empty entry in a missing image's place keeps the rows after it with their frames.
        std::lock_guard lock(image_mutex_);
        AppendImage(std::move(image));
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

} // namespace kz
