// The direct match score against the library's template matching of a same-size template.
#include "kz/error.h"
#include "kz/match_score.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace kz {
namespace {

// Compares SameSizeMatchScore with OpenCV's normalised cross-correlation on random, flat and
// all-zero images, then on views into a larger image, and checks which inputs it refuses.
// LibraryScore supplies the reference: a template as large as the image has a single placement, so
// the result is 1 x 1 and (0, 0) holds the whole answer.
float LibraryScore(const cv::Mat& image, const cv::Mat& templ)
{
    cv::Mat result;
    cv::matchTemplate(image, templ, result, cv::TM_CCORR_NORMED);
    return result.at<float>(0, 0);
}

TEST(SameSizeMatchScore, AgreesWithTheLibrary)
{
    cv::RNG rng(43);
    // The upper bound is exclusive: 256 gives all byte values, 6 gives noise of 0 to 5.
    const auto random = [&](cv::Size size, int hi) {
        cv::Mat m(size, CV_8UC1);
        rng.fill(m, cv::RNG::UNIFORM, 0, hi);
        return m;
    };
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 7), cv::Size(7, 1), cv::Size(2, 2), cv::Size(13, 9),
                                cv::Size(40, 40), cv::Size(120, 90)}) {
        const cv::Mat a = random(size, 256);
        cv::Mat flat(size, CV_8UC1, cv::Scalar(12));
        cv::circle(flat, {size.width / 2, size.height / 2}, std::min(size.width, size.height) / 3, 200, -1);
        // Matrix sums saturate at 255, so noise cannot wrap a bright pixel to dark.
        const cv::Mat pairs[][2] = {
            {a, a.clone()},                      // the same object
            {a, a + random(size, 6)},            // the same object, a little noise
            {a, random(size, 256)},              // unrelated
            {flat, flat + random(size, 3)},      // a blob on a flat background
            {flat, cv::Mat(size, CV_8UC1, cv::Scalar(12))},
        };
        for (const auto& pair : pairs) {
            SCOPED_TRACE(testing::Message() << size);
            EXPECT_NEAR(SameSizeMatchScore(pair[0], pair[1]), LibraryScore(pair[0], pair[1]), 1e-6);
        }
        // The edge cases come out exactly as the library gives them.
        EXPECT_EQ(SameSizeMatchScore(a, a), 1.0f);
        const cv::Mat zero = cv::Mat::zeros(size, CV_8UC1);
        EXPECT_EQ(SameSizeMatchScore(zero, a), 0.0f);
        // With both norms zero the quotient is undefined, so the library's own answer is the
        // expected value.
        EXPECT_EQ(SameSizeMatchScore(zero, zero), LibraryScore(zero, zero));
    }
}

TEST(SameSizeMatchScore, ViewsAreImagesOfTheirOwn)
{
    cv::RNG rng(7);
    cv::Mat parent(30, 40, CV_8UC1);
    rng.fill(parent, cv::RNG::UNIFORM, 0, 256);
    // Rows are 17 bytes wide but 40 apart; code that read the pixels as one run would take in the
    // parent's.
    const cv::Mat a = parent(cv::Rect(3, 2, 17, 11));
    const cv::Mat b = parent(cv::Rect(20, 15, 17, 11));
    // Clones are packed, so exact equality shows that row spacing has no effect.
    EXPECT_EQ(SameSizeMatchScore(a, b), SameSizeMatchScore(a.clone(), b.clone()));
    EXPECT_NEAR(SameSizeMatchScore(a, b), LibraryScore(a.clone(), b.clone()), 1e-6);
}

TEST(SameSizeMatchScore, RefusesImagesItCannotScore)
{
    const cv::Mat a(8, 8, CV_8UC1, cv::Scalar(1));
    const struct {
        const char* name;
        cv::Mat other;
    } cases[] = {
        {"another size", cv::Mat(8, 9, CV_8UC1, cv::Scalar(1))},
        {"colour", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1))},
        {"16-bit", cv::Mat(8, 8, CV_16UC1, cv::Scalar(1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(SameSizeMatchScore(a, c.other), std::system_error);
        // Swapped, so that checking only one argument is not enough.
        EXPECT_THROW(SameSizeMatchScore(c.other, a), std::system_error);
    }
    // Two empty images agree in size and type, so a comparison alone would let them through.
    EXPECT_THROW(SameSizeMatchScore(cv::Mat(), cv::Mat()), std::system_error);
}

} // namespace
} // namespace kz
