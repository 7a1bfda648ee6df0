#pragma once

// The synthetic scene of the simulated camera: what the sensor sees of the flow channel, as a pure
// function of the scene's configuration (with its seed), the frame index and the render settings.
//
// The channel runs vertically and fills the sensor's width; its walls lie just outside the left and right
// borders. Liquid flows upwards. Rows holding liquid show a smooth illumination profile; rows holding air
// darken steeply towards both walls, and a dark curved meniscus marks each end of the liquid. Particles
// are carried upwards with the liquid, clear of the walls (a few stick and stay put); they are ellipses
// and irregular blobs of log-normal sizes, darker than the background, a few of them bright.

#include <array>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <optional>
#include <vector>

namespace kz::camsim {

// The colour filter of the sensor; a Bayer name gives the top-left 2x2 cell of the whole sensor.
enum class SensorLayout : std::uint8_t { mono, bayer_rg, bayer_gb, bayer_bg, bayer_gr };

enum class FillPhase : std::uint8_t { empty, entering, filled, exiting };

enum class ParticleShape : std::uint8_t { ellipse, blob };

struct SceneConfig {
    std::uint64_t seed = 1;

    // Illumination and noise, in grey levels at brightness 1.
    double background = 180.0;      // at the channel's centre
    double edge_falloff = 30.0;     // the light falls off by this much towards the walls (quadratically)
    double noise_sigma = 2.0;       // sensor noise
    double air_ramp_depth = 45.0;   // rows holding air darken by this much at the walls...
    double air_ramp_width = 0.03;   // ...falling linearly over this fraction of the width at each side
    double meniscus_depth = 60.0;   // darkness of the meniscus line
    double meniscus_width_px = 4.0;
    double meniscus_rise = 0.03;    // the meniscus stands higher at the walls, by this fraction of the height
    std::array<double, 3> tint{1.0, 1.0, 1.0};  // colour of the light (red, green, blue), colour sensors

    // Filling by frame index: lengths in frames of the phases empty, entering, filled, exiting, repeated.
    // All zero: always filled.
    std::array<std::uint32_t, 4> phase_frames{40, 60, 600, 60};

    // Particles.
    double particles = 20.0;           // mean number in view in a filled channel
    double diameter_median_px = 10.0;  // log-normal diameters...
    double diameter_sigma = 0.6;       // ...with this sigma of the logarithm...
    double diameter_min_px = 3.0;      // ...kept within these bounds
    double diameter_max_px = 60.0;
    double speed_min_px = 5.0;         // upwards, pixels per frame, uniform between the bounds
    double speed_max_px = 40.0;
    double stuck_fraction = 0.05;      // stuck particles stay in place for 100 to 600 frames
    double bright_fraction = 0.03;
    double blob_fraction = 0.3;        // irregular blobs; the others are ellipses
    double contrast_min = 0.4;         // a dark particle is this much darker than the background...
    double contrast_max = 0.7;
    double blur_sigma_px = 0.0;        // Gaussian blur of the particles (defocus)
    double wall_clearance = 0.1;       // particle centres keep this fraction of the width clear of each wall
};

// Throws a kz invalid_argument error naming the first value out of its range.
void Validate(const SceneConfig& config);

// The span of the channel holding liquid: from low to high, as fractions of the sensor height measured
// from its bottom edge (0 bottom, 1 top). Values beyond 0 and 1 mean the liquid goes on out of view;
// low >= high means no liquid.
struct LiquidSpan {
    double low = -1.0;
    double high = 2.0;
};

// Empty: no liquid in view or only a slug between both ends; entering: liquid from the bottom up to a
// meniscus in view; filled; exiting: liquid from a meniscus in view up to the top.
FillPhase PhaseOf(const LiquidSpan& span) noexcept;

struct RenderSettings {
    cv::Rect region;                  // of the sensor; empty: the whole sensor
    SensorLayout layout = SensorLayout::mono;
    double brightness = 1.0;          // exposure relative to the reference, times the overall gain
    std::array<double, 3> channel_gain{1.0, 1.0, 1.0};  // red, green, blue; colour sensors
    std::optional<LiquidSpan> liquid; // overrides the filling by frame index
    double defocus_px = 0.0;          // blur added to the scene's (root of the sum of squares)
};

struct ParticleTruth {
    std::uint64_t id = 0;       // the same in every frame that shows the particle
    cv::Point2d centre;         // centroid of the drawn outline, image pixels (0,0 is the top-left pixel's centre)
    cv::Rect2d bounds;          // of the drawn outline, image pixels, before blur
    double area_px = 0.0;       // of the drawn outline
    double diameter_px = 0.0;   // of the circle of that area
    ParticleShape shape = ParticleShape::ellipse;
    double contrast = 0.0;      // fraction of the background taken away (dark) or of the headroom added (bright)
    double speed_px = 0.0;      // upwards per frame; 0 for stuck particles
    bool stuck = false;
    bool bright = false;
};

struct SceneTruth {
    std::uint64_t frame_index = 0;
    LiquidSpan liquid;
    FillPhase phase = FillPhase::filled;
    double blur_sigma_px = 0.0;
    std::vector<ParticleTruth> particles;  // those drawn in the image
};

class SceneGenerator {
public:
    // Throws a kz invalid_argument error for a bad configuration or sensor size.
    SceneGenerator(const SceneConfig& config, int sensor_width, int sensor_height);

    // Renders frame frame_index into image: 8-bit, one channel, the region's size (image is reallocated
    // only when it has another size or type, so a header over foreign memory of the right size is written
    // in place). Thread-safe. Throws invalid_argument when the region leaves the sensor.
    void Render(std::uint64_t frame_index, const RenderSettings& settings, cv::Mat& image,
                SceneTruth* truth = nullptr) const;

    // The filling by frame index.
    LiquidSpan LiquidAt(std::uint64_t frame_index) const noexcept;

    const SceneConfig& config() const noexcept { return config_; }
    cv::Size sensor_size() const noexcept { return {width_, height_}; }

private:
    struct Particle;
    void CollectParticles(std::uint64_t frame_index, std::vector<Particle>& out) const;

    SceneConfig config_;
    int width_;
    int height_;
    std::vector<std::uint8_t> liquid_row_;  // one sensor row of liquid, brightness 1, no noise
    std::vector<std::uint8_t> air_row_;     // one sensor row of air
    std::vector<double> rise_;              // meniscus rise per column, in rows
    std::vector<std::int8_t> noise_;        // sensor-sized noise field plus slack for per-frame offsets
    double flow_rate_ = 0.0;                // mean flowing particles born per frame
    double stuck_rate_ = 0.0;               // mean stuck particles born per frame
    std::int64_t flow_lookback_ = 0;        // frames a flowing particle can stay in view
};

} // namespace kz::camsim
