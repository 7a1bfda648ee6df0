#pragma once

// The frame builder interface and the fill check that every builder runs on every frame.

#include "kz/camera_types.h"

#include <armadillo>
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>

namespace kz {

struct Frame;

// The abstract frame builder: the camera sink hands it every camera frame and every new background image.
//
// The fill check (AsyncFlag) tells from two bands of rows of the frame's quarter-size image, one at the
// top and one at the bottom, whether the flow channel is seen empty, with liquid entering, filled or with
// liquid leaving. For each band it fits a degree-4 polynomial to the intensity profile across the image and
// measures by a degree-2 fit how strongly the outermost columns at both sides bend away from it: a band
// whose bend (the |x^2| coefficient) exceeds the threshold counts as not filled.
class FrameBuilder {
public:
    // Reads "/frame_builder/flag_lines" (10), "/frame_builder/flag_edges" (30) and
    // "/frame_builder/flag_threshold" (20.0, kept as its absolute value). Refuses (invalid_argument) band
    // heights below 1 and edge widths below 2 (one column at each side gives two different edge abscissae,
    // through which no parabola can be fitted). A setting of the wrong type raises the configuration
    // store's type error.
    FrameBuilder();
    virtual ~FrameBuilder();
    FrameBuilder(const FrameBuilder&) = delete;
    FrameBuilder& operator=(const FrameBuilder&) = delete;

    // Takes the image as the background against which later frames are compared. The caller keeps the
    // image alive until the awaitable completes.
    virtual asio::awaitable<void> AsyncSetBlank(const cv::Mat& blank) = 0;
    // Builds the frame: its host images, fill flag, threshold, patches and particles. prev is the frame
    // before it (may be empty); on_gpu tells that the image is in the frame's GPU image rather than only in
    // its full host image.
    virtual asio::awaitable<void> AsyncMakeFrame(std::shared_ptr<Frame> frame, std::shared_ptr<Frame> prev,
                                                 bool on_gpu) = 0;

    // The fill check: reads the frame's quarter host image (8-bit, one channel) and writes its flag and the
    // top and bottom band scores. Never suspends; runs on the awaiting thread, for several frames at once.
    // On failure the frame keeps its flag and scores. A quarter width too narrow for the edge columns
    // (fewer than 2 * flag_edges columns, or fewer than 5) is refused with invalid_argument,
    // logged at error level once per width; a band taller than the image fails with the image library's
    // range error.
    asio::awaitable<void> AsyncFlag(std::shared_ptr<Frame> frame);

    // The sample abscissae of a band of rows x width pixels with edges columns at each side, in sample
    // order: with u = linspace(-1, 1, width), first the 2 * edges edge abscissae u[0..edges) and
    // u[width-edges..width) once per row, then the interior abscissae u[edges..width-edges) once per row.
    // Refuses (invalid_argument) sizes for which the edge blocks would not fit into the band.
    static arma::vec InitProfileModel(int width, int rows, int edges);
    // The score of the band (8-bit, one channel) against abscissae made by InitProfileModel for its size
    // and the same edges: the absolute x^2 coefficient of the degree-2 fit over the edge samples' residuals
    // from the degree-4 fit of all samples. A failing fit raises "polyfit(): failed" (std::runtime_error).
    static double ProfileScore(const cv::Mat& band, const arma::vec& abscissae, int edges);
    // The fill state of two band scores: a score above threshold (strictly) means that band is not filled.
    static FrameFlag FlagOf(double top, double bot, double threshold);

    int flag_lines() const { return flag_lines_; }
    int flag_edges() const { return flag_edges_; }
    double flag_threshold() const { return flag_threshold_; }

private:
    struct ProfileModel;
    // The abscissae for quarter images of this width: made on the first check of that width and kept
    // until a frame of another width comes; the refusal of a too narrow width is remembered the same way.
    std::shared_ptr<const ProfileModel> ModelFor(int width);

    const int flag_lines_;
    const int flag_edges_;
    const double flag_threshold_;

    std::mutex model_mutex_;
    std::shared_ptr<const ProfileModel> model_;  // guarded by model_mutex_
};

// Makes the GPU frame builder (kz::GpuFrameBuilder). Throws what its construction throws.
std::unique_ptr<FrameBuilder> MakeGpuFrameBuilder();

} // namespace kz
