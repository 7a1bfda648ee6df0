/*
 * Turns a data range into an axis scale: two ends, a tick step, the tick positions and the
 * decimals their labels need. AutoRange pads a raw range, MakeScale picks the step through
 * NiceStep and rounds the ends, and LabelDecimals reads the finished ticks. The functions share no
 * state, so each result depends on the arguments alone.
 */
#include "kz/chart/scale.h"

#include <cmath>

#include <fmt/format.h>

namespace kz::chart {

namespace {
constexpr double kEps = 1e-9;
}

// Rounds up to 1, 2 or 5 times a power of ten: 0.23 has power 0.1, passes 0.1 and 0.2, and gives
// 0.5.
double NiceStep(double raw)
{
    // Written as a negation so that NaN lands here too.
    if (!(raw > 0.0) || !std::isfinite(raw))
        return 1.0;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw * (1.0 - kEps))
            return m * power;
    }
    return 10.0 * power;
}

Scale MakeScale(double lo, double hi, double step, bool roundLo, bool roundHi, double lengthPx, double minSpacingPx)
{
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        lo = 0.0;
        hi = 1.0;
    }
    if (lo > hi)
        std::swap(lo, hi);
    if (hi - lo <= kEps * std::max(1.0, std::abs(lo))) {
        lo -= 0.5;
        hi += 0.5;
    }
    const bool fixedStep = step > 0.0 && std::isfinite(step);
    const int intervals = std::max(1, static_cast<int>(lengthPx / minSpacingPx));
    Scale s;
    s.min = lo;
    s.max = hi;
    s.step = fixedStep ? step : NiceStep((hi - lo) / intervals);
    // Rounding widens the span, which can ask for a larger step; a few passes settle it.
    for (int pass = 0; pass < 4; ++pass) {
        // The epsilon holds an end already on a tick: 0.3 / 0.1 comes out just under 3, and a bare
        // floor would drop a whole step.
        s.min = roundLo ? std::floor(lo / s.step + kEps) * s.step : lo;
        s.max = roundHi ? std::ceil(hi / s.step - kEps) * s.step : hi;
        if (fixedStep)
            break;
        const double wider = NiceStep((s.max - s.min) / intervals);
        if (wider <= s.step * (1.0 + kEps))
            break;
        s.step = wider;
    }
    // Guard against a fixed step that would give an absurd number of ticks.
    if ((s.max - s.min) / s.step > 10000.0)
        s.step = NiceStep((s.max - s.min) / intervals);
    // Each tick is recomputed as a whole multiple of the step, so rounding errors do not add up
    // along the axis.
    for (double t = std::ceil(s.min / s.step - kEps) * s.step; t <= s.max + kEps * s.step;
         t = std::round(t / s.step + 1.0) * s.step) {
        s.ticks.push_back(std::abs(t) < kEps * s.step ? 0.0 : t);
    }
    s.decimals = LabelDecimals(s.ticks);
    return s;
}

std::pair<double, double> AutoRange(
    double lo, double hi, double topExtension, double bottomExtension, double zeroAffinity)
{
    if (!std::isfinite(lo) || !std::isfinite(hi))
        return {0.0, 1.0};
    if (lo > hi)
        std::swap(lo, hi);
    bool loAnchored = false;
    bool hiAnchored = false;
    if (lo >= 0.0 && lo <= zeroAffinity * hi) {
        lo = 0.0;
        loAnchored = true;
    } else if (hi <= 0.0 && hi >= zeroAffinity * lo) {
        hi = 0.0;
        hiAnchored = true;
    }
    const double span = hi - lo;
    if (!hiAnchored)
        hi += topExtension * span;
    if (!loAnchored)
        lo -= bottomExtension * span;
    return {lo, hi};
}

// Finds the fewest decimals that show all ticks exactly: 0, 0.25, 0.5 needs 2. An empty list gives
// 0.
int LabelDecimals(const std::vector<double>& ticks)
{
    for (int d = 0; d < 10; ++d) {
        const double f = std::pow(10.0, d);
        bool exact = true;
        for (double t : ticks) {
            const double scaled = t * f;
            if (std::abs(scaled - std::round(scaled)) > 1e-6 * std::max(1.0, std::abs(scaled))) {
                exact = false;
                break;
            }
        }
        if (exact)
            return d;
    }
    return 10;
}

std::string FormatNumber(double v, int decimals)
{
    std::string text = fmt::format("{:.{}f}", v, decimals);
    // "-0" and "-0.0" read as zero.
    if (text.find_first_not_of("-0.") == std::string::npos && text.front() == '-')
        text.erase(0, 1);
    return text;
}

} // namespace kz::chart
