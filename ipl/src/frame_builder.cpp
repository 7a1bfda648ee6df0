#include "kz/frame_builder.h"

#include "kz/error.h"
#include "kz/frame.h"
#include "kz/res.h"
#include "refusal.h"

#include <algorithm>
#include <cmath>
#include <dlfcn.h>
#include <fmt/format.h>
#include <optional>
#include <spdlog/spdlog.h>

namespace kz {

namespace {

// The fits are small and run on many pool threads at once: a BLAS that starts threads of its own for each
// of them only competes with the pool. OpenBLAS is asked to stay on the calling thread when it is the BLAS
// in use; another BLAS is left as it is.
void KeepBlasSingleThreaded()
{
    static std::once_flag once;
    std::call_once(once, [] {
        using SetThreads = void (*)(int);
        if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) {
            set(1);
            spdlog::debug("FrameBuilder: BLAS kept on the calling thread");
        }
    });
}

// Why a band of rows x width samples with edges columns at each side cannot be scored, if it cannot. The
// abscissae repeat in every row, so the degree-4 fit needs 5 different columns and the degree-2 fit of the
// edge samples 3 different edge columns.
std::optional<std::string> ProfileModelProblem(int width, int rows, int edges)
{
    if (rows < 1 || edges < 2) {
        return fmt::format("FrameBuilder: a band needs at least one row and two edge columns at each side, got {} "
                           "and {}",
                           rows, edges);
    }
    if (width < 5 || 2L * edges > width) {
        return fmt::format("FrameBuilder: {} edge columns at each side need a quarter image at least {} wide, got {}",
                           edges, std::max(2L * edges, 5L), width);
    }
    return std::nullopt;
}

} // namespace

struct FrameBuilder::ProfileModel {
    int width = 0;
    arma::vec abscissae;
    // Set when the width cannot be scored: every frame of this width is refused with it.
    std::optional<std::string> refusal;
};

FrameBuilder::FrameBuilder()
    : flag_lines_(Res::GetOr<int>(10, "/frame_builder/flag_lines")),
      flag_edges_(Res::GetOr<int>(30, "/frame_builder/flag_edges")),
      flag_threshold_(std::abs(Res::GetOr<double>(20.0, "/frame_builder/flag_threshold")))
{
    if (flag_lines_ < 1) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("FrameBuilder: \"/frame_builder/flag_lines\" must be at least 1, got {}", flag_lines_));
    }
    if (flag_edges_ < 2) {
        // One edge column at each side gives two different abscissae, through which no parabola is fitted.
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("FrameBuilder: \"/frame_builder/flag_edges\" must be at least 2, got {}", flag_edges_));
    }
    KeepBlasSingleThreaded();
}

FrameBuilder::~FrameBuilder() = default;

arma::vec FrameBuilder::InitProfileModel(int width, int rows, int edges)
{
    if (auto problem = ProfileModelProblem(width, rows, edges)) {
        ThrowError(make_error_code(Errc::invalid_argument), *problem);
    }
    const arma::uword w = static_cast<arma::uword>(width);
    const arma::uword r = static_cast<arma::uword>(rows);
    const arma::uword e = static_cast<arma::uword>(edges);
    const arma::vec u = arma::linspace<arma::vec>(-1.0, 1.0, w);

    arma::vec x(w * r);
    const arma::uword interior = w - 2 * e;
    for (arma::uword k = 0; k < r; ++k) {
        x.subvec(2 * e * k, 2 * e * k + e - 1) = u.head(e);
        x.subvec(2 * e * k + e, 2 * e * k + 2 * e - 1) = u.tail(e);
        if (interior > 0) {
            const arma::uword at = 2 * e * r + interior * k;
            x.subvec(at, at + interior - 1) = u.subvec(e, w - e - 1);
        }
    }
    return x;
}

double FrameBuilder::ProfileScore(const cv::Mat& band, const arma::vec& abscissae, int edges)
{
    CV_CheckTypeEQ(band.type(), CV_8UC1, "a band of the fill check is 8-bit, one channel");
    const int rows = band.rows;
    const int width = band.cols;
    if (auto problem = ProfileModelProblem(width, rows, edges)) {
        ThrowError(make_error_code(Errc::invalid_argument), *problem);
    }
    const arma::uword e = static_cast<arma::uword>(edges);
    const arma::uword m = 2 * e * static_cast<arma::uword>(rows);  // edge samples
    const arma::uword interior = static_cast<arma::uword>(width) - 2 * e;

    // The samples in the abscissae's order: each row's edge columns, then each row's interior columns.
    arma::vec y(static_cast<arma::uword>(width) * static_cast<arma::uword>(rows));
    for (int k = 0; k < rows; ++k) {
        const uchar* p = band.ptr<uchar>(k);
        double* edge = y.memptr() + 2 * e * static_cast<arma::uword>(k);
        for (arma::uword c = 0; c < e; ++c) {
            edge[c] = p[c];
            edge[e + c] = p[static_cast<arma::uword>(width) - e + c];
        }
        double* inner = y.memptr() + m + interior * static_cast<arma::uword>(k);
        for (arma::uword c = 0; c < interior; ++c) {
            inner[c] = p[e + c];
        }
    }

    const arma::vec p4 = arma::polyfit(abscissae, y, 4);
    const arma::vec fitted = arma::polyval(p4, abscissae.head(2 * e));
    for (arma::uword j = 0; j < m; j += 2 * e) {
        y.subvec(j, j + 2 * e - 1) -= fitted;
    }
    const arma::vec p2 = arma::polyfit(abscissae.head(m), y.head(m), 2);
    return std::abs(p2(0));
}

FrameFlag FrameBuilder::FlagOf(double top, double bot, double threshold)
{
    const bool top_above = top > threshold;
    const bool bot_above = bot > threshold;
    if (top_above) {
        return bot_above ? FrameFlag::empty : FrameFlag::entering;
    }
    return bot_above ? FrameFlag::exiting : FrameFlag::filled;
}

std::shared_ptr<const FrameBuilder::ProfileModel> FrameBuilder::ModelFor(int width)
{
    std::lock_guard lock(model_mutex_);
    if (model_ && model_->width == width) {
        if (model_->refusal) {
            Refuse(false, *model_->refusal);
        }
        return model_;
    }
    // One caller builds the model of a new width while the others wait: none reads it half made.
    auto model = std::make_shared<ProfileModel>();
    model->width = width;
    model->refusal = ProfileModelProblem(width, flag_lines_, flag_edges_);
    if (!model->refusal) {
        model->abscissae = InitProfileModel(width, flag_lines_, flag_edges_);
    }
    model_ = model;
    if (model->refusal) {
        Refuse(true, *model->refusal);
    }
    return model_;
}

asio::awaitable<void> FrameBuilder::AsyncFlag(std::shared_ptr<Frame> frame)
{
    const cv::Mat& quarter = frame->quarter_host;
    const std::shared_ptr<const ProfileModel> model = ModelFor(quarter.cols);
    const double top = ProfileScore(quarter.rowRange(0, flag_lines_), model->abscissae, flag_edges_);
    const double bot = ProfileScore(quarter.rowRange(quarter.rows - flag_lines_, quarter.rows), model->abscissae,
                                    flag_edges_);
    frame->flag = FlagOf(top, bot, flag_threshold_);
    frame->top = top;
    frame->bot = bot;
    co_return;
}

} // namespace kz
