/*
 * Renders synthetic 8-bit camera frames of particles in a partly filled flow channel, with an
 * optional record of what was drawn. The constructor precomputes the light profile of a sensor
 * row, a noise table and the particle birth rates; rendering a frame changes none of them. A
 * frame's content follows from seed, frame index and settings alone, because the particles are
 * found again by replaying the random births of earlier frames. Render paints liquid, air and
 * meniscus, blends in the particles, then applies brightness, colour filter and noise, in that
 * order.
 */
#include "kz/camera_scene.h"

#include "kz/error.h"
#include "sim_random.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numbers>
#include <opencv2/imgproc.hpp>

namespace kz::camsim {
namespace {

// Extra noise entries beyond one full sensor. Render starts reading at an offset of 0 to 65535, so
// even the last pixel stays inside the table.
constexpr std::size_t kNoiseSlack = 1 << 16;
constexpr double kStuckLifeMin = 100.0;
constexpr double kStuckLifeMax = 600.0;
// Stream numbers keep the draws for flowing particles, stuck particles and noise apart although
// they share seed and frame index. Changing one changes the generated scenes.
constexpr std::uint64_t kStreamFlow = 1;
constexpr std::uint64_t kStreamStuck = 2;
constexpr std::uint64_t kStreamNoise = 3;

void Require(bool ok, std::string_view what)
{
    if (!ok) {
        ThrowError(make_error_code(Errc::invalid_argument), fmt::format("SceneConfig: {}", what));
    }
}

std::uint8_t ToByte(double v)
{
    // Rounds to nearest before clamping, so 254.5 gives 255 and negative values give 0.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Colour (0 red, 1 green, 2 blue) of the sensor pixel at (row, col) under the filter.
int FilterColour(SensorLayout layout, int row, int col)
{
    // Top-left 2x2 cell of each layout, row by row.
    static constexpr int kCells[5][4] = {
        {1, 1, 1, 1}, {0, 1, 1, 2}, {1, 2, 0, 1}, {2, 1, 1, 0}, {1, 0, 2, 1},
    };
    // The layout's enum value picks the table row, so the rows must keep the order of
    // SensorLayout. Only the parity of row and col matters: odd row and odd column read entry 3.
    return kCells[static_cast<int>(layout)][(row & 1) * 2 + (col & 1)];
}

// Area of the polygon inside each pixel (pixel (r, c) spans c +- 0.5, r +- 0.5): exact across each of
// kSubRows lines per pixel row, so the coverage adds up to the polygon's area and keeps its centroid.
void Coverage(const std::vector<cv::Point2d>& polygon, cv::Size size, cv::Mat1f& coverage)
{
    constexpr int kSubRows = 8;
    constexpr double kWeight = 1.0 / kSubRows;
    coverage.create(size);
    coverage.setTo(0.0f);
    std::vector<double> crossings;
    for (int r = 0; r < size.height; ++r) {
        float* row = coverage.ptr<float>(r);
        for (int j = 0; j < kSubRows; ++j) {
            // Samples the middle of each sub-row: for pixel row 0 the lines run from -0.4375 to
            // 0.4375.
            const double y = r - 0.5 + (j + 0.5) * kWeight;
            crossings.clear();
            for (std::size_t i = 0, k = polygon.size() - 1; i < polygon.size(); k = i++) {
                const cv::Point2d& p = polygon[i];
                const cv::Point2d& q = polygon[k];
                // One end counts as on or above the line and the other strictly past it, so a
                // vertex lying on the line is not counted twice and the crossings come in pairs.
                // Horizontal edges fail the test, which also keeps the division below from
                // dividing by zero. The added 0.5 makes pixel c span c to c + 1.
                if ((p.y <= y) != (q.y <= y)) {
                    crossings.push_back(p.x + (y - p.y) * (q.x - p.x) / (q.y - p.y) + 0.5);
                }
            }
            std::sort(crossings.begin(), crossings.end());
            // Sorted crossings alternate between entering and leaving the polygon, so each pair
            // bounds an inside span. A span from 2.25 to 4.5 adds 0.75, 1 and 0.5 of the line
            // weight to pixels 2, 3 and 4.
            for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
                const double a = std::clamp(crossings[i], 0.0, static_cast<double>(size.width));
                const double b = std::clamp(crossings[i + 1], 0.0, static_cast<double>(size.width));
                const int ca = static_cast<int>(a);
                const int cb = static_cast<int>(b);
                if (ca == cb) {
                    // A span clamped to the right border has ca equal to the width, one past the
                    // row's end.
                    if (ca < size.width) {
                        row[ca] += static_cast<float>((b - a) * kWeight);
                    }
                    continue;
                }
                row[ca] += static_cast<float>((ca + 1 - a) * kWeight);
                for (int c = ca + 1; c < cb; ++c) {
                    row[c] += static_cast<float>(kWeight);
                }
                if (cb < size.width) {
                    row[cb] += static_cast<float>((b - cb) * kWeight);
                }
            }
        }
    }
}

} // namespace

// One particle as seen in one frame. It is rebuilt for each frame and not stored between frames;
// only the id ties its appearances together. A stuck particle leaves speed at zero.
struct SceneGenerator::Particle {
    std::uint64_t id;
    cv::Point2d position;  // sensor pixels
    ParticleShape shape;
    double diameter;
    double aspect;
    double angle;
    std::array<double, 3> harmonic_amplitude;
    std::array<double, 3> harmonic_phase;
    double contrast;
    double speed;
    bool stuck;
    bool bright;

    // Upper bound on the distance from centre to outline, used to cull particles. Three harmonics
    // of at most 0.12 stretch the radius by up to 1.36, which 1.4 covers; raising the amplitudes
    // in CollectParticles means raising this factor as well.
    double Extent() const { return 0.5 * diameter * std::sqrt(aspect) * 1.4 + 1.0; }

    // Outline around the origin.
    std::vector<cv::Point2d> Outline() const
    {
        const double r = 0.5 * diameter;
        // Aims at sides of about 1.5 pixels: a round particle of diameter 20 gets 41 points. The
        // limits keep tiny ones round and large ones cheap.
        const int n = std::clamp(static_cast<int>(std::numbers::pi * diameter * std::sqrt(aspect) / 1.5), 16, 96);
        std::vector<cv::Point2d> points(static_cast<std::size_t>(n));
        const double ca = std::cos(angle);
        const double sa = std::sin(angle);
        for (int i = 0; i < n; ++i) {
            const double t = 2.0 * std::numbers::pi * i / n;
            double px;
            double py;
            if (shape == ParticleShape::ellipse) {
                // Stretching one half-axis and shrinking the other by the same factor keeps the
                // area independent of the aspect.
                px = r * std::sqrt(aspect) * std::cos(t);
                py = r / std::sqrt(aspect) * std::sin(t);
            } else {
                double k = 1.0;
                for (int h = 0; h < 3; ++h) {
                    // Harmonics 2 to 4 deform the circle. With the amplitudes drawn in
                    // CollectParticles, k stays at or above 0.64, so the radius remains positive
                    // and the outline cannot cross itself.
                    k += harmonic_amplitude[h] * std::cos((h + 2) * t + harmonic_phase[h]);
                }
                px = r * k * std::cos(t);
                py = r * k * std::sin(t);
            }
            points[static_cast<std::size_t>(i)] = {ca * px - sa * py, sa * px + ca * py};
        }
        return points;
    }
};

// Throws at the first value out of range. The conditions state what is accepted, so a NaN fails
// them too.
void Validate(const SceneConfig& c)
{
    Require(c.background >= 0 && c.background <= 255, "background must lie within 0..255");
    Require(c.edge_falloff >= 0 && c.edge_falloff <= c.background, "edge_falloff must lie within 0..background");
    Require(c.noise_sigma >= 0 && c.noise_sigma <= 40, "noise_sigma must lie within 0..40");
    Require(c.air_ramp_depth >= 0, "air_ramp_depth must not be negative");
    Require(c.air_ramp_width > 0 && c.air_ramp_width <= 0.5, "air_ramp_width must lie within (0, 0.5]");
    Require(c.meniscus_depth >= 0, "meniscus_depth must not be negative");
    Require(c.meniscus_width_px > 0, "meniscus_width_px must be positive");
    Require(c.meniscus_rise >= 0 && c.meniscus_rise <= 0.5, "meniscus_rise must lie within 0..0.5");
    for (const double t : c.tint) {
        Require(t >= 0 && t <= 4, "tint values must lie within 0..4");
    }
    Require(c.particles >= 0 && c.particles <= 10000, "particles must lie within 0..10000");
    Require(c.diameter_min_px > 0 && c.diameter_min_px <= c.diameter_max_px,
            "diameter_min_px must be positive and at most diameter_max_px");
    Require(c.diameter_max_px <= 1000, "diameter_max_px must be at most 1000");
    Require(c.diameter_median_px > 0, "diameter_median_px must be positive");
    Require(c.diameter_sigma >= 0 && c.diameter_sigma <= 3, "diameter_sigma must lie within 0..3");
    // The lower speed limit bounds how many past frames CollectParticles has to replay; the
    // lookback is a travel distance divided by speed_min_px.
    Require(c.speed_min_px >= 0.5 && c.speed_min_px <= c.speed_max_px,
            "speed_min_px must be at least 0.5 and at most speed_max_px");
    for (const double f : {c.stuck_fraction, c.bright_fraction, c.blob_fraction}) {
        Require(f >= 0 && f <= 1, "stuck, bright and blob fractions must lie within 0..1");
    }
    Require(c.contrast_min >= 0 && c.contrast_min <= c.contrast_max && c.contrast_max <= 1,
            "contrast_min and contrast_max must satisfy 0 <= min <= max <= 1");
    Require(c.blur_sigma_px >= 0 && c.blur_sigma_px <= 50, "blur_sigma_px must lie within 0..50");
    Require(c.wall_clearance >= 0 && c.wall_clearance < 0.5, "wall_clearance must lie within [0, 0.5)");
}

FillPhase PhaseOf(const LiquidSpan& span) noexcept
{
    // Liquid that only touches an edge of the view counts as empty, as {0, 0} does. So does, at
    // the end, a span touching neither edge, such as 0.3 to 0.6, while -1 to 0.4 is entering and
    // 0.6 to 2 is exiting.
    if (span.low >= span.high || span.high <= 0.0 || span.low >= 1.0) {
        return FillPhase::empty;
    }
    const bool bottom = span.low <= 0.0;
    const bool top = span.high >= 1.0;
    if (bottom && top) {
        return FillPhase::filled;
    }
    if (bottom) {
        return FillPhase::entering;
    }
    return top ? FillPhase::exiting : FillPhase::empty;
}

SceneGenerator::SceneGenerator(const SceneConfig& config, int sensor_width, int sensor_height)
    : config_(config), width_(sensor_width), height_(sensor_height)
{
    Validate(config_);
    // The minimum size also keeps the division by width - 1 below away from zero.
    Require(width_ >= 16 && height_ >= 16 && width_ <= 16384 && height_ <= 16384,
            fmt::format("sensor size {}x{} must lie within 16..16384", width_, height_));

    const auto w = static_cast<std::size_t>(width_);
    liquid_row_.resize(w);
    air_row_.resize(w);
    rise_.resize(w);
    const double ramp_px = config_.air_ramp_width * width_;
    for (std::size_t x = 0; x < w; ++x) {
        // u runs from -1 at the left wall to 1 at the right, so light falls off quadratically:
        // background 200 with edge_falloff 40 gives 200 in the middle and 160 at the walls.
        const double u = 2.0 * static_cast<double>(x) / (width_ - 1) - 1.0;
        const double light = config_.background - config_.edge_falloff * u * u;
        const double wall = static_cast<double>(std::min(x, w - 1 - x));
        // Air is darkened fully at the wall and linearly less up to ramp_px away, beyond which air
        // and liquid look alike.
        const double ramp = config_.air_ramp_depth * std::max(0.0, 1.0 - wall / ramp_px);
        liquid_row_[x] = ToByte(light);
        air_row_[x] = ToByte(light - ramp);
        rise_[x] = config_.meniscus_rise * height_ * u * u;
    }

    if (config_.noise_sigma > 0) {
        noise_.resize(w * static_cast<std::size_t>(height_) + kNoiseSlack);
        SplitMix64 g{Mix(config_.seed, 0, kStreamNoise)};
        for (auto& n : noise_) {
            // Clamped to fit the signed byte. The table is drawn once; frames differ by where they
            // start reading it.
            n = static_cast<std::int8_t>(std::clamp(std::lround(config_.noise_sigma * Normal(g)), -127L, 127L));
        }
    }

    // Mean of 1 / speed for uniformly drawn speeds, which is what the average transit time needs:
    // speeds 2 to 4 give 0.347, not 1/3. Equal limits would make the formula 0 / 0, hence the
    // second branch.
    const double inv_speed = config_.speed_max_px > config_.speed_min_px
        ? std::log(config_.speed_max_px / config_.speed_min_px) / (config_.speed_max_px - config_.speed_min_px)
        : 1.0 / config_.speed_min_px;
    // Mean of the log-normal diameter before clamping, held to the allowed range; it is an
    // estimate, which is enough for the birth rate.
    const double mean_diameter = std::clamp(
        config_.diameter_median_px * std::exp(0.5 * config_.diameter_sigma * config_.diameter_sigma),
        config_.diameter_min_px, config_.diameter_max_px);
    const double mean_life = (height_ + mean_diameter) * inv_speed;
    // Births per frame are the wanted number in view divided by the mean life: 50 flowing
    // particles that stay 250 frames need 0.2 births per frame. The configured count is therefore
    // an average, not a fixed number.
    flow_rate_ = config_.particles * (1.0 - config_.stuck_fraction) / mean_life;
    stuck_rate_ = config_.particles * config_.stuck_fraction / (0.5 * (kStuckLifeMin + kStuckLifeMax));
    // The square root of 2 is for the largest aspect drawn in CollectParticles, and the rest
    // repeats Particle::Extent. These must change together, or the lookback could miss slow, large
    // particles still in view.
    const double max_extent = 0.5 * config_.diameter_max_px * std::sqrt(2.0) * 1.4 + 1.0;
    flow_lookback_ = static_cast<std::int64_t>(std::ceil((height_ + 2.0 * max_extent + 2.0) / config_.speed_min_px)) + 1;
}

LiquidSpan SceneGenerator::LiquidAt(std::uint64_t frame_index) const noexcept
{
    const auto& p = config_.phase_frames;
    // Summed in 64 bits so that large phase lengths cannot overflow.
    const std::uint64_t total = std::uint64_t{p[0]} + p[1] + p[2] + p[3];
    if (total == 0) {
        return {};
    }
    std::uint64_t pos = frame_index % total;
    const double rise = config_.meniscus_rise;
    // A phase of length zero is skipped, as pos is never below it. Its length is therefore never a
    // divisor.
    if (pos < p[0]) {
        return {0.0, 0.0};
    }
    pos -= p[0];
    if (pos < p[1]) {
        // Takes the middle of each frame's share: four entering frames give t = 0.125, 0.375,
        // 0.625 and 0.875. The travel is longer than the view by the rise, since the liquid stands
        // higher at the walls. With a rise of 0.1 the first of the four frames has its upper end
        // at 0.0375.
        const double t = (static_cast<double>(pos) + 0.5) / p[1];
        return {-1.0, -rise + t * (1.0 + rise)};
    }
    pos -= p[1];
    if (pos < p[2]) {
        return {};
    }
    pos -= p[2];
    const double t = (static_cast<double>(pos) + 0.5) / p[3];
    // The lower end runs on to 1 + rise because the liquid's lower edge hangs down at the walls
    // and must leave the view there as well.
    return {t * (1.0 + rise), 2.0};
}

// Appends the particles in view at this frame, without regard to the liquid; Render drops the dry
// ones. Each past frame's generator is replayed from its start, so the order and number of draws
// are part of the result: adding or moving one changes the particles drawn after it.
void SceneGenerator::CollectParticles(std::uint64_t frame_index, std::vector<Particle>& out) const
{
    const auto k = static_cast<std::int64_t>(frame_index);
    const double x_min = config_.wall_clearance * (width_ - 1);
    const double x_max = (1.0 - config_.wall_clearance) * (width_ - 1);
    const auto fill_shape = [this](SplitMix64& g, Particle& p) {
        p.diameter = std::clamp(config_.diameter_median_px * std::exp(config_.diameter_sigma * Normal(g)),
                                config_.diameter_min_px, config_.diameter_max_px);
        p.shape = Uniform(g, 0, 1) < config_.blob_fraction ? ParticleShape::blob : ParticleShape::ellipse;
        p.aspect = p.shape == ParticleShape::ellipse ? Uniform(g, 1.0, 2.0) : 1.0;
        p.angle = Uniform(g, 0.0, std::numbers::pi);
        for (int h = 0; h < 3; ++h) {
            p.harmonic_amplitude[h] = Uniform(g, 0.0, 0.12);
            p.harmonic_phase[h] = Uniform(g, 0.0, 2.0 * std::numbers::pi);
        }
        p.bright = Uniform(g, 0, 1) < config_.bright_fraction;
        // Drawn even for bright particles, which then ignore it, so the draws that follow do not
        // depend on brightness.
        const double contrast = Uniform(g, config_.contrast_min, config_.contrast_max);
        p.contrast = p.bright ? 0.6 : contrast;
    };

    if (flow_rate_ > 0) {
        for (std::int64_t age = 0; age <= flow_lookback_; ++age) {
            // Births before frame 0 are negative and wrap when converted to unsigned, which is
            // well defined. They give frame 0 a channel already populated.
            const std::int64_t birth = k - age;
            SplitMix64 g{Mix(config_.seed, static_cast<std::uint64_t>(birth), kStreamFlow)};
            const int n = Poisson(g, flow_rate_);
            for (int i = 0; i < n; ++i) {
                Particle p{};
                // Depends only on seed, birth frame, stream and index, so a particle keeps its id
                // in each frame that shows it.
                p.id = Mix(config_.seed, static_cast<std::uint64_t>(birth), (kStreamFlow << 32) | static_cast<std::uint64_t>(i));
                const double phase = Uniform(g, 0.0, 1.0);
                p.position.x = Uniform(g, x_min, x_max);
                p.speed = Uniform(g, config_.speed_min_px, config_.speed_max_px);
                fill_shape(g, p);
                const double extent = p.Extent();
                // Starts with its extent just below the last row and rises. Phase spreads the
                // births within a frame interval: speed 10, age 3 and phase 0.5 put it 35 pixels
                // above its start.
                p.position.y = height_ - 1.0 + extent - p.speed * (static_cast<double>(age) + phase);
                if (p.position.y + extent >= 0.0 && p.position.y - extent <= height_ - 1.0) {
                    out.push_back(p);
                }
            }
        }
    }
    if (stuck_rate_ > 0) {
        const auto lookback = static_cast<std::int64_t>(kStuckLifeMax);
        // No life exceeds kStuckLifeMax, so older births cannot still be present.
        for (std::int64_t age = 0; age < lookback; ++age) {
            const std::int64_t birth = k - age;
            SplitMix64 g{Mix(config_.seed, static_cast<std::uint64_t>(birth), kStreamStuck)};
            const int n = Poisson(g, stuck_rate_);
            for (int i = 0; i < n; ++i) {
                Particle p{};
                p.id = Mix(config_.seed, static_cast<std::uint64_t>(birth), (kStreamStuck << 32) | static_cast<std::uint64_t>(i));
                const double life = Uniform(g, kStuckLifeMin, kStuckLifeMax);
                p.position = {Uniform(g, x_min, x_max), Uniform(g, 0.0, height_ - 1.0)};
                fill_shape(g, p);
                p.stuck = true;
                // Tested after all draws are made, so an expired particle still uses up its random
                // numbers and its siblings from the same birth frame stay unchanged.
                if (static_cast<double>(age) < life) {
                    out.push_back(p);
                }
            }
        }
    }
}

// An empty region means the whole sensor; one that leaves the sensor throws before the image is
// touched. Positions in truth are relative to the region, not the sensor.
void SceneGenerator::Render(std::uint64_t frame_index, const RenderSettings& settings, cv::Mat& image,
                            SceneTruth* truth) const
{
    const cv::Rect sensor(0, 0, width_, height_);
    const cv::Rect region = settings.region.empty() ? sensor : settings.region;
    if ((region & sensor) != region) {
        ThrowError(make_error_code(Errc::invalid_argument),
                   fmt::format("SceneGenerator: region {}x{} at ({}, {}) leaves the {}x{} sensor", region.width,
                               region.height, region.x, region.y, width_, height_));
    }
    image.create(region.height, region.width, CV_8UC1);

    const LiquidSpan liquid = settings.liquid.value_or(LiquidAt(frame_index));
    // Two Gaussian blurs in a row add in quadrature: sigmas 3 and 4 act as one of 5.
    const double blur = std::hypot(config_.blur_sigma_px, settings.defocus_px);

    // Meniscus lines: where each end of the liquid crosses a column, in sensor rows.
    const bool has_top = liquid.low < liquid.high && liquid.high > -1.0 && liquid.high < 2.0;
    // An end at or beyond -1 or 2 is far outside the view and gets no meniscus line.
    const bool has_bottom = liquid.low < liquid.high && liquid.low > -1.0 && liquid.low < 2.0;
    // Fractions count from the bottom, rows from the top: in a view 1216 high, a liquid end at
    // 0.25 lies at row 912.
    const double top_line = height_ * (1.0 - liquid.high);     // minus rise at the walls
    const double bottom_line = height_ * (1.0 - liquid.low);   // plus rise at the walls
    const double max_rise = config_.meniscus_rise * height_;
    // Four widths away the Gaussian has dropped to about 0.0003, less than a tenth of a grey level
    // at a depth of 255, so rows further off can be copied whole.
    const double margin = 4.0 * config_.meniscus_width_px;
    const double inv_width2 = 1.0 / (2.0 * config_.meniscus_width_px * config_.meniscus_width_px);

    for (int r = 0; r < region.height; ++r) {
        const int sy = region.y + r;
        const double yc = sy + 0.5;
        std::uint8_t* row = image.ptr<std::uint8_t>(r);
        const bool near_top = has_top && yc >= top_line - max_rise - margin && yc <= top_line + margin;
        const bool near_bottom = has_bottom && yc >= bottom_line - margin && yc <= bottom_line + max_rise + margin;
        if (!near_top && !near_bottom) {
            // The rise may be ignored here, because rows where it could decide between wet and dry
            // fall into the bands handled below.
            const bool wet = yc >= top_line && yc <= bottom_line;
            const auto& source = wet ? liquid_row_ : air_row_;
            std::copy_n(source.begin() + region.x, region.width, row);
            continue;
        }
        for (int c = 0; c < region.width; ++c) {
            const auto sx = static_cast<std::size_t>(region.x + c);
            const double top = top_line - rise_[sx];
            const double bottom = bottom_line + rise_[sx];
            const bool wet = yc >= top && yc <= bottom;
            double v = wet ? liquid_row_[sx] : air_row_[sx];
            if (has_top) {
                const double d = yc - top;
                v -= config_.meniscus_depth * std::exp(-d * d * inv_width2);
            }
            if (has_bottom) {
                const double d = yc - bottom;
                v -= config_.meniscus_depth * std::exp(-d * d * inv_width2);
            }
            row[c] = ToByte(v);
        }
    }

    std::vector<Particle> particles;
    CollectParticles(frame_index, particles);
    if (truth) {
        truth->frame_index = frame_index;
        truth->liquid = liquid;
        truth->phase = PhaseOf(liquid);
        truth->blur_sigma_px = blur;
        truth->particles.clear();
    }
    // Room for the blur to fade out before the patch ends: a sigma of 2 gives 8 pixels.
    const int pad = static_cast<int>(std::ceil(3.0 * blur)) + 2;
    const cv::Rect image_rect(0, 0, region.width, region.height);
    cv::Mat1f soft;
    for (const Particle& p : particles) {
        // Particles travel with the liquid: only those whose centre is wet are seen.
        const auto col = static_cast<std::size_t>(std::clamp(std::lround(p.position.x), 0L, static_cast<long>(width_ - 1)));
        // Particle coordinates put a pixel's centre at its whole number, the liquid lines at the
        // half; adding 0.5 brings them together.
        const double yc = p.position.y + 0.5;
        if (!(liquid.low < liquid.high && yc >= top_line - rise_[col] && yc <= bottom_line + rise_[col])) {
            continue;
        }
        std::vector<cv::Point2d> outline = p.Outline();
        const cv::Point2d origin = p.position - cv::Point2d(region.x, region.y);
        for (auto& q : outline) {
            q += origin;
        }
        cv::Point2d lo = outline.front();
        cv::Point2d hi = outline.front();
        for (const auto& q : outline) {
            lo = {std::min(lo.x, q.x), std::min(lo.y, q.y)};
            hi = {std::max(hi.x, q.x), std::max(hi.y, q.y)};
        }
        const cv::Rect2d bounds(lo, hi);
        const cv::Rect patch(static_cast<int>(std::floor(bounds.x)) - pad, static_cast<int>(std::floor(bounds.y)) - pad,
                             static_cast<int>(std::ceil(bounds.width)) + 2 * pad + 1,
                             static_cast<int>(std::ceil(bounds.height)) + 2 * pad + 1);
        // The patch may reach past the image. It is drawn and blurred whole and only the visible
        // part is blended, so a region border does not alter a particle's edge.
        const cv::Rect visible = patch & image_rect;
        if (visible.empty()) {
            continue;
        }
        const std::vector<cv::Point2d> local = [&] {
            std::vector<cv::Point2d> l(outline.size());
            for (std::size_t i = 0; i < outline.size(); ++i) {
                l[i] = outline[i] - cv::Point2d(patch.x, patch.y);
            }
            return l;
        }();
        Coverage(local, patch.size(), soft);
        if (blur > 0) {
            cv::GaussianBlur(soft, soft, cv::Size(), blur);
        }
        for (int r = visible.y; r < visible.y + visible.height; ++r) {
            std::uint8_t* row = image.ptr<std::uint8_t>(r);
            const float* m = soft.ptr<float>(r - patch.y);
            for (int c = visible.x; c < visible.x + visible.width; ++c) {
                const double a = m[c - patch.x] * p.contrast;
                const double v = row[c];
                // Bright particles move the pixel towards 255, dark ones scale it down. At full
                // coverage, 200 becomes 233 with contrast 0.6 when bright and 150 with contrast
                // 0.25 when dark. Overlapping particles compound.
                row[c] = ToByte(p.bright ? v + (255.0 - v) * a : v * (1.0 - a));
            }
        }
        if (truth) {
            // Measured on the unblurred outline, including parts outside the region. A particle is
            // listed once its padded patch meets the image, so it may show little or nothing
            // there.
            const cv::Moments mo = cv::moments(std::vector<cv::Point2f>(outline.begin(), outline.end()));
            ParticleTruth t;
            t.id = p.id;
            t.centre = mo.m00 > 0 ? cv::Point2d(mo.m10 / mo.m00, mo.m01 / mo.m00) : origin;
            t.bounds = bounds;
            t.area_px = mo.m00;
            // Diameter of the circle with the same area: 314.16 square pixels give 20.
            t.diameter_px = std::sqrt(4.0 * mo.m00 / std::numbers::pi);
            t.shape = p.shape;
            t.contrast = p.contrast;
            t.speed_px = p.stuck ? 0.0 : p.speed;
            t.stuck = p.stuck;
            t.bright = p.bright;
            truth->particles.push_back(t);
        }
    }

    // Exposure and gains, the colour filter, then the sensor's noise.
    std::array<std::array<std::uint8_t, 256>, 3> lut{};
    // Mono ignores channel gains and tint, so its three tables are equal. The tables work on bytes
    // already rounded, and high values saturate: with brightness 2, 100 becomes 200 but 200
    // becomes 255.
    for (int colour = 0; colour < 3; ++colour) {
        const double scale = settings.layout == SensorLayout::mono
            ? settings.brightness
            : settings.brightness * settings.channel_gain[colour] * config_.tint[colour];
        for (int i = 0; i < 256; ++i) {
            lut[colour][i] = ToByte(i * scale);
        }
    }
    const std::int8_t* noise = nullptr;
    if (!noise_.empty()) {
        noise = noise_.data() + Mix(config_.seed, frame_index, kStreamNoise) % kNoiseSlack;
    }
    for (int r = 0; r < region.height; ++r) {
        const int sy = region.y + r;
        std::uint8_t* row = image.ptr<std::uint8_t>(r);
        // Filter colours follow sensor coordinates, so a region starting at an odd row or column
        // keeps the sensor's pattern. Two tables suffice because colours repeat every second
        // column.
        const auto* even = lut[FilterColour(settings.layout, sy, region.x)].data();
        const auto* odd = lut[FilterColour(settings.layout, sy, region.x + 1)].data();
        // Indexed by sensor position, so a region shows the same noise as that part of the full
        // frame.
        const std::int8_t* n = noise ? noise + static_cast<std::size_t>(sy) * width_ + region.x : nullptr;
        for (int c = 0; c < region.width; ++c) {
            int v = ((c & 1) ? odd : even)[row[c]];
            if (n) {
                // Added after the brightness scaling, so noise strength does not grow with
                // exposure or gain.
                v = std::clamp(v + n[c], 0, 255);
            }
            row[c] = static_cast<std::uint8_t>(v);
        }
    }
}

} // namespace kz::camsim
