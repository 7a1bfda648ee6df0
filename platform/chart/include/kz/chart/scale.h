#pragma once
// Axis scales: the range an axis shows, its major ticks and their labels.
#include <string>
#include <utility>
#include <vector>

namespace kz::chart {

struct Scale {
    double min = 0.0;
    double max = 1.0;
    double step = 1.0;
    std::vector<double> ticks; // major ticks inside [min, max]
    int decimals = 0; // the fewest decimals that write every tick exactly
};

// The smallest step of the form 1, 2 or 5 times a power of ten that is at least raw.
double NiceStep(double raw);

// Scale for the data range [lo, hi] drawn over lengthPx pixels.
// A reversed range is swapped, a zero-width one widened by half a unit on each side, and non-finite ends give
// 0..1. step > 0 fixes the tick step; step 0 picks a 1-2-5 step leaving at least minSpacingPx between ticks.
// roundLo / roundHi extend that end outward to the next tick.
Scale MakeScale(double lo, double hi, double step, bool roundLo, bool roundHi, double lengthPx, double minSpacingPx);

// Automatic range of data spanning [lo, hi]: the zero is taken in when it lies near (lo <= zeroAffinity * hi for
// positive data, the mirror for negative data), then the free ends are extended by the fractions of the span.
std::pair<double, double> AutoRange(
    double lo, double hi, double topExtension, double bottomExtension, double zeroAffinity);

int LabelDecimals(const std::vector<double>& ticks);
std::string FormatNumber(double v, int decimals);

} // namespace kz::chart
