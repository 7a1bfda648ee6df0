#pragma once

#include "kz/ui/graph_params.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace kz::ui {

// The kind of chart a graph panel shows.
enum class GraphState : std::int32_t {
    Bar = 1,
    Pie = 2,
    Cumulative = 3,
    Scatter = 4,
    None = 5,
};

// The data a graph panel charts, without the windows: histogram values and their bins, scatter points, the
// selected range of the bar plot and the box selection of the scatter plot.
struct GraphData {
    GraphData() { FillParamTable(params); }

    // Appends a value and bins again.
    void AddValue(double value);
    // Appends the values and bins again, with the bins Rebin would give. While the bin width stays (the
    // count keeps its bin number and no value lies beyond the extremes) only the new values are binned.
    void AddValues(const std::vector<double>& more);
    // Replaces the values and bins again.
    void SetValues(std::vector<double> newValues);
    // Replaces the scatter points, paired by index; a longer list is cut to the shorter one.
    void SetXY(std::vector<double> newXs, std::vector<double> newYs);
    // Empties values, bins and points and unsets the range and the box; binWidth and the parameters stay.
    void Clear();
    // Rebuilds binWidth, bins and binKeys from values. The bin count follows Sturges (m) and the width is the
    // spread over m + 1; a bin's key is its upper edge, binKeys hold the keys in the order the bins appeared.
    // Values that are not finite are left out; with no spread every value goes to the one bin with key 0.
    void Rebin();

    ParamTable params;
    std::map<double, int> bins;
    std::vector<double> binKeys;
    double binWidth = 0.0;
    std::vector<double> xs;
    std::vector<double> ys;
    std::vector<double> values;
    struct Outline {
        double x0 = 0.0, x1 = 0.0, y0 = 0.0, y1 = 0.0;
    } outline;
    bool outlineValid = false;
    bool exporting = false; // while exporting, the range lines and the outline are left out
    double rangeStart = 0.0; // exactly 0: not yet set
    double rangeEnd = 0.0;
    SelectGraphParam xParam = SelectGraphParam::AED;
    SelectGraphParam yParam = SelectGraphParam::EllipseRatio;

private:
    // Counts one value into its bin at the current width (a value that is not finite is left out).
    void BinValue(double value);

    // What the bins were last built from (values changed other than through these calls need a Rebin):
    // the first binnedCount values, of which finiteCount are finite,
    // spanning [binnedLow, binnedHigh].
    std::size_t binnedCount = 0;
    std::size_t finiteCount = 0;
    double binnedLow = 0.0;
    double binnedHigh = 0.0;
};

} // namespace kz::ui
