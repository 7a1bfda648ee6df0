/*
 * Rates how alike two grey images of one size are, as normalised cross-correlation at a single
 * position: the sum of products divided by the product of both norms. No mean is subtracted, so
 * the score ranges from 0 to 1.
 */
#include "kz/match_score.h"

#include "kz/error.h"

#include <cmath>
#include <cstdint>
#include <fmt/format.h>

namespace kz {

float SameSizeMatchScore(const cv::Mat& image, const cv::Mat& templ)
{
    if (image.type() != CV_8UC1 || templ.type() != CV_8UC1 || image.size() != templ.size() || image.empty()) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("SameSizeMatchScore: needs two non-empty 8-bit single-channel images of one size, "
                               "got {} of {} x {} and {} of {} x {}",
                               cv::typeToString(image.type()), image.cols, image.rows, cv::typeToString(templ.type()),
                               templ.cols, templ.rows));
    }
    // Integer sums stay exact; a pixel adds at most 255 * 255 = 65025 to each.
    std::uint64_t ab = 0;
    std::uint64_t aa = 0;
    std::uint64_t bb = 0;
    for (int y = 0; y < image.rows; ++y) {
        const uchar* a = image.ptr<uchar>(y);
        const uchar* b = templ.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x) {
            ab += static_cast<std::uint32_t>(a[x]) * b[x];
            aa += static_cast<std::uint32_t>(a[x]) * a[x];
            bb += static_cast<std::uint32_t>(b[x]) * b[x];
        }
    }
    // As the library normalises its correlation: a value that reaches the norm counts as 1 (rounding),
    // one far beyond it (no norm at all) as 0.
    double score = static_cast<double>(ab);
    const double norm = std::sqrt(static_cast<double>(aa)) * std::sqrt(static_cast<double>(bb));
    // Pixels {3, 4} against {4, 3} give 24 / (5 * 5) = 0.96. An all-black image has norm 0, fails
    // both comparisons and scores 0 without a division.
    if (score < norm) {
        score /= norm;
    } else if (score < norm * 1.125) {
        score = 1.0;
    } else {
        score = 0.0;
    }
    return static_cast<float>(score);
}

} // namespace kz
