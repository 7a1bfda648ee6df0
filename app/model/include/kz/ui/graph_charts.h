#pragma once
// The charts of the graph panel built on the chart kit from its data, for a target window's client size (a
// smaller window gets the chart's minimum size). The bar plot writes the range when it first draws data.
#include "kz/chart/chart.h"
#include "kz/ui/graph_data.h"

#include <memory>

namespace kz::ui {

std::shared_ptr<chart::XYChart> BuildBarPlot(GraphData& data, int clientWidth, int clientHeight);
std::shared_ptr<chart::XYChart> BuildCumulative(const GraphData& data, int clientWidth, int clientHeight);
std::shared_ptr<chart::XYChart> BuildScatterPlot(const GraphData& data, int clientWidth, int clientHeight);
// A fixed sample pie; it does not depend on the data.
std::shared_ptr<chart::PieChart> BuildPieChart(int clientWidth, int clientHeight);

} // namespace kz::ui
