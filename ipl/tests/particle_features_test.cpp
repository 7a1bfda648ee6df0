// Particle features: a table of shapes and patch images with values worked out by hand (or from geometry
// where the image library fits a shape), the guards, sharpness per patch and per-thread scratch.

#include "kz/particle_features.h"

#include <cmath>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kz {
namespace {

constexpr double kPi = 3.141592653589793;
const double kSqrt2 = std::sqrt(2.0);

using Contour = std::vector<cv::Point>;
using Field = double Particle::*;

struct Expect {
    const char* name;
    Field field;
    double value;
    double tolerance;
};

struct Case {
    std::string name;
    Contour contour;
    double a0;  // polygon area in square pixels, as the patch task stores it
    double x;   // micrometres per pixel
    cv::Mat image;
    std::vector<Expect> expect;
};

// The shoelace area of a polygon, for contours whose area is not worked out by hand.
double Shoelace(const Contour& c)
{
    double twice = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const cv::Point& p = c[i];
        const cv::Point& q = c[(i + 1) % c.size()];
        twice += static_cast<double>(p.x) * q.y - static_cast<double>(q.x) * p.y;
    }
    return std::abs(twice) / 2.0;
}

// Points of an ellipse with semi-axes a and b, the first one at angle_deg to the x axis, rounded to pixels.
Contour EllipsePoints(cv::Point2d centre, double a, double b, double angle_deg, int n)
{
    const double t = angle_deg * kPi / 180.0;
    Contour c;
    for (int i = 0; i < n; ++i) {
        const double u = 2.0 * kPi * i / n;
        const double ex = a * std::cos(u);
        const double ey = b * std::sin(u);
        c.emplace_back(cvRound(centre.x + ex * std::cos(t) - ey * std::sin(t)),
                       cvRound(centre.y + ex * std::sin(t) + ey * std::cos(t)));
    }
    return c;
}

cv::Mat Uniform(int rows, int cols, int grey)
{
    return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(grey));
}

// A 20 x 20 patch, 0 outside the 10 x 10 block at the origin; inside, the first `high` pixels in row order
// are 100 and the others 99.
cv::Mat Block99(int high)
{
    cv::Mat image = Uniform(20, 20, 0);
    for (int i = 0; i < 100; ++i) {
        image.at<std::uint8_t>(i / 10, i % 10) = i < high ? 100 : 99;
    }
    return image;
}

// grey(x, y) = gx * x + gy * y.
cv::Mat Ramp(int rows, int cols, int gx, int gy)
{
    cv::Mat image(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(gx * x + gy * y);
        }
    }
    return image;
}

std::shared_ptr<Particle> MakeParticle(const Contour& contour, double a0, cv::Mat image)
{
    auto patch = std::make_shared<ImagePatch>();
    patch->image = std::move(image);
    auto particle = std::make_shared<Particle>();
    particle->patch = patch;
    particle->contour = contour;
    particle->rect = cv::boundingRect(contour);
    particle->area = a0;
    particle->peri = cv::arcLength(contour, true);
    return particle;
}

#define KZ_F(name) #name, &Particle::name

const Contour kSquare{{10, 20}, {10, 24}, {14, 24}, {14, 20}};
const Contour kBar{{0, 0}, {0, 8}, {2, 8}, {2, 0}};
const Contour kDiamond{{0, 10}, {10, 0}, {20, 10}, {10, 20}};
const Contour kEll{{0, 0}, {0, 10}, {6, 10}, {6, 8}, {2, 8}, {2, 0}};
const Contour kBlock{{0, 0}, {9, 0}, {9, 9}, {0, 9}};
// Five points (one in the middle of the top side), 10 x 9 pixels.
const Contour kFive{{0, 0}, {0, 9}, {5, 9}, {10, 9}, {10, 0}};

std::vector<Case> Cases()
{
    const double e = 1e-9;
    const double f = 1e-5;  // single-precision results: the rectangle fit and slanted segment lengths
    std::vector<Case> cases;

    cases.push_back({"square_x1", kSquare, 16.0, 1.0, Uniform(40, 40, 100),
                     {{KZ_F(area), 16.0, e},
                      {KZ_F(peri), 16.0, e},
                      {KZ_F(AED), 4.51351666838205, e},
                      {KZ_F(PED), 5.092958178940651, e},
                      {KZ_F(circularity), 0.8862269254527579, e},
                      {KZ_F(MBRL), 4.0, e},
                      {KZ_F(MBRS), 4.0, e},
                      {KZ_F(MBRR), 1.0, e},
                      {KZ_F(MFDL), 4.0, e},
                      {KZ_F(MFDS), 4.0, e},
                      {KZ_F(MFDR), 1.0, e},
                      {KZ_F(extent), 1.0, e},
                      {KZ_F(box_ratio), 1.0, e},
                      {KZ_F(compactness), 1.1283791670955126, e},
                      {KZ_F(hull_area), 16.0, e},
                      {KZ_F(hull_peri), 16.0, e},
                      {KZ_F(solidity), 1.0, e},
                      {KZ_F(convexity), 1.0, e},
                      {KZ_F(concavity), 0.0, e},
                      // four points: no ellipse
                      {KZ_F(ELL), 0.0, 0.0},
                      {KZ_F(ELS), 0.0, 0.0},
                      {KZ_F(ELR), 0.0, 0.0},
                      {KZ_F(ELA), 0.0, 0.0},
                      {KZ_F(intensity), 100.0, 0.0},
                      {KZ_F(intensity_mean), 100.0, e},
                      {KZ_F(intensity_std), 0.0, e},
                      {KZ_F(intensity_min), 100.0, 0.0},
                      {KZ_F(intensity_max), 100.0, 0.0},
                      {KZ_F(sharpness), 0.0, 0.0},
                      // left as the patch task set them
                      {KZ_F(cx), 0.0, 0.0},
                      {KZ_F(cy), 0.0, 0.0}}});

    cases.push_back({"square_x2", kSquare, 16.0, 2.0, Uniform(40, 40, 100),
                     {{KZ_F(area), 64.0, e},
                      {KZ_F(peri), 32.0, e},
                      {KZ_F(AED), 9.0270333367641, e},
                      {KZ_F(PED), 10.185916357881302, e},
                      {KZ_F(circularity), 0.8862269254527579, e},
                      {KZ_F(MBRL), 8.0, e},
                      {KZ_F(MFDS), 8.0, e},
                      {KZ_F(MBRR), 1.0, e},
                      {KZ_F(MFDR), 1.0, e},
                      {KZ_F(extent), 1.0, e},
                      {KZ_F(compactness), 1.1283791670955126, e},
                      {KZ_F(hull_area), 64.0, e},
                      {KZ_F(hull_peri), 32.0, e},
                      {KZ_F(solidity), 1.0, e},
                      {KZ_F(convexity), 1.0, e},
                      {KZ_F(intensity), 100.0, 0.0}}});

    cases.push_back({"bar_2x8", kBar, 16.0, 1.0, Uniform(20, 20, 100),
                     {{KZ_F(area), 16.0, e},
                      {KZ_F(peri), 20.0, e},
                      {KZ_F(MBRL), 8.0, e},
                      {KZ_F(MBRS), 2.0, e},
                      {KZ_F(MBRR), 4.0, e},
                      {KZ_F(MFDL), 8.0, e},
                      {KZ_F(MFDS), 2.0, e},
                      {KZ_F(MFDR), 0.25, e},
                      {KZ_F(extent), 1.0, e},
                      {KZ_F(box_ratio), 1.0, e},
                      {KZ_F(compactness), std::sqrt(64.0 / kPi) / 8.0, e}}});

    // A square turned by 45 degrees: the bounding rectangle follows it.
    cases.push_back({"diamond_x0.5", kDiamond, 200.0, 0.5, Uniform(30, 30, 100),
                     {{KZ_F(area), 50.0, e},
                      {KZ_F(peri), 20.0 * kSqrt2, f},
                      {KZ_F(MBRL), 5.0 * kSqrt2, f},
                      {KZ_F(MBRS), 5.0 * kSqrt2, f},
                      {KZ_F(MBRR), 1.0, f},
                      {KZ_F(extent), 1.0, f},
                      {KZ_F(hull_area), 50.0, e},
                      {KZ_F(hull_peri), 20.0 * kSqrt2, f},
                      {KZ_F(ELL), 0.0, 0.0}}});

    // Concave: the hull (0,0) (2,0) (6,8) (6,10) (0,10) encloses 44 square pixels over the L's 28; the
    // smallest enclosing rectangle is the upright 6 x 10 box.
    const double hull_peri = 20.0 + std::sqrt(80.0);
    cases.push_back({"concave_L", kEll, 28.0, 1.0, Uniform(20, 20, 100),
                     {{KZ_F(area), 28.0, e},
                      {KZ_F(peri), 32.0, e},
                      {KZ_F(hull_area), 44.0, e},
                      {KZ_F(hull_peri), hull_peri, f},
                      {KZ_F(solidity), 28.0 / 44.0, e},
                      {KZ_F(concavity), 16.0 / 44.0, e},
                      {KZ_F(convexity), hull_peri / 32.0, f},
                      {KZ_F(MBRL), 10.0, f},
                      {KZ_F(MBRS), 6.0, f},
                      {KZ_F(extent), 28.0 / 60.0, f},
                      {KZ_F(box_ratio), 28.0 / 60.0, f}}});

    // Areas and lengths in micrometre units decide the ellipse fit: 90 square pixels at 0.1 um is 0.9.
    cases.push_back({"small_area_no_ellipse", kFive, 90.0, 0.1, Uniform(20, 20, 100),
                     {{KZ_F(area), 0.9, e},
                      {KZ_F(peri), 3.8, e},
                      {KZ_F(ELL), 0.0, 0.0},
                      {KZ_F(ELS), 0.0, 0.0},
                      {KZ_F(ELR), 0.0, 0.0},
                      {KZ_F(ELA), 0.0, 0.0}}});

    // Zero pixel size: every length, area and ratio is 0, no ellipse; grey levels are not affected.
    const Contour ellipse = EllipsePoints({60, 60}, 40.0, 20.0, 30.0, 72);
    cases.push_back({"zero_pixel_size", ellipse, Shoelace(ellipse), 0.0, Ramp(120, 120, 1, 0),
                     {{KZ_F(area), 0.0, 0.0},     {KZ_F(peri), 0.0, 0.0},        {KZ_F(AED), 0.0, 0.0},
                      {KZ_F(PED), 0.0, 0.0},      {KZ_F(circularity), 0.0, 0.0}, {KZ_F(ELL), 0.0, 0.0},
                      {KZ_F(ELS), 0.0, 0.0},      {KZ_F(ELR), 0.0, 0.0},         {KZ_F(ELA), 0.0, 0.0},
                      {KZ_F(MBRL), 0.0, 0.0},     {KZ_F(MBRS), 0.0, 0.0},        {KZ_F(MBRR), 0.0, 0.0},
                      {KZ_F(MFDR), 0.0, 0.0},     {KZ_F(compactness), 0.0, 0.0}, {KZ_F(extent), 0.0, 0.0},
                      {KZ_F(box_ratio), 0.0, 0.0}, {KZ_F(hull_area), 0.0, 0.0},  {KZ_F(hull_peri), 0.0, 0.0},
                      {KZ_F(solidity), 0.0, 0.0}, {KZ_F(convexity), 0.0, 0.0},   {KZ_F(concavity), 0.0, 0.0},
                      {KZ_F(intensity), 60.0, 0.0},
                      // a horizontal ramp of one grey level per column: gx = 4 * 2 in the interior columns,
                      // 0 in the first and last (reflect-101 border)
                      {KZ_F(sharpness), 64.0 * 118.0 / 120.0, 1e-6}}});

    // An ellipse of axes 80 and 40 pixels at 30 degrees, measured at 0.5 um: the fit and the rectangle
    // recover the axes to within the rounding of the points to pixels.
    cases.push_back({"ellipse_x0.5", ellipse, Shoelace(ellipse), 0.5, Uniform(120, 120, 100),
                     {{KZ_F(area), kPi * 40.0 * 20.0 * 0.25, 0.01 * kPi * 200.0},
                      {KZ_F(AED), 2.0 * std::sqrt(800.0) * 0.5, 0.01 * 28.3},
                      {KZ_F(ELL), 40.0, 0.5},
                      {KZ_F(ELS), 20.0, 0.5},
                      {KZ_F(ELR), 0.5, 0.02},
                      {KZ_F(MBRL), 40.0, 0.75},
                      {KZ_F(MBRS), 20.0, 0.75},
                      {KZ_F(solidity), 1.0, 0.02},
                      {KZ_F(concavity), 0.0, 0.02}}});

    // A circle of radius 30 (a 64-gon rounded to pixels: the rounding lengthens its outline by up to 2 %).
    const Contour circle = EllipsePoints({40, 40}, 30.0, 30.0, 0.0, 64);
    cases.push_back({"circle", circle, Shoelace(circle), 1.0, Uniform(80, 80, 100),
                     {{KZ_F(area), kPi * 900.0, 0.01 * kPi * 900.0},
                      {KZ_F(AED), 60.0, 0.6},
                      {KZ_F(PED), 60.0, 1.2},
                      {KZ_F(circularity), 1.0, 0.02},
                      {KZ_F(ELL), 60.0, 1.0},
                      {KZ_F(ELS), 60.0, 1.0},
                      {KZ_F(ELR), 1.0, 0.03},
                      {KZ_F(MBRR), 1.0, 0.05},
                      {KZ_F(compactness), 1.0, 0.05},
                      {KZ_F(solidity), 1.0, 0.01}}});

    // Grey levels inside the filled contour (border included), nothing from outside it.
    cases.push_back({"mean_99.5_rounds_up", kBlock, 81.0, 1.0, Block99(50),
                     {{KZ_F(intensity), 100.0, 0.0},
                      {KZ_F(intensity_mean), 99.5, e},
                      {KZ_F(intensity_std), 0.5, e},
                      {KZ_F(intensity_min), 99.0, 0.0},
                      {KZ_F(intensity_max), 100.0, 0.0}}});
    cases.push_back({"mean_99.49_rounds_down", kBlock, 81.0, 1.0, Block99(49),
                     {{KZ_F(intensity), 99.0, 0.0},
                      {KZ_F(intensity_mean), 99.49, e},
                      // population deviation of 49 % at 100 and 51 % at 99
                      {KZ_F(intensity_std), std::sqrt(0.49 * 0.51), e},
                      {KZ_F(intensity_min), 99.0, 0.0},
                      {KZ_F(intensity_max), 100.0, 0.0}}});
    cases.push_back({"contour_outside_image", {{30, 30}, {30, 35}, {35, 35}, {35, 30}}, 25.0, 1.0,
                     Uniform(20, 20, 100),
                     {{KZ_F(area), 25.0, e},
                      {KZ_F(intensity), 0.0, 0.0},
                      {KZ_F(intensity_mean), 0.0, 0.0},
                      {KZ_F(intensity_max), 0.0, 0.0}}});

    // Sobel 3x3 of grey = 10x + 10y: 80 in x inside the first and last column, 80 in y inside the first
    // and last row, 0 there (reflect-101); mean of gx^2 + gy^2 over 8 x 8 = 2 * 6400 * 6 / 8.
    cases.push_back({"sharpness_of_ramp", kBlock, 81.0, 1.0, Ramp(8, 8, 10, 10),
                     {{KZ_F(sharpness), 9600.0, 1e-6}}});
    cv::Mat bgr(20, 20, CV_8UC3, cv::Scalar(100, 100, 100));
    cases.push_back({"colour_patch_measured_grey", kBlock, 81.0, 1.0, bgr,
                     {{KZ_F(intensity), 100.0, 0.0},
                      {KZ_F(intensity_std), 0.0, e},
                      {KZ_F(sharpness), 0.0, 0.0}}});
    return cases;
}

TEST(ParticleFeatures, Table)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        auto particle = MakeParticle(c.contour, c.a0, c.image);
        ComputeParticleFeatures(particle, c.x);
        for (const Expect& x : c.expect) {
            EXPECT_NEAR(particle.get()->*x.field, x.value, x.tolerance) << x.name;
        }
        EXPECT_EQ(particle->contour, c.contour);
        EXPECT_EQ(particle->rect, cv::boundingRect(c.contour));
    }
}

// ELA is the angle of the library's first ellipse axis (width), whichever axis is the longer: it is not
// turned by 90 degrees when ELL comes from the library's height.
TEST(ParticleFeatures, EllipseAngleIsTheLibraryWidthAxis)
{
    for (double angle : {0.0, 30.0, 60.0, 120.0}) {
        SCOPED_TRACE(angle);
        const Contour contour = EllipsePoints({60, 60}, 40.0, 20.0, angle, 72);
        auto particle = MakeParticle(contour, Shoelace(contour), Uniform(120, 120, 0));
        ComputeParticleFeatures(particle, 1.0);

        const cv::RotatedRect fit = cv::fitEllipse(contour);
        EXPECT_DOUBLE_EQ(particle->ELA, fit.angle);
        // The width axis points along the major axis (at `angle`) or along the minor one (90 degrees on).
        const bool width_is_major = fit.size.width >= fit.size.height;
        const double axis = std::fmod(angle + (width_is_major ? 0.0 : 90.0), 180.0);
        const double diff = std::fmod(std::abs(particle->ELA - axis), 180.0);
        EXPECT_LT(std::min(diff, 180.0 - diff), 1.5);
        EXPECT_NEAR(particle->ELL, 80.0, 1.0);
        EXPECT_NEAR(particle->ELS, 40.0, 1.0);
    }
}

// Without a patch, a patch image or three contour points the particle stays as the patch task made it.
TEST(ParticleFeatures, GuardsLeaveTheParticleUnchanged)
{
    ComputeParticleFeatures(nullptr, 1.0);  // nothing to do, nothing to crash

    auto no_patch = MakeParticle(kSquare, 16.0, Uniform(40, 40, 100));
    no_patch->patch.reset();
    auto two_points = MakeParticle({{1, 1}, {5, 5}}, 0.0, Uniform(40, 40, 100));
    auto empty_image = MakeParticle(kSquare, 16.0, cv::Mat());
    for (const auto& particle : {no_patch, two_points, empty_image}) {
        const Particle before = *particle;
        ComputeParticleFeatures(particle, 2.0);
        EXPECT_EQ(particle->area, before.area);
        EXPECT_EQ(particle->peri, before.peri);
        EXPECT_EQ(particle->AED, 0.0);
        EXPECT_EQ(particle->hull_area, 0.0);
        EXPECT_EQ(particle->intensity, 0.0);
        EXPECT_EQ(particle->contour, before.contour);
    }
    // Three points are enough.
    auto triangle = MakeParticle({{0, 0}, {0, 4}, {4, 0}}, 8.0, Uniform(10, 10, 50));
    ComputeParticleFeatures(triangle, 1.0);
    EXPECT_DOUBLE_EQ(triangle->hull_area, 8.0);
    EXPECT_EQ(triangle->intensity, 50.0);
}

// Sharpness belongs to the patch: every particle of a patch gets the patch's value, computed here or
// handed in once for all of them.
TEST(ParticleFeatures, SharpnessIsThePatchValue)
{
    auto first = MakeParticle(kSquare, 16.0, Ramp(40, 40, 3, 1));
    auto second = MakeParticle(kBar, 16.0, cv::Mat());
    second->patch = first->patch;
    ComputeParticleFeatures(first, 1.0);
    ComputeParticleFeatures(second, 1.0);
    // interior: gx = 4 * 2 * 3 = 24, gy = 4 * 2 * 1 = 8; border columns or rows have 0 in that direction
    const double expected = (576.0 * 38.0 / 40.0) + (64.0 * 38.0 / 40.0);
    EXPECT_NEAR(first->sharpness, expected, 1e-6);
    EXPECT_EQ(second->sharpness, first->sharpness);
    EXPECT_EQ(ComputePatchSharpness(first->patch->image), first->sharpness);

    auto handed = MakeParticle(kSquare, 16.0, Ramp(40, 40, 3, 1));
    ComputeParticleFeatures(handed, 1.0, 123.0);
    EXPECT_EQ(handed->sharpness, 123.0);
    EXPECT_EQ(handed->area, first->area);
    EXPECT_EQ(handed->intensity_mean, first->intensity_mean);
}

// The patch sharpness is the mean of the squared 3x3 Sobel gradients, exactly as squaring floating-point
// gradients gives it, for grey and colour patches of every shape the cutting makes (one pixel wide too).
TEST(ParticleFeatures, SharpnessEqualsTheFloatingPointDefinition)
{
    const auto reference = [](const cv::Mat& image) {
        cv::Mat grey = image;
        if (image.channels() == 3) {
            cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        }
        cv::Mat gx, gy;
        cv::Sobel(grey, gx, CV_32F, 1, 0, 3);
        cv::Sobel(grey, gy, CV_32F, 0, 1, 3);
        return cv::mean(gx.mul(gx) + gy.mul(gy))[0];
    };
    cv::RNG rng(29);
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 37), cv::Size(53, 1), cv::Size(2, 2), cv::Size(2, 9),
                                cv::Size(3, 3), cv::Size(8, 8), cv::Size(97, 41), cv::Size(400, 300)}) {
        for (const int type : {CV_8UC1, CV_8UC3}) {
            cv::Mat noise(size, type);
            rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
            cv::Mat extremes(size, type);
            rng.fill(extremes, cv::RNG::UNIFORM, 0, 2);
            extremes *= 255;
            // A view into a larger image: rows apart in memory, and pixels around it that are not its own
            // (its value is that of its own pixels, as of a copy).
            cv::Mat parent(size.height + 4, size.width + 6, type);
            rng.fill(parent, cv::RNG::UNIFORM, 0, 256);
            const cv::Mat view = parent(cv::Rect(cv::Point(3, 2), size));
            for (const cv::Mat& image : {noise, extremes, view}) {
                SCOPED_TRACE(testing::Message() << size << " type " << type);
                EXPECT_EQ(ComputePatchSharpness(image), reference(image.clone()));
            }
        }
    }
}

// Threads computing at once, on patches of different sizes, each with its own scratch images, get what
// one thread alone gets.
TEST(ParticleFeatures, ThreadsShareNoScratch)
{
    const Contour ellipse = EllipsePoints({30, 30}, 20.0, 10.0, 45.0, 48);
    std::vector<std::shared_ptr<Particle>> reference;
    for (int size : {64, 80, 96, 112}) {
        reference.push_back(MakeParticle(ellipse, Shoelace(ellipse), Ramp(size, size, 1, 1)));
        ComputeParticleFeatures(reference.back(), 0.7);
    }
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::size_t k = static_cast<std::size_t>(t + round) % reference.size();
                auto particle = MakeParticle(ellipse, Shoelace(ellipse), reference[k]->patch->image);
                ComputeParticleFeatures(particle, 0.7);
                if (particle->sharpness != reference[k]->sharpness ||
                    particle->intensity_mean != reference[k]->intensity_mean ||
                    particle->intensity_std != reference[k]->intensity_std ||
                    particle->ELA != reference[k]->ELA || particle->hull_area != reference[k]->hull_area) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0) << "thread " << t;
    }
}

} // namespace
} // namespace kz
