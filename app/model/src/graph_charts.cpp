/*
 * Turns the histogram bins or point lists of a GraphData into finished chart objects that the
 * caller then holds. Each builder first raises the client size to a minimum, lays out the plot
 * area, and, where it charts data, returns early with only axis titles when there is none. That
 * early return has to precede the scale helpers, which cannot take an empty list. The bar and
 * cumulative charts share the helpers for padded scales, bar width and count axis. Only the bar
 * plot writes back into the data; the pie ignores it.
 */
#include "kz/ui/graph_charts.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

namespace kz::ui {
namespace {

using namespace kz::chart;

const char* const kSizeTitle = "Size(\u339B)";

struct ChartSize {
    int w;
    int h;
};

// Width and height are raised separately: a client of 350 x 500 with minimum 400 x 200 gives 400 x
// 500. The minimums must stay above the margins that the builders subtract (up to 120 across and
// 100 down), or the plot area would shrink to nothing.
ChartSize SizeOf(int clientWidth, int clientHeight, int minWidth, int minHeight)
{
    return {clientWidth > minWidth ? clientWidth : minWidth, clientHeight > minHeight ? clientHeight : minHeight};
}

void SetAxisTitle(Axis* axis, const std::string& text)
{
    axis->SetTitle(text, "Arial", 10, kTextColor);
}

void AddHorizontalLegend(BaseChart& chart, int x, int y)
{
    chart.AddLegend(x, y, false, "Arial", 10)->SetBackground(kTransparent, kNone, 0);
}

// The list's range with 10 % of its spread added at both ends. A list without spread gets half a unit on each
// side, so that the scale keeps a width.
std::pair<double, double> PaddedRange(const std::vector<double>& list)
{
    // The list must not be empty, since both iterators are dereferenced. Values 10 to 20 give a
    // pad of 1 and the range 9 to 21; a lone 5 gives 4.5 to 5.5.
    const auto [loIt, hiIt] = std::minmax_element(list.begin(), list.end());
    const double lo = *loIt;
    const double hi = *hiIt;
    if (!(hi > lo)) {
        return {lo - 0.5, hi + 0.5};
    }
    const double pad = (hi - lo) * 0.1;
    return {lo - pad, hi + pad};
}

// A bar spans 80 % of a bin on the x scale; a single bin (no width) spans 80 % of the plot.
int BarWidth(int w, std::pair<double, double> scale, double binWidth)
{
    const double span = scale.second - scale.first;
    // 120 is the sum of the left and right plot margins and must match the SetPlotArea calls. With
    // w 520, a scale spanning 20 and bins 2 wide: 400 / 20 * 2 * 0.8 = 32 pixels.
    const double px = binWidth > 0.0 ? (w - 120) / span * binWidth * 0.8 : (w - 120) * 0.8;
    return static_cast<int>(px);
}

// The top of a count axis: the largest count plus 10 %, truncated.
int CountTop(const std::vector<double>& counts)
{
    // A largest count of 25 gives 27. Below 10 the truncation removes the whole margin: 9 gives 9.
    // The list must not be empty.
    return static_cast<int>(*std::max_element(counts.begin(), counts.end()) * 1.1);
}

void SetCountAxis(Axis* axis, int top)
{
    axis->SetTitle("Count", "Arial", 10, kTextColor);
    axis->SetLinearScale(0, top, 0, 0);
    axis->SetRounding(false, false);
}

// BarWidth divides by the span of this same scale, so bars keep their proportion to the bins only
// while the axis holds exactly these limits.
void SetFixedScale(Axis* axis, std::pair<double, double> scale)
{
    axis->SetLinearScale(scale.first, scale.second, 0, 0);
    axis->SetRounding(false, false);
}

} // namespace

std::shared_ptr<XYChart> BuildBarPlot(GraphData& data, int clientWidth, int clientHeight)
{
    const auto [w, h] = SizeOf(clientWidth, clientHeight, 400, 200);
    auto c = std::make_shared<XYChart>(w, h, kBackground, kTransparent, 0);
    c->AddTitle("Bar Plot", "Arial Bold", 14, kTextColor, kTransparent, kTransparent);
    c->SetPlotArea(60, 60, w - 120, h - 100, 0xF4F4F4, kNone, 0x999999, 0x999999, 0xFFFFFF);
    if (data.binKeys.empty()) {
        SetAxisTitle(c->XAxis(), kSizeTitle);
        SetAxisTitle(c->YAxis(), "Count");
        return c;
    }

    std::vector<double> counts;
    std::vector<double> barX;
    // Keys are upper edges, so half a bin is taken off to centre the bar: key 10 with width 2 is
    // drawn at 9. Each key in binKeys must exist in bins, otherwise at() throws.
    for (const double key : data.binKeys) {
        counts.push_back(data.bins.at(key));
        barX.push_back(key - data.binWidth * 0.5);
    }
    // Exactly 0 means not yet set, so a range chosen earlier survives a redraw. Bar centres from
    // 10 to 30 give 15 and 25. The extremes are searched for because binKeys follows the order of
    // appearance, not size.
    if (data.rangeStart == 0.0) {
        const auto [loIt, hiIt] = std::minmax_element(barX.begin(), barX.end());
        data.rangeStart = *loIt + 0.25 * (*hiIt - *loIt);
        data.rangeEnd = *loIt + 0.75 * (*hiIt - *loIt);
    }

    const auto xScale = PaddedRange(barX);
    SetFixedScale(c->XAxis(), xScale);
    SetAxisTitle(c->XAxis(), ParamLabel(data.params, data.xParam));
    const int top = CountTop(counts);
    SetCountAxis(c->YAxis(), top);

    BarLayer* bars = c->AddBarLayer(counts, 0x1A1E89, "Count", 0);
    bars->SetXData(barX);
    bars->SetBarWidth(BarWidth(w, xScale, data.binWidth), -1);
    bars->SetUseYAxis(c->YAxis());

    AddHorizontalLegend(*c, 60, 55);

    if (!data.exporting) {
        for (const auto& [x, color, name] :
            {std::tuple{data.rangeStart, 0xFF0000u, "Start"}, std::tuple{data.rangeEnd, 0x0000FFu, "End"}}) {
            // Two points with the same x make a vertical line, and reusing the axis top lets it
            // span the full height of the count scale.
            LineLayer* line = c->AddLineLayer({0.0, static_cast<double>(top)}, color, name, 0);
            line->SetXData({x, x});
            line->SetLineWidth(4);
        }
    }
    return c;
}

std::shared_ptr<XYChart> BuildCumulative(const GraphData& data, int clientWidth, int clientHeight)
{
    const auto [w, h] = SizeOf(clientWidth, clientHeight, 400, 200);
    auto c = std::make_shared<XYChart>(w, h, kBackground, kTransparent, 0);
    c->SetPlotArea(60, 5, w - 120, h - 45, 0xF4F4F4, kNone, 0x999999, 0x999999, 0xFFFFFF);
    if (data.binKeys.empty()) {
        SetAxisTitle(c->XAxis(), kSizeTitle);
        SetAxisTitle(c->YAxis(), "Count");
        SetAxisTitle(c->YAxis2(), "Cumulative");
        return c;
    }

    std::vector<double> counts;
    std::vector<double> keys;
    std::vector<double> lineX;
    std::vector<double> cumulative;
    double sum = 0.0;
    // The map iterates in ascending key order, which the running sum depends on; binKeys could be
    // out of order. Counts 3, 5, 2 give 3, 8, 10.
    for (const auto& [key, count] : data.bins) {
        counts.push_back(count);
        keys.push_back(key);
        lineX.push_back(key + data.binWidth * 0.5);
        sum += count;
        cumulative.push_back(sum);
    }

    const auto xScale = PaddedRange(keys);
    SetFixedScale(c->XAxis(), xScale);
    SetAxisTitle(c->XAxis(), kSizeTitle);
    SetCountAxis(c->YAxis(), CountTop(counts));
    SetAxisTitle(c->YAxis2(), "Cumulative");
    c->YAxis2()->SetAutoScale(0.05, 0.05, 0.8);

    BarLayer* bars = c->AddBarLayer(counts, 0x1A1E89, "Count", 0);
    bars->SetXData(keys);
    bars->SetBarWidth(BarWidth(w, xScale, data.binWidth), -1);
    // The running sums sit half a bin right of the bars; the last point lies past the scale's end.
    LineLayer* line = c->AddLineLayer(cumulative, 0xF1000A, "Cumulative", 0);
    line->SetXData(lineX);
    line->SetLineWidth(3);
    line->GetDataSet(0)->SetDataSymbol(Symbol::kNoSymbol, 6, 0x3366CC, 0x3366CC, 1);
    // The sums go on the second axis because they can far exceed any single count and would not
    // fit the count scale.
    line->SetUseYAxis(c->YAxis2());
    line->MoveFront();

    AddHorizontalLegend(*c, 60, 0);
    return c;
}

std::shared_ptr<XYChart> BuildScatterPlot(const GraphData& data, int clientWidth, int clientHeight)
{
    const auto [w, h] = SizeOf(clientWidth, clientHeight, 400, 200);
    auto c = std::make_shared<XYChart>(w, h, kBackground, kTransparent, 0);
    c->AddTitle("Scatter Plot", "Arial Bold", 14, kTextColor, kTransparent, kTransparent);
    c->SetPlotArea(60, 60, w - 120, h - 100, 0xFFFFFF, kNone, 0xCCCCCC, 0xCCCCCC, 0xF0F0F0);
    if (data.xs.empty() || data.ys.empty()) {
        SetAxisTitle(c->XAxis(), kSizeTitle);
        SetAxisTitle(c->YAxis(), "Ellipse Ratio");
        return c;
    }

    const auto xScale = PaddedRange(data.xs);
    const auto yScale = PaddedRange(data.ys);
    c->XAxis()->SetLinearScale(xScale.first, xScale.second, 0, 0);
    c->YAxis()->SetLinearScale(yScale.first, yScale.second, 0, 0);

    c->AddScatterLayer(data.xs, data.ys, "Particle", Symbol::kCircle, 7, 0x3366FF, 0x3366FF);
    if (data.outlineValid && !data.exporting) {
        const auto& o = data.outline;
        // Five points trace the rectangle corner by corner and repeat the first to close it. The y
        // list here and the x list below are paired by index, so they must change together.
        LineLayer* box = c->AddLineLayer({o.y0, o.y0, o.y1, o.y1, o.y0}, 0x000000, {}, 0);
        box->SetXData({o.x0, o.x1, o.x1, o.x0, o.x0});
        box->SetLineWidth(2);
    }
    SetAxisTitle(c->XAxis(), ParamLabel(data.params, data.xParam));
    SetAxisTitle(c->YAxis(), ParamLabel(data.params, data.yParam));
    AddHorizontalLegend(*c, 60, 35);
    return c;
}

std::shared_ptr<PieChart> BuildPieChart(int clientWidth, int clientHeight)
{
    const auto [w, h] = SizeOf(clientWidth, clientHeight, 300, 200);
    auto c = std::make_shared<PieChart>(w, h, kBackground, kTransparent, 0);
    c->AddTitle("\uC81C\uD488\uBCC4 \uD310\uB9E4 \uBE44\uC728", "Arial Bold", 16, kTextColor, kTransparent,
        kTransparent);
    // Values, labels and colours each have six entries in matching order. The values add up to
    // 100, so each slice's percentage equals its value.
    c->SetData({25, 18, 15, 12, 8, 22},
        {"\uC81C\uD488A", "\uC81C\uD488B", "\uC81C\uD488C", "\uC81C\uD488D", "\uC81C\uD488E", "\uAE30\uD0C0"});
    c->SetColors(kDataColor, {0xFF6666, 0x66FF66, 0x6666FF, 0xFFFF66, 0xFF66FF, 0x66FFFF});
    c->Set3D(10, -1.0, false);
    // The centre is shifted 80 pixels left to leave room for the legend at the right. At the
    // minimum 300 x 200 it lies at (70, 100) with radius 40, and the legend starts at x 170.
    c->SetPieSize(w / 2 - 80, h / 2, std::min(w, h) / 5);
    c->AddLegend(w - 130, 60, true, "Arial", 10)->SetBackground(kTransparent, kNone, 0);
    c->SetLabelStyle("Arial", 9, kTextColor);
    c->SetLabelFormat("{label}\n{percent}%");
    return c;
}

} // namespace kz::ui
