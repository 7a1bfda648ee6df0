// Patch cutting: rectangle scaling, the level test, the patch record, the particles inside the candidate's
// outline with their centroids and size limits, and candidates that leave the frame.

#include "kz/frame.h"
#include "kz/particle_features.h"
#include "kz/patch_cutting.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace kz {
namespace {

using Contour = std::vector<cv::Point>;

// The corners of a quarter-size rectangle as a contour.
Contour Corners(cv::Rect r)
{
    return {{r.x, r.y}, {r.x, r.y + r.height - 1}, {r.x + r.width - 1, r.y + r.height - 1}, {r.x + r.width - 1, r.y}};
}

// A frame of grey 120 and its closed background difference, background_level everywhere to begin with.
struct Scene {
    Scene(int rows, int cols, int background_level)
        : closed(rows, cols, CV_8UC1, cv::Scalar(background_level))
    {
        frame.id = 7;
        frame.pixel_size_um = 0.5;
        frame.format = ImageFormat::bayerRG;
        frame.full_host = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(120));
    }

    // A particle: raised difference and darker pixels in the full-resolution rectangle r.
    void Blob(cv::Rect r)
    {
        closed(r).setTo(200);
        frame.full_host(r).setTo(40);
    }

    PatchCut Cut(cv::Rect quarter, const Contour& outline, double min_thresh = 5.0)
    {
        const cv::Rect rect = FullResolutionRect(quarter);
        cv::Mat mask(rect.size(), CV_8UC1);
        cv::Mat binary(rect.size(), CV_8UC1);
        std::vector<Contour> contours;
        return CutPatch(closed, frame, rect, outline, min_thresh, mask, binary, contours);
    }

    Frame frame;
    cv::Mat closed;
};

TEST(PatchCutting, FullResolutionRect)
{
    EXPECT_EQ(FullResolutionRect({100, 200, 3, 2}), cv::Rect(400, 800, 12, 8));
    EXPECT_EQ(FullResolutionRect({0, 0, 1, 1}), cv::Rect(0, 0, 4, 4));
}

// The square particle with corners (10, 20) and (14, 24) in a patch at (400, 800).
TEST(PatchCutting, PatchAndParticle)
{
    Scene scene(1024, 1024, 10);
    scene.Blob({410, 820, 5, 5});
    const cv::Rect quarter(100, 200, 6, 8);
    const PatchCut cut = scene.Cut(quarter, Corners(quarter));

    ASSERT_TRUE(cut.patch);
    const ImagePatch& patch = *cut.patch;
    EXPECT_EQ(patch.id, 0u);
    EXPECT_EQ(patch.frame_id, 7u);
    EXPECT_EQ(patch.rect, cv::Rect(400, 800, 24, 32));
    EXPECT_EQ(patch.format, ImageFormat::bayerRG);
    // Two grey levels: Otsu separates them at the lower one.
    EXPECT_EQ(patch.thresh, 10.0);
    ASSERT_EQ(patch.image.size(), cv::Size(24, 32));
    ASSERT_EQ(patch.image.type(), CV_8UC1);
    EXPECT_TRUE(patch.image.isContinuous());
    EXPECT_EQ(cv::norm(patch.image, scene.frame.full_host(patch.rect), cv::NORM_INF), 0.0);
    // A copy: the frame's buffer may be reused.
    scene.frame.full_host.setTo(0);
    EXPECT_EQ(patch.image.at<std::uint8_t>(0, 0), 120);
    EXPECT_EQ(patch.image.at<std::uint8_t>(22, 12), 40);

    ASSERT_EQ(cut.particles.size(), 1u);
    const Particle& p = *cut.particles[0];
    EXPECT_EQ(p.id, 0u);
    EXPECT_EQ(p.patch, cut.patch);
    EXPECT_EQ(p.rect, cv::Rect(10, 20, 5, 5));
    EXPECT_EQ(p.contour.size(), 4u);
    EXPECT_DOUBLE_EQ(p.cx, 412.0);
    EXPECT_DOUBLE_EQ(p.cy, 822.0);
    // 16 square pixels and 16 pixels of outline at 0.5 um per pixel.
    EXPECT_DOUBLE_EQ(p.area, 4.0);
    EXPECT_DOUBLE_EQ(p.peri, 8.0);
    EXPECT_DOUBLE_EQ(p.MBRL, 2.0);
    // Inside the filled square, border included, the frame is 40 everywhere.
    EXPECT_EQ(p.intensity_mean, 40.0);
    EXPECT_EQ(p.intensity_std, 0.0);
    EXPECT_EQ(p.sharpness, ComputePatchSharpness(patch.image));
    EXPECT_GT(p.sharpness, 0.0);
}

// A level below min_thresh drops the candidate, a level equal to it makes a patch.
TEST(PatchCutting, LevelTest)
{
    struct Case {
        int background;  // the region's other grey level besides the particle's 200
        double min_thresh;
        bool kept;
    };
    const Case cases[] = {
        {0, 5.0, false},  // all-zero background: level 0
        {4, 5.0, false},
        {5, 5.0, true},
        {6, 5.0, true},
        {6, 7.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.background << " against " << c.min_thresh);
        Scene scene(64, 64, c.background);
        scene.Blob({20, 20, 6, 6});
        const cv::Rect quarter(2, 2, 10, 10);
        const PatchCut cut = scene.Cut(quarter, Corners(quarter), c.min_thresh);
        ASSERT_EQ(static_cast<bool>(cut.patch), c.kept);
        if (c.kept) {
            EXPECT_EQ(cut.patch->thresh, c.background);
            EXPECT_EQ(cut.particles.size(), 1u);
        } else {
            EXPECT_TRUE(cut.particles.empty());
        }
    }

    Scene empty(64, 64, 0);
    const cv::Rect quarter(2, 2, 10, 10);
    EXPECT_FALSE(empty.Cut(quarter, Corners(quarter)).patch);
}

// Contours of fewer than 4 points or of less than 2 square pixels make no particle; a patch whose
// contours are all left out is still a patch.
TEST(PatchCutting, SmallContoursAreLeftOut)
{
    Scene scene(64, 64, 10);
    scene.Blob({2, 2, 1, 1});   // one point
    scene.Blob({6, 2, 2, 1});   // two points
    scene.Blob({10, 2, 2, 2});  // four points, area 1
    scene.frame.full_host.at<std::uint8_t>(2, 14) = 40;  // an L of three pixels: three points
    scene.closed.at<std::uint8_t>(2, 14) = 200;
    scene.closed.at<std::uint8_t>(2, 15) = 200;
    scene.closed.at<std::uint8_t>(3, 14) = 200;
    for (int y = 1; y <= 4; ++y) {  // a staircase triangle: three points, (17, 1) (17, 4) (20, 1), area 4.5
        scene.Blob({17, y, 5 - y, 1});
    }
    const cv::Rect small(0, 0, 6, 2);
    const PatchCut none = scene.Cut(small, Corners(small));
    ASSERT_TRUE(none.patch);
    EXPECT_TRUE(none.particles.empty());

    scene.Blob({2, 12, 3, 2});  // corners 2 apart in x and 1 in y: area 2
    scene.Blob({8, 12, 3, 3});  // area 4
    const cv::Rect all(0, 0, 6, 6);
    const PatchCut cut = scene.Cut(all, Corners(all));
    ASSERT_TRUE(cut.patch);
    ASSERT_EQ(cut.particles.size(), 2u);
    std::vector<cv::Rect> rects;
    double area = 0.0;
    for (const auto& particle : cut.particles) {
        rects.push_back(particle->rect);
        area += particle->area;
    }
    // area in square micrometres at 0.5 um: (2 + 4) / 4
    EXPECT_DOUBLE_EQ(area, 1.5);
    EXPECT_NE(std::find(rects.begin(), rects.end(), cv::Rect(2, 12, 3, 2)), rects.end());
    EXPECT_NE(std::find(rects.begin(), rects.end(), cv::Rect(8, 12, 3, 3)), rects.end());
    // One sharpness for the patch.
    EXPECT_EQ(cut.particles[0]->sharpness, cut.particles[1]->sharpness);
}

// Thresholded pixels inside the candidate's rectangle but outside its filled outline belong to no particle
// of this patch.
TEST(PatchCutting, OnlyInsideTheOutline)
{
    Scene scene(128, 128, 10);
    // An L-shaped candidate: its rectangle is (40, 40, 32, 32) at full resolution and its notch, right of
    // x = 52 above y = 56, lies outside the outline.
    const Contour outline{{10, 10}, {10, 17}, {17, 17}, {17, 14}, {13, 14}, {13, 10}};
    scene.Blob({42, 60, 4, 4});  // inside the L
    scene.Blob({60, 44, 4, 4});  // in the notch
    const PatchCut cut = scene.Cut(cv::Rect(10, 10, 8, 8), outline);
    ASSERT_TRUE(cut.patch);
    EXPECT_EQ(cut.patch->rect, cv::Rect(40, 40, 32, 32));
    ASSERT_EQ(cut.particles.size(), 1u);
    EXPECT_EQ(cut.particles[0]->rect, cv::Rect(2, 20, 4, 4));
    EXPECT_DOUBLE_EQ(cut.particles[0]->cx, 43.5);
    EXPECT_DOUBLE_EQ(cut.particles[0]->cy, 61.5);
}

// A frame 83 pixels wide has 21 quarter-size columns; a candidate reaching the last one scales to one
// column past the image and is dropped, one column further in it is cut.
TEST(PatchCutting, CandidateLeavingTheFrameIsDropped)
{
    Scene scene(64, 83, 10);
    scene.Blob({70, 9, 4, 3});
    const cv::Rect past(18, 2, 3, 2);
    EXPECT_EQ(FullResolutionRect(past).br().x, 84);
    const PatchCut dropped = scene.Cut(past, Corners(past));
    EXPECT_FALSE(dropped.patch);
    EXPECT_TRUE(dropped.particles.empty());

    const cv::Rect inside(17, 2, 3, 2);
    const PatchCut cut = scene.Cut(inside, Corners(inside));
    ASSERT_TRUE(cut.patch);
    EXPECT_EQ(cut.patch->rect, cv::Rect(68, 8, 12, 8));
    EXPECT_EQ(cut.particles.size(), 1u);
}

} // namespace
} // namespace kz
