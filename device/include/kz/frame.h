#pragma once

#include "kz/camera_types.h"
#include "kz/gpu/gpu_mat.h"
#include "kz/gpu/host_mem.h"
#include "kz/image_patch.h"
#include "kz/particle.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace kz {

// One camera frame as it travels through the system. The camera's acquisition loop fills in the image and
// the acquisition data, the frame builder adds the host copies of the image, the fill flag, the threshold,
// the patches and particles and its step times; the recorder, the views and the procedures read it.
//
// Frames are made only by the camera's object pool (value-initialised, never reset) and shared by
// std::shared_ptr, never copied. A frame back from its pool keeps its GPU image, its page-locked buffers,
// its host images and its step times; the acquisition loop sets the acquisition fields again and resets
// flag, top, bot, thresh, patches and particles before anyone else sees it.
struct Frame {
    using Clock = std::chrono::steady_clock;

    // The image after rotation, 8-bit one channel (monochrome pixels or the raw Bayer mosaic).
    gpu::GpuMat gpu_image;
    // Host memory behind full_host, quarter_host and processed_host, sized by the frame builder.
    gpu::HostMem full_buffer{gpu::HostMem::PAGE_LOCKED};
    gpu::HostMem quarter_buffer{gpu::HostMem::PAGE_LOCKED};
    gpu::HostMem processed_buffer{gpu::HostMem::PAGE_LOCKED};

    // When the acquisition loop received the camera buffer.
    Clock::time_point host_time{};
    // The camera's frame id and timestamp (camera clock, nanoseconds) of the buffer.
    std::uint64_t id = 0;
    std::uint64_t timestamp_ns = 0;
    // The camera temperature last reported when the frame was received; 0.0 while none has been.
    double celsius = 0.0;
    // Micrometres per pixel of the full image, from the camera's setting.
    double pixel_size_um = 1.0;
    // The pixel layout of gpu_image and of the host images, after rotation.
    ImageFormat format = ImageFormat::gray;

    // The full image on the host (a header over full_buffer, continuous); the image the recorder stores.
    cv::Mat full_host;
    // The image reduced twice by the pyramid (QuarterSize of the full image), over quarter_buffer.
    cv::Mat quarter_host;
    // The background difference after the closing filter at quarter size, over processed_buffer; all zero
    // when no background is set.
    cv::Mat processed_host;

    // The fill state seen in the frame, and the fill scores of the top and bottom bands of rows.
    FrameFlag flag = FrameFlag::unknown;
    double top = 0.0;
    double bot = 0.0;
    // The threshold level (0 to 255) found for the frame's background difference.
    double thresh = 0.0;

    // The patches cut from the frame in ticket order, and the particles found in them.
    std::vector<std::shared_ptr<ImagePatch>> patches;
    std::vector<std::shared_ptr<Particle>> particles;

    // When the frame builder passed its steps, by step name.
    std::unordered_map<std::string, Clock::time_point> step_times;

    // The fill state of the flow channel in the frame: the builder's flag when it set one; otherwise judged
    // from the band variation of the top and bottom `band` rows of the quarter image, each strictly below
    // `threshold` meaning quiet (filled: both; exiting: the top only; entering: the bottom only; empty:
    // neither). A missing quarter image, or one of fewer than 2 x band rows, reads empty. The band scores go
    // to the outputs that are given, only when they are computed. A band below 1 row raises invalid_argument.
    FrameFlag FillState(int band, double threshold, double* top_out = nullptr, double* bottom_out = nullptr) const;
};

// The spread of an image region against its level: population standard deviation / (mean + 1e-9) of its
// first channel. Near 0 for a uniform region.
double BandVariation(const cv::Mat& region);

// The size of the quarter images of a full image: (rows + 3) / 4 by (cols + 3) / 4, what two pyramid
// reductions give.
cv::Size QuarterSize(cv::Size full);

// The bound on frames between the camera and their delivery that the camera sink keeps:
// "/camera/max_in_flight", by default twice the worker threads ("/system/num_threads", as the event loop
// reads it). The pools of per-frame objects (the camera's frames, the frame builder's work sets) keep at
// least this many, so that frames at the bound reuse their buffers rather than allocating new ones.
// Refuses a bound below 1 (invalid_argument).
std::uint64_t MaxFramesInFlight();

} // namespace kz
