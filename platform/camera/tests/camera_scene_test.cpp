// The synthetic scene: determinism, particles against their ground truth, the fill phases as the
// frame builder's fill check sees them, the colour filter mosaic and blur.

#include "kz/camera_scene.h"
#include "kz/error.h"

#include <armadillo>
#include <functional>
#include <numbers>
#include <gtest/gtest.h>
#include <map>
#include <opencv2/imgproc.hpp>

namespace kz::testing {
namespace {

using namespace camsim;

// The fill check's band score: residuals of the edge columns from a degree-4 fit of the whole band,
// then the x^2 coefficient of a parabola through them.
double BandScore(const cv::Mat& band, int edges)
{
    const int w = band.cols;
    const int rows = band.rows;
    // Columns are mapped to -1..1, which keeps the fourth powers of the fit small and the score
    // independent of the band's width in pixels.
    const arma::vec u = arma::linspace(-1.0, 1.0, static_cast<arma::uword>(w));
    arma::vec x(static_cast<arma::uword>(w * rows));
    arma::vec y(x.n_elem);
    arma::uword i = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < w; ++c) {
            // Edge samples go in first, so that head(m) below selects exactly them. The other
            // columns follow in a second pass.
            if (c < edges || c >= w - edges) {
                x(i) = u(static_cast<arma::uword>(c));
                y(i++) = band.at<std::uint8_t>(r, c);
            }
        }
    }
    // Number of edge samples. With a band 484 wide, 10 rows and 30 edge columns on each side it is
    // 2 * 30 * 10 = 600.
    const arma::uword m = i;
    for (int r = 0; r < rows; ++r) {
        for (int c = edges; c < w - edges; ++c) {
            x(i) = u(static_cast<arma::uword>(c));
            y(i++) = band.at<std::uint8_t>(r, c);
        }
    }
    // Fitted through all samples, edges and middle alike; only the residuals are then limited to
    // the edges.
    const arma::vec p4 = arma::polyfit(x, y, 4);
    const arma::vec fit = arma::polyval(p4, x.head(m));
    // polyfit returns the highest power first, so element 0 is the x^2 coefficient. Its sign is
    // dropped, as only the strength of the bend counts.
    const arma::vec p2 = arma::polyfit(x.head(m), y.head(m) - fit, 2);
    return std::abs(p2(0));
}

// Scores of the first and last rows of an image. A high score stands for air in the band, a low
// one for liquid.
struct BandScores {
    double top;
    double bottom;
};

BandScores Scores(const cv::Mat& image)
{
    // Each pyrDown smooths and halves the image: 1936x1216 becomes 968x608, then 484x304. Ten rows
    // of the quarter image therefore cover 40 rows of the full one.
    cv::Mat half;
    cv::Mat quarter;
    cv::pyrDown(image, half);
    cv::pyrDown(half, quarter);
    constexpr int kLines = 10;
    constexpr int kEdges = 30;
    return {BandScore(quarter.rowRange(0, kLines), kEdges),
            BandScore(quarter.rowRange(quarter.rows - kLines, quarter.rows), kEdges)};
}

TEST(CameraScene, SameSeedSameImagesOtherSeedOtherImages)
{
    SceneConfig config;
    config.particles = 30;
    const SceneGenerator a(config, 320, 240);
    const SceneGenerator b(config, 320, 240);
    // Changed only after a and b are built, so these two share a seed and c alone differs.
    config.seed = 2;
    const SceneGenerator c(config, 320, 240);
    const RenderSettings settings;
    // The frames are far apart and not rendered as a run, so an image has to depend on its index
    // and not on the frames rendered before it.
    for (const std::uint64_t k : {1u, 77u, 500u}) {
        cv::Mat ia;
        cv::Mat ib;
        cv::Mat ic;
        cv::Mat next;
        SceneTruth ta;
        SceneTruth tb;
        a.Render(k, settings, ia, &ta);
        b.Render(k, settings, ib, &tb);
        c.Render(k, settings, ic);
        a.Render(k + 1, settings, next);
        EXPECT_EQ(cv::norm(ia, ib, cv::NORM_INF), 0.0) << k;
        EXPECT_GT(cv::norm(ia, ic, cv::NORM_L1), 0.0) << k;
        EXPECT_GT(cv::norm(ia, next, cv::NORM_L1), 0.0) << k;
        // Must stop the test on a mismatch, because the loop below indexes both lists with one
        // counter.
        ASSERT_EQ(ta.particles.size(), tb.particles.size());
        for (std::size_t i = 0; i < ta.particles.size(); ++i) {
            EXPECT_EQ(ta.particles[i].id, tb.particles[i].id);
            EXPECT_EQ(ta.particles[i].centre, tb.particles[i].centre);
        }
    }
}

TEST(CameraScene, ParticlesFoundInTheImageMatchTheGroundTruth)
{
    SceneConfig config;
    // With all phase lengths zero no fill cycle runs. The fixed grey thresholds below need a
    // background without air.
    config.phase_frames = {0, 0, 0, 0};
    config.particles = 12;
    config.diameter_median_px = 14;
    config.diameter_min_px = 6;
    config.diameter_max_px = 30;
    config.stuck_fraction = 0.2;
    config.bright_fraction = 0.15;
    const SceneGenerator scene(config, 640, 480);
    // Leaves a margin of two pixels on each side of the 640x480 image.
    const cv::Rect inner(2, 2, 636, 476);

    int matched = 0;
    int bright_matched = 0;
    for (std::uint64_t k = 1; k <= 40; ++k) {
        cv::Mat image;
        SceneTruth truth;
        scene.Render(k, {}, image, &truth);
        // Dark and bright particles are searched separately, each with its own threshold; grey
        // values from 130 to 200 belong to neither mask.
        for (const bool bright : {false, true}) {
            cv::Mat mask = bright ? image > 200 : image < 130;
            cv::Mat labels;
            cv::Mat stats;
            cv::Mat centroids;
            const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids);
            // Points into truth.particles, which must not change while these pointers are in use.
            std::vector<const ParticleTruth*> kind;
            for (const ParticleTruth& p : truth.particles) {
                if (p.bright == bright) {
                    kind.push_back(&p);
                }
            }
            // Every blob found belongs to a particle of the truth.
            for (int l = 1; l < n; ++l) {
                const cv::Rect box(stats.at<int>(l, cv::CC_STAT_LEFT), stats.at<int>(l, cv::CC_STAT_TOP),
                                   stats.at<int>(l, cv::CC_STAT_WIDTH), stats.at<int>(l, cv::CC_STAT_HEIGHT));
                // Overlap is enough here, because particles that touch merge into one blob that no
                // single particle's bounds need contain.
                const bool owned = std::any_of(kind.begin(), kind.end(), [&](const ParticleTruth* p) {
                    return (cv::Rect2d(box) & p->bounds).area() > 0;
                });
                EXPECT_TRUE(owned) << "frame " << k << ": a blob at " << box << " that is no particle";
            }
            // Every particle wholly in view and clear of the others is one blob at its centroid, of its size.
            for (const ParticleTruth* p : kind) {
                // Two pixels more on every side, so that a neighbour just outside the bounds also
                // rules the particle out.
                const cv::Rect2d grown(p->bounds.x - 2, p->bounds.y - 2, p->bounds.width + 4, p->bounds.height + 4);
                // Tested against all particles and not just this kind, since a bright one beside a
                // dark one can alter its blob too. Comparing addresses leaves out the particle
                // itself.
                const bool isolated = std::none_of(truth.particles.begin(), truth.particles.end(), [&](const ParticleTruth& q) {
                    return &q != p && (grown & q.bounds).area() > 0;
                });
                // The intersection equals the grown box only if that box lies wholly inside. This
                // also keeps the label lookup below within the image.
                if (!isolated || (grown & cv::Rect2d(inner)) != grown) {
                    continue;
                }
                const int label = labels.at<int>(cvRound(p->centre.y), cvRound(p->centre.x));
                ASSERT_GT(label, 0) << "frame " << k << ": no blob at " << p->centre;
                const cv::Point2d found(centroids.at<double>(label, 0), centroids.at<double>(label, 1));
                EXPECT_LT(cv::norm(found - p->centre), 0.5) << "frame " << k << " particle " << p->id;
                const double perimeter = std::numbers::pi * p->diameter_px;
                // Allows half a pixel along the outline plus two pixels. A diameter of 14 has a
                // perimeter of about 44, so its area of about 154 may be off by 24.
                EXPECT_NEAR(stats.at<int>(label, cv::CC_STAT_AREA), p->area_px, 0.5 * perimeter + 2) << p->id;
                ++(bright ? bright_matched : matched);
            }
        }
    }
    // Without these minimum counts the test would pass even if the filters above had skipped every
    // particle.
    EXPECT_GT(matched, 100);
    EXPECT_GT(bright_matched, 5);
}

TEST(CameraScene, ParticlesFlowUpwardsAndStuckOnesStay)
{
    SceneConfig config;
    config.phase_frames = {0, 0, 0, 0};
    config.particles = 20;
    config.stuck_fraction = 0.3;
    const SceneGenerator scene(config, 400, 600);
    cv::Mat image;
    SceneTruth before;
    SceneTruth after;
    int flowing = 0;
    int stuck = 0;
    for (std::uint64_t k = 10; k < 30; ++k) {
        scene.Render(k, {}, image, &before);
        scene.Render(k + 1, {}, image, &after);
        for (const ParticleTruth& p : before.particles) {
            for (const ParticleTruth& q : after.particles) {
                // Matches a particle with itself in the next frame by its id. Those reaching over
                // the top or bottom edge in either frame are left out.
                if (p.id != q.id || p.bounds.y < 0 || q.bounds.y < 0 || p.bounds.br().y > 599 || q.bounds.br().y > 599) {
                    continue;
                }
                EXPECT_EQ(p.stuck, q.stuck);
                EXPECT_NEAR(q.centre.x, p.centre.x, 1e-3);
                // Rows count downwards, so moving up lowers y: from 300 at speed 4 to 296. Stuck
                // particles go through the same formula, so their reported speed has to agree with
                // their staying in place.
                EXPECT_NEAR(q.centre.y, p.centre.y - p.speed_px, 1e-3);
                ++(p.stuck ? stuck : flowing);
            }
        }
    }
    EXPECT_GT(flowing, 50);
    EXPECT_GT(stuck, 10);
}

TEST(CameraScene, ParticleCountAndSizesFollowTheConfiguration)
{
    SceneConfig config;
    config.phase_frames = {0, 0, 0, 0};
    config.particles = 25;
    config.diameter_median_px = 12;
    const SceneGenerator scene(config, 320, 1216);  // the density per frame does not depend on the width
    std::vector<double> diameters;
    double in_view = 0;
    constexpr int kFrames = 300;
    for (std::uint64_t k = 0; k < kFrames; ++k) {
        cv::Mat image;
        SceneTruth truth;
        // Frames are taken seven apart, so a particle passing through is counted in fewer of them
        // than in consecutive frames and the sample is more varied.
        scene.Render(1000 + k * 7, {}, image, &truth);
        for (const ParticleTruth& p : truth.particles) {
            if (p.centre.inside(cv::Rect2d(0, 0, 320, 1216))) {
                // Each sighting adds 1/300, so the sum is the mean number per frame; 7500
                // sightings would give the configured 25.
                in_view += 1.0 / kFrames;
                diameters.push_back(p.diameter_px);
            }
            // 319 is the last column. A centre may lie up to half its diameter beyond the
            // clearance; this is checked for particles out of view as well.
            EXPECT_GE(p.centre.x, config.wall_clearance * 319 - 0.5 * p.diameter_px);
            EXPECT_LE(p.centre.x, (1 - config.wall_clearance) * 319 + 0.5 * p.diameter_px);
        }
    }
    EXPECT_NEAR(in_view, 25.0, 25.0 * 0.25);
    std::sort(diameters.begin(), diameters.end());
    // After the sort the middle element is the median, which may lie between 9.6 and 14.4.
    EXPECT_NEAR(diameters[diameters.size() / 2], 12.0, 12.0 * 0.2);
    EXPECT_GE(diameters.front(), config.diameter_min_px * 0.85);
    EXPECT_LE(diameters.back(), config.diameter_max_px * 1.15);
}

TEST(CameraScene, FillCheckSeesEveryPhase)
{
    SceneConfig config;
    // The lengths add up to 56, so the loop below covers one whole cycle. Changing them means
    // changing the loop's end too.
    config.phase_frames = {4, 24, 4, 24};
    const int width = 1936;
    const int height = 1216;
    const SceneGenerator scene(config, width, height);
    constexpr double kThreshold = 20.0;
    // Full-size rows each band of the quarter image draws on (the pyramid reaches a few rows further).
    const double top_band_end = 4 * 10 + 8;
    // Row 1168 of 1216: the 40 rows of the band and 8 more for the smoothing of the pyramid, as at
    // the top.
    const double bottom_band_start = height - 4 * 10 - 8;
    // Distance from a meniscus line at which its effect on the image is taken to have died away.
    const double reach = 4 * config.meniscus_width_px;
    const double rise = config.meniscus_rise * height;

    std::map<FillPhase, int> seen;
    // Starts far above any real score so that the first dry band replaces it; the smallest air
    // score and the largest liquid score are the ones nearest the threshold.
    double worst_air = 1e9;
    double worst_liquid = 0;
    for (std::uint64_t k = 0; k < 56; ++k) {
        cv::Mat image;
        SceneTruth truth;
        scene.Render(k, {}, image, &truth);
        // Where the ends of the liquid lie, in rows, with their meniscus lines.
        const double top_end = height * (1.0 - truth.liquid.high);
        // The liquid's ends are fractions of the height counted from the bottom, while rows count
        // from the top: low 0.25 gives row 912 and high 0.75 row 304.
        const double bottom_end = height * (1.0 - truth.liquid.low);
        const auto band_state = [&](double first, double last) -> int {  // 1 wet, 0 dry, -1 mixed
            // Equal or crossed ends mean no liquid at all. This comes first because the limits
            // below would make no sense for it.
            const bool empty = truth.liquid.low >= truth.liquid.high;
            if (empty) {
                return 0;
            }
            const double wet_from = top_end + reach;                // below the top meniscus at the centre
            const double wet_to = bottom_end - reach;               // above the bottom meniscus at the centre
            const double dry_above = top_end - rise - reach;        // above the top meniscus at the walls
            const double dry_below = bottom_end + rise + reach;     // below the bottom meniscus at the walls
            if (first >= wet_from && last <= wet_to) {
                return 1;
            }
            if (last <= dry_above || first >= dry_below) {
                return 0;
            }
            // The band touches a meniscus, so neither answer can be demanded of it.
            return -1;
        };
        const int top = band_state(0, top_band_end);
        const int bottom = band_state(bottom_band_start, height);
        // One mixed band is enough to drop the frame, since the phase is judged from both bands
        // together.
        if (top < 0 || bottom < 0) {
            continue;
        }
        const BandScores s = Scores(image);
        for (const auto& [state, score] : {std::pair{top, s.top}, std::pair{bottom, s.bottom}}) {
            if (state == 0) {
                worst_air = std::min(worst_air, score);
            } else {
                worst_liquid = std::max(worst_liquid, score);
            }
        }
        // A score above the threshold means air. Air at the top only is entering, air at the
        // bottom only is exiting.
        const FillPhase flag = s.top > kThreshold ? (s.bottom > kThreshold ? FillPhase::empty : FillPhase::entering)
                                                  : (s.bottom > kThreshold ? FillPhase::exiting : FillPhase::filled);
        // Here 1 means wet, the opposite sense to the scores above; -1 would count as wet too, but
        // has been skipped already.
        const FillPhase expected = top ? (bottom ? FillPhase::filled : FillPhase::exiting)
                                       : (bottom ? FillPhase::entering : FillPhase::empty);
        EXPECT_EQ(flag, expected) << "frame " << k << ": scores " << s.top << " / " << s.bottom;
        EXPECT_EQ(truth.phase, expected) << "frame " << k;
        ++seen[expected];
    }
    EXPECT_EQ(seen.size(), 4u);
    for (const auto& [phase, n] : seen) {
        EXPECT_GE(n, 3) << static_cast<int>(phase);
    }
    // Margins around the threshold.
    EXPECT_GT(worst_air, 1.5 * kThreshold);
    // Air must score above 30 and liquid below 15, which leaves room on both sides of the
    // threshold of 20.
    EXPECT_LT(worst_liquid, 0.75 * kThreshold);
}

TEST(CameraScene, MosaicFollowsTheLayoutAndTheRegionOffset)
{
    SceneConfig config;
    config.phase_frames = {0, 0, 0, 0};
    // No particles, noise or falloff: the image is flat, so each pixel shows just the background
    // times the gain of its colour.
    config.particles = 0;
    config.noise_sigma = 0;
    config.edge_falloff = 0;
    config.background = 100;
    const SceneGenerator scene(config, 64, 48);
    // Top-left 2x2 cell of the whole sensor, row by row.
    const std::pair<SensorLayout, std::string_view> layouts[] = {
        {SensorLayout::bayer_rg, "RGGB"},
        {SensorLayout::bayer_gb, "GBRG"},
        {SensorLayout::bayer_bg, "BGGR"},
        {SensorLayout::bayer_gr, "GRBG"},
        {SensorLayout::mono, "MMMM"},
    };
    // Background 100 times the gains 1.0, 1.5 and 2.0 set below; the mono layout shows the plain
    // background.
    const std::map<char, int> value = {{'R', 100}, {'G', 150}, {'B', 200}, {'M', 100}};
    for (const auto& [layout, cell] : layouts) {
        // The four combinations of even and odd offsets are all the ways a region can start within
        // a 2x2 cell.
        for (const cv::Point offset : {cv::Point(0, 0), cv::Point(1, 0), cv::Point(0, 1), cv::Point(1, 1)}) {
            RenderSettings settings;
            settings.layout = layout;
            settings.region = {offset.x, offset.y, 20, 16};
            settings.channel_gain = {1.0, 1.5, 2.0};
            cv::Mat image;
            scene.Render(3, settings, image);
            for (int r = 0; r < image.rows; ++r) {
                for (int c = 0; c < image.cols; ++c) {
                    // The mosaic is fixed to the sensor, so the offset is added before taking the
                    // parity. At offset (1, 0) the region's first pixel has index 1, which is G in
                    // RGGB, so 150.
                    const char colour = cell[static_cast<std::size_t>(((r + offset.y) & 1) * 2 + ((c + offset.x) & 1))];
                    ASSERT_EQ(image.at<std::uint8_t>(r, c), value.at(colour))
                        << cell << " offset " << offset << " at " << r << "," << c;
                }
            }
        }
    }
}

// Mean squared gradient: the steeper the edges, the higher the result. The derivatives are kept as
// floats because 8 bits would cut off the negative ones.
double Sharpness(const cv::Mat& image)
{
    cv::Mat gx;
    cv::Mat gy;
    cv::Sobel(image, gx, CV_32F, 1, 0);
    cv::Sobel(image, gy, CV_32F, 0, 1);
    return cv::mean(gx.mul(gx) + gy.mul(gy))[0];
}

TEST(CameraScene, BlurAndDefocusSoftenTheParticles)
{
    SceneConfig config;
    config.phase_frames = {0, 0, 0, 0};
    config.particles = 40;
    // Noise has steep gradients of its own and would blur the comparison of the particles' edges.
    config.noise_sigma = 0;
    const SceneGenerator sharp(config, 480, 360);
    // Changed after sharp was built, which has to keep the settings it was given. Seed and
    // particles stay the same, so frame 50 shows the same scene in all three images.
    config.blur_sigma_px = 3.0;
    const SceneGenerator blurred(config, 480, 360);

    cv::Mat a;
    cv::Mat b;
    cv::Mat c;
    SceneTruth truth;
    sharp.Render(50, {}, a);
    blurred.Render(50, {}, b, &truth);
    EXPECT_EQ(truth.blur_sigma_px, 3.0);
    RenderSettings defocused;
    defocused.defocus_px = 4.0;
    blurred.Render(50, defocused, c, &truth);
    // The two blurs add as squares: sqrt(3 * 3 + 4 * 4) = 5.
    EXPECT_DOUBLE_EQ(truth.blur_sigma_px, 5.0);
    EXPECT_GT(Sharpness(a), 1.5 * Sharpness(b));
    EXPECT_GT(Sharpness(b), 1.2 * Sharpness(c));
    // Blur keeps the light taken away by the particles.
    EXPECT_NEAR(cv::mean(a)[0], cv::mean(b)[0], 0.05);
}

TEST(CameraScene, RefusesBadConfigurationsAndRegions)
{
    // Each entry spoils one field of an otherwise default configuration, so a refusal can only
    // come from that field.
    const std::vector<std::function<void(SceneConfig&)>> bad = {
        [](SceneConfig& c) { c.speed_min_px = 0; },
        [](SceneConfig& c) { c.speed_min_px = 50; },  // above the maximum
        [](SceneConfig& c) { c.diameter_min_px = 0; },
        [](SceneConfig& c) { c.contrast_max = 1.5; },
        [](SceneConfig& c) { c.stuck_fraction = -0.1; },
        [](SceneConfig& c) { c.air_ramp_width = 0; },
        [](SceneConfig& c) { c.background = 300; },
        [](SceneConfig& c) { c.noise_sigma = std::nan(""); },
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SceneConfig config;
        bad[i](config);
        try {
            SceneGenerator scene(config, 64, 64);
            // Reached only when the constructor did not throw; the index tells which entry got
            // through.
            ADD_FAILURE() << "case " << i << " accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), make_error_code(Errc::invalid_argument)) << i;
        }
    }
    // The configuration is fine here; the width of 8 is what has to be refused.
    EXPECT_THROW(SceneGenerator(SceneConfig{}, 8, 64), std::system_error);
    const SceneGenerator scene(SceneConfig{}, 64, 64);
    cv::Mat image;
    RenderSettings outside;
    // Columns 8 to 67 run past the 64 of the sensor, while rows 8 to 17 fit.
    outside.region = {8, 8, 60, 10};
    EXPECT_THROW(scene.Render(1, outside, image), std::system_error);
}

} // namespace
} // namespace kz::testing
