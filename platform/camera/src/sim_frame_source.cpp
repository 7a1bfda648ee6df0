/*
 * Supplies the pixels of simulated frames from one of two sources behind a common interface.
 * MakeFrameSource picks the recorded folder when the configuration names one and the synthetic
 * scene otherwise. The scene source lays the rig's latest readable state over the settings of each
 * render, while the replay source loads and checks its images in the constructor and later copies
 * regions out of memory.
 */
#include "sim_frame_source.h"

#include "kz/error.h"
#include "kz/rig_state.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <spdlog/spdlog.h>

namespace kz::camsim {
namespace {

namespace fs = std::filesystem;

class SceneSource final : public FrameSource {
public:
    SceneSource(const CameraConfig& config) : scene_(config.scene, config.width, config.height)
    {
        if (!config.rig_state.empty()) {
            rig_.emplace(config.rig_state);
        }
    }

    cv::Size SensorSize() const override { return scene_.sensor_size(); }

    void Render(std::uint64_t frame_index, RenderSettings settings, cv::Mat& image) override
    {
        // settings is a by-value copy, so the overrides last for this frame alone; until the rig
        // has been read once they are skipped and the caller's values stand.
        if (rig_) {
            if (const std::optional<RigState> state = RigNow()) {
                settings.liquid = state->Liquid();
                settings.defocus_px = state->DefocusPx();
            }
        }
        scene_.Render(frame_index, settings, image);
    }

private:
    // The rig's state as it stands. A read that does not settle (a writer held up in the middle of an
    // update) gives the state read last: once the rig has been seen, no frame shows the filling by frame
    // index, which has nothing to do with the rig's axes.
    std::optional<RigState> RigNow()
    {
        std::optional<RigState> state = rig_->Read();
        // The read is done before the lock is taken, so the mutex covers just the exchange with
        // last_ when several renders run at once.
        const std::lock_guard lock(last_mutex_);
        if (state) {
            last_ = state;
        }
        return last_;
    }

    SceneGenerator scene_;
    std::optional<RigStateReader> rig_;
    std::mutex last_mutex_;
    std::optional<RigState> last_;  // guarded by last_mutex_
};

class ReplaySource final : public FrameSource {
public:
    explicit ReplaySource(const fs::path& folder)
    {
        std::vector<fs::path> files;
        std::error_code ec;
        // Iteration errors end the loop through ec and are reported after it, so a folder that
        // could be listed only in part is refused as a whole.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string ext = it->path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            static constexpr std::string_view kImages[] = {".png", ".bmp", ".pgm", ".pnm", ".tif", ".tiff", ".jpg", ".jpeg"};
            if (it->is_regular_file() && std::find(std::begin(kImages), std::end(kImages), ext) != std::end(kImages)) {
                files.push_back(it->path());
            }
        }
        if (ec) {
            ThrowError(ec, fmt::format("CameraSim: cannot read the replay folder {}", folder.string()));
        }
        // Directory order is unspecified, so the names fix the replay order; they compare as text,
        // which puts frame10.png before frame2.png.
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
        if (files.empty()) {
            ThrowError(make_error_code(Errc::invalid_argument),
                       fmt::format("CameraSim: no image files in the replay folder {}", folder.string()));
        }
        for (const fs::path& file : files) {
            // IMREAD_UNCHANGED keeps the file's own depth and channels, so a colour or 16-bit
            // image is refused below instead of being converted silently.
            cv::Mat image = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
            if (image.empty() || image.type() != CV_8UC1) {
                ThrowError(make_error_code(Errc::invalid_argument),
                           fmt::format("CameraSim: {} is not an 8-bit single-channel image", file.string()));
            }
            if (!frames_.empty() && image.size() != frames_.front().size()) {
                ThrowError(make_error_code(Errc::invalid_argument),
                           fmt::format("CameraSim: {} is {}x{}, the replay's first image {}x{}", file.string(), image.cols,
                                       image.rows, frames_.front().cols, frames_.front().rows));
            }
            frames_.push_back(std::move(image));
        }
        spdlog::info("CameraSim: replaying {} frames of {}x{} from {}", frames_.size(), frames_.front().cols,
                     frames_.front().rows, folder.string());
    }

    cv::Size SensorSize() const override { return frames_.front().size(); }

    void Render(std::uint64_t frame_index, RenderSettings settings, cv::Mat& image) override
    {
        // Frames count from 1 and the replay loops: with 3 images, frames 1, 2, 3, 4 show images
        // 0, 1, 2, 0. The constructor refuses an empty folder, so the divisor is not zero.
        const cv::Mat& frame = frames_[(frame_index - 1) % frames_.size()];
        // An empty region means the whole frame; any other has to lie inside the image, or OpenCV
        // throws when the view is made.
        const cv::Rect region = settings.region.empty() ? cv::Rect({}, frame.size()) : settings.region;
        frame(region).copyTo(image);
    }

private:
    std::vector<cv::Mat> frames_;
};

} // namespace

std::unique_ptr<FrameSource> MakeFrameSource(const CameraConfig& config)
{
    if (!config.replay_folder.empty()) {
        return std::make_unique<ReplaySource>(config.replay_folder);
    }
    return std::make_unique<SceneSource>(config);
}

} // namespace kz::camsim
