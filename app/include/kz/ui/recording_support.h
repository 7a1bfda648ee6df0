#pragma once

// What the record panel and the measurement run window share: the time stamp of recording file names, the
// status line of a recording, the process-wide claim of the files being recorded, and the recording of the
// camera sink "main" into a file of the data folder. UI thread only, but for FormatRunTimestamp.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class wxStaticText;

namespace kz {
class CameraRecorder;
class H5File;
} // namespace kz

namespace kz::ui {

// The local time of the clock reading at 100 ns, as recording file names carry it: "YYYYmmdd_HHMMSS.fffffff"
// (seven digits of fraction). Any thread.
std::string FormatRunTimestamp(std::chrono::system_clock::time_point time);

// The status line for the recorder's published state: "Priming...", "Recording({})...", "Writing({})..." with
// the recorder's count, and "Done" for any other state.
std::string RecorderStatusText(const CameraRecorder& recorder);

// A file being recorded, held for the life of the object. A second claim of the same file (however its path
// is spelt) while the first lives is refused with invalid_argument, so two recordings never write into one
// file.
class RecordingClaim {
public:
    explicit RecordingClaim(const std::filesystem::path& path);
    ~RecordingClaim();
    RecordingClaim(const RecordingClaim&) = delete;
    RecordingClaim& operator=(const RecordingClaim&) = delete;

    // Whether a recording holds the file now.
    static bool IsClaimed(const std::filesystem::path& path);

private:
    std::filesystem::path key_;
};

// How one recording of the camera sink "main" goes.
struct RecordingPlan {
    // Record every frame from the first on until cancelled (no priming, no end on empty frames).
    bool manual = false;
    // Store the camera images too.
    bool save_images = false;
    // The file name (UTF-8), relative to the data folder, for the time stamp of the recording's start.
    std::function<std::string(const std::string& stamp)> file_name;
    // Called with the open file before the first frame is taken; may be empty.
    std::function<void(const std::shared_ptr<H5File>&)> opened;
};

// One recording: a recorder on the camera sink "main" whose states show on the status line, the file in the
// data folder claimed and opened (a missing one created), the frames recorded with the empty-frame limit 4,
// then everything let go in reverse. Raises what stopped it (a cancellation as "terminal").
asio::awaitable<void> AsyncRecordMain(wxStaticText* status, RecordingPlan plan);

} // namespace kz::ui
