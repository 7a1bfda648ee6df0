/*
 * Stores axis settings and layer data and turns them into a list of shapes in pixels. The axis and
 * layer setters record values and call Invalidate; reading a scale or coordinate goes through
 * EnsureLaidOut first. LayoutContent does the work: it fixes the three axis scales, then appends
 * plot background, grid, layers, plot edge, axes and legend entries in that order. layers_ owns
 * the layers in the order they were added and feeds the ranges and the legend, while drawOrder_
 * holds plain pointers to the same layers and decides which is drawn over which.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "kz/chart/chart.h"

namespace kz::chart {

namespace {
// Fewest pixels between two major ticks: about one label per 80 px across, one per 50 px up.
constexpr double kMinTickSpacingX = 80.0;
constexpr double kMinTickSpacingY = 50.0;
constexpr double kTickLength = 3.0;
// Pixels between the tick labels and the axis title.
constexpr double kGap = 4.0;
constexpr Argb kAxisColor = 0xFF000000;

bool Finite(double v)
{
    return std::isfinite(v);
}
} // namespace

// ---- Axis -------------------------------------------------------------------------------------------------------

void Axis::SetTitle(std::string text, std::string font, double size, Color color)
{
    title_ = std::move(text);
    titleFont_ = ParseFont(font, size);
    titleColor_ = color;
    chart_->Invalidate();
}

// Fixes the ends, so LayoutAxis ignores the data until SetAutoScale is called. A majorStep of zero
// or less lets MakeScale choose the step, and the ends may still move outwards when rounding is
// on.
void Axis::SetLinearScale(double lo, double hi, double majorStep, double /*minorStep: no minor ticks drawn*/)
{
    linear_ = true;
    lo_ = lo;
    hi_ = hi;
    step_ = majorStep;
    chart_->Invalidate();
}

void Axis::SetRounding(bool roundMin, bool roundMax)
{
    roundMin_ = roundMin;
    roundMax_ = roundMax;
    chart_->Invalidate();
}

void Axis::SetAutoScale(double topExtension, double bottomExtension, double zeroAffinity)
{
    linear_ = false;
    topExt_ = topExtension;
    bottomExt_ = bottomExtension;
    zeroAffinity_ = zeroAffinity;
    chart_->Invalidate();
}

// The reference is to the axis's own scale, which the next layout overwrites, so copy what has to
// outlive a change. LayoutContent also gets here through GetCoor, so EnsureLaidOut must accept a
// call in mid-layout without starting another one.
const Scale& Axis::GetScale() const
{
    chart_->EnsureLaidOut();
    return scale_;
}

double Axis::GetMinValue() const
{
    return GetScale().min;
}
double Axis::GetMaxValue() const
{
    return GetScale().max;
}

// Maps linearly and does not clamp, so values beyond the scale land outside the plot. On a y axis
// pixelLo_ is the bottom and the larger number: with scale 0 to 100 and pixels 300 to 60, the
// value 25 gives 300 + 0.25 * -240 = 240.
double Axis::GetCoor(double v) const
{
    const Scale& s = GetScale();
    return pixelLo_ + (v - s.min) / (s.max - s.min) * (pixelHi_ - pixelLo_);
}

// Inverse of GetCoor. With a plot area set, the division is by at least one pixel, because
// SetPlotArea keeps width and height at 1 or more.
double Axis::GetValue(double px) const
{
    const Scale& s = GetScale();
    return s.min + (px - pixelLo_) / (pixelHi_ - pixelLo_) * (s.max - s.min);
}

// ---- Layers -----------------------------------------------------------------------------------------------------

void DataSet::SetDataSymbol(int shape, int size, Color fill, Color edge, int edgeWidth)
{
    symbol_ = shape;
    symbolSize_ = size;
    symbolFill_ = fill;
    symbolEdge_ = edge;
    symbolEdgeWidth_ = edgeWidth;
}

// The list may differ in length from the values: XOf gives NaN for values without an x, which are
// then skipped, and surplus x values are ignored.
void Layer::SetXData(std::vector<double> xs)
{
    xs_ = std::move(xs);
    chart_->Invalidate();
}

void Layer::SetLineWidth(int width)
{
    lineWidth_ = width;
    chart_->Invalidate();
}

// A layer has one data set, so an index other than 0 gives null. SetDataSymbol does not invalidate
// by itself; fetch the pointer anew for each change instead of keeping it across a layout.
DataSet* Layer::GetDataSet(int index)
{
    chart_->Invalidate(); // the caller may change the symbol through it
    return index == 0 ? &set_ : nullptr;
}

void Layer::SetUseYAxis(Axis* axis)
{
    yAxis_ = axis;
    chart_->Invalidate();
}

// Places this layer directly after ref in the draw order, so it is drawn over it; a null ref puts
// it last, on top of all. With order A, B, C, calling C->MoveFront(A) gives A, C, B. Keep lists
// each layer it takes in, which the first find relies on.
void Layer::MoveFront(Layer* ref)
{
    auto& order = chart_->drawOrder_;
    order.erase(std::find(order.begin(), order.end(), this));
    auto at = ref ? std::find(order.begin(), order.end(), ref) : order.end();
    // If ref is not found, or is this layer itself and so just erased, the layer goes to the end;
    // stepping past end() would be invalid.
    order.insert(at == order.end() ? at : at + 1, this);
    chart_->Invalidate();
}

// Zero, or a negative width clamped to it, means automatic: DrawLayer then derives the width from
// the plot.
void BarLayer::SetBarWidth(int widthPx, int /*gap*/)
{
    barWidth_ = std::max(0, widthPx);
    chart_->Invalidate();
}

// ---- XYChart ----------------------------------------------------------------------------------------------------

XYChart::~XYChart() = default;

void XYChart::SetPlotArea(
    int left, int top, int width, int height, Color background, Color alternate, Color edge, Color hGrid, Color vGrid)
{
    plotArea_
        = PlotArea {left, top, std::max(1, width), std::max(1, height), background, alternate, edge, hGrid, vGrid};
    Invalidate();
}

// Takes ownership of the layer and registers it in both lists. The returned pointer stays valid
// while layers_ grows, since the vector moves the unique_ptrs and not the layers; the caller must
// not delete it.
template <typename L>
L* XYChart::Keep(std::unique_ptr<L> layer, std::vector<double> data, Color color, std::string name)
{
    layer->set_.values_ = std::move(data);
    layer->set_.color_ = color;
    layer->set_.name_ = std::move(name);
    L* raw = layer.get();
    layers_.push_back(std::move(layer));
    drawOrder_.push_back(raw);
    Invalidate();
    return raw;
}

BarLayer* XYChart::AddBarLayer(std::vector<double> data, Color color, std::string name, int depth)
{
    return Keep(std::unique_ptr<BarLayer>(new BarLayer(this, Layer::Kind::kBar, depth)), std::move(data), color,
        std::move(name));
}

LineLayer* XYChart::AddLineLayer(std::vector<double> data, Color color, std::string name, int depth)
{
    return Keep(std::unique_ptr<LineLayer>(new LineLayer(this, Layer::Kind::kLine, depth)), std::move(data), color,
        std::move(name));
}

ScatterLayer* XYChart::AddScatterLayer(
    std::vector<double> xs, std::vector<double> ys, std::string name, int symbol, int size, Color fill, Color edge)
{
    // Points pair up to the shorter list.
    const std::size_t n = std::min(xs.size(), ys.size());
    xs.resize(n);
    ys.resize(n);
    ScatterLayer* layer = Keep(std::unique_ptr<ScatterLayer>(new ScatterLayer(this, Layer::Kind::kScatter, 0)),
        std::move(ys), fill, std::move(name));
    // These late changes need no Invalidate of their own: Keep has just called it and nothing lays
    // out in between.
    layer->xs_ = std::move(xs);
    layer->set_.SetDataSymbol(symbol, size, fill, edge, 1);
    return layer;
}

double XYChart::GetXValue(double px)
{
    return xAxis_.GetValue(px);
}
double XYChart::GetYValue(double py)
{
    return yAxis_.GetValue(py);
}

// Without x data the index serves as x, so values sit at 0, 1, 2 and so on. NaN marks a value that
// has no x, and callers test for it.
double XYChart::XOf(const Layer& layer, std::size_t i) const
{
    if (!layer.xs_)
        return static_cast<double>(i);
    return i < layer.xs_->size() ? (*layer.xs_)[i] : std::numeric_limits<double>::quiet_NaN();
}

// Sets the axis's pixel ends, then its scale, either from the fixed ends or from the data of the
// layers that use it. The result depends on the plot size as well, since the length limits the
// number of ticks.
void XYChart::LayoutAxis(Axis& axis)
{
    const PlotArea area = plotArea_.value_or(PlotArea {0, 0, width_, height_});
    const bool horizontal = axis.side_ == Axis::Side::kBottom;
    // Pixel y grows downwards, so a vertical axis starts at the bottom edge to make larger values
    // go up.
    axis.pixelLo_ = horizontal ? area.left : area.Bottom();
    axis.pixelHi_ = horizontal ? area.Right() : area.top;
    const double length = horizontal ? area.width : area.height;
    const double spacing = horizontal ? kMinTickSpacingX : kMinTickSpacingY;
    if (axis.linear_) {
        axis.hasRange_ = true;
        axis.scale_ = MakeScale(axis.lo_, axis.hi_, axis.step_, axis.roundMin_, axis.roundMax_, length, spacing);
        return;
    }
    double lo = std::numeric_limits<double>::infinity();
    // Starting inverted, lo <= hi becomes true only once a finite value has been taken, which is
    // how an axis without data is recognised below.
    double hi = -lo;
    auto take = [&](double v) {
        if (!Finite(v))
            return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    for (const auto& layer : layers_) {
        // The x axis is shared by all layers; a y axis counts just the layers assigned to it.
        if (!horizontal && &AxisOf(*layer) != &axis)
            continue;
        const auto& ys = layer->set_.values_;
        for (std::size_t i = 0; i < ys.size(); ++i) {
            // A value counts only if its x is finite too, the same test as in DrawLayer, so points
            // that are not drawn do not stretch the scale.
            if (!Finite(ys[i]) || !Finite(XOf(*layer, i)))
                continue;
            take(horizontal ? XOf(*layer, i) : ys[i]);
            if (!horizontal && layer->kind_ == Layer::Kind::kBar)
                take(0.0); // bars stand on zero
        }
    }
    axis.hasRange_ = lo <= hi;
    if (!axis.hasRange_) {
        axis.scale_ = MakeScale(0.0, 1.0, 0.0, true, true, length, spacing);
        return;
    }
    const auto [autoLo, autoHi] = AutoRange(lo, hi, axis.topExt_, axis.bottomExt_, axis.zeroAffinity_);
    axis.scale_ = MakeScale(autoLo, autoHi, 0.0, axis.roundMin_, axis.roundMax_, length, spacing);
}

void XYChart::LayoutContent(std::vector<Shape>& out)
{
    // All three scales must be ready before any shape is made, because the grid, the layers and
    // the axes below convert values through them.
    LayoutAxis(xAxis_);
    LayoutAxis(yAxis_);
    LayoutAxis(yAxis2_);
    if (plotArea_) {
        const PlotArea& a = *plotArea_;
        out.push_back(
            BoxShape {double(a.left), double(a.top), double(a.width), double(a.height), Resolve(a.background), 0, 1.0});
        const Scale& ys = yAxis_.scale_;
        if (Resolve(a.alternate) != 0 && ys.ticks.size() > 1) {
            // Every second band between the y ticks in the alternate colour.
            for (std::size_t i = 0; i + 1 < ys.ticks.size(); i += 2) {
                // Ticks 0, 20, 40, 60, 80, 100 colour the bands 0-20, 40-60 and 80-100. y1 belongs
                // to the higher value and is the smaller pixel, hence the top of the box.
                const double y0 = yAxis_.GetCoor(ys.ticks[i]);
                const double y1 = yAxis_.GetCoor(ys.ticks[i + 1]);
                out.push_back(BoxShape {double(a.left), y1, double(a.width), y0 - y1, Resolve(a.alternate), 0, 1.0});
            }
        }
        if (const Argb grid = Resolve(a.hGrid); grid != 0 && yAxis_.hasRange_) {
            for (double t : ys.ticks) {
                // The half pixel centres a line one pixel wide on a single pixel row; on a whole
                // number it would blur over two. 123.4 becomes 123.5.
                const double y = std::round(yAxis_.GetCoor(t)) + 0.5;
                out.push_back(LineShape {{{double(a.left), y}, {double(a.Right()), y}}, grid, 1.0});
            }
        }
        if (const Argb grid = Resolve(a.vGrid); grid != 0 && xAxis_.hasRange_) {
            for (double t : xAxis_.scale_.ticks) {
                const double x = std::round(xAxis_.GetCoor(t)) + 0.5;
                out.push_back(LineShape {{{x, double(a.top)}, {x, double(a.Bottom())}}, grid, 1.0});
            }
        }
    }
    // Layers come after the grid and before the edge and axes, so bars cover the grid lines but
    // not the frame.
    for (const Layer* layer : drawOrder_)
        DrawLayer(*layer, out);
    if (plotArea_) {
        const PlotArea& a = *plotArea_;
        if (const Argb edge = Resolve(a.edge); edge != 0)
            out.push_back(BoxShape {a.left + 0.5, a.top + 0.5, a.width - 1.0, a.height - 1.0, 0, edge, 1.0});
        DrawAxis(xAxis_, out);
        DrawAxis(yAxis_, out);
        // The second y axis appears once a layer or a fixed scale gives it a range, or when it has
        // a title.
        if (yAxis2_.hasRange_ || !yAxis2_.title_.empty())
            DrawAxis(yAxis2_, out);
    }

    LegendEntryList legend;
    // Entries follow the order of adding, so MoveFront does not reshuffle the legend. Layers
    // without a name are left out.
    for (const auto& layer : layers_) {
        const DataSet& s = layer->set_;
        if (s.name_.empty())
            continue;
        LegendEntry e;
        e.name = s.name_;
        e.color = Resolve(s.color_);
        e.lineWidth = layer->lineWidth_;
        e.symbol = s.symbol_;
        e.symbolSize = s.symbolSize_;
        e.symbolFill = Resolve(s.symbolFill_);
        e.symbolEdge = Resolve(s.symbolEdge_);
        e.swatch = layer->kind_ == Layer::Kind::kBar ? LegendEntry::Swatch::kBox
            : layer->kind_ == Layer::Kind::kLine     ? LegendEntry::Swatch::kLine
                                                     : LegendEntry::Swatch::kSymbol;
        legend.entries.push_back(std::move(e));
    }
    AddLegendEntries(out, legend);
}

// Converts the values to pixel points first, one per value with NaN where something is missing,
// then draws them by kind. Bars return early and get no markers; lines go on to the marker loop,
// and scatter layers consist of it alone.
void XYChart::DrawLayer(const Layer& layer, std::vector<Shape>& out) const
{
    const Axis& y = AxisOf(layer);
    const auto& values = layer.set_.values_;
    const Argb color = Resolve(layer.set_.color_);
    const DataSet& s = layer.set_;
    std::vector<Point> points;
    points.reserve(values.size());
    out.reserve(out.size() + 2 * values.size() + 8); // bars or markers, one shape a value
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double xv = XOf(layer, i);
        if (!Finite(xv) || !Finite(values[i])) {
            points.push_back({std::numeric_limits<double>::quiet_NaN(), 0.0}); // a break in a line
            continue;
        }
        points.push_back({xAxis_.GetCoor(xv), y.GetCoor(values[i])});
    }
    switch (layer.kind_) {
    case Layer::Kind::kBar: {
        // The bar width below depends on this area: five values in a plot 400 px wide get
        // floor(320 / 5) = 64 px each, and a bar is at least 1 px wide.
        const PlotArea area = plotArea_.value_or(PlotArea {0, 0, width_, height_});
        // Without a width the bars share 80 % of the plot width.
        const double w = layer.barWidth_ > 0
            ? layer.barWidth_
            : std::max(1.0, std::floor(area.width * 0.8 / std::max<std::size_t>(1, values.size())));
        // Bars start at zero, or at the nearer end of the scale when zero lies outside it: on a
        // scale from 10 to 50 they rise from 10.
        const double base = y.GetCoor(std::clamp(0.0, y.scale_.min, y.scale_.max));
        for (const Point& p : points) {
            if (!Finite(p.x))
                continue;
            // A value below the base gives a larger pixel y, so the minimum and the absolute
            // difference keep the box upright for bars hanging down as well.
            out.push_back(BoxShape {p.x - w / 2, std::min(p.y, base), w, std::abs(base - p.y), color, 0, 1.0});
        }
        return;
    }
    case Layer::Kind::kLine: {
        // Collects points until a gap, then emits a copy and starts over, so no line bridges a
        // missing value: 1, 2, NaN, 4 gives a shape with two points and one with a single point.
        LineShape line {{}, color, double(layer.lineWidth_)};
        for (const Point& p : points) {
            if (Finite(p.x)) {
                line.points.push_back(p);
            } else if (!line.points.empty()) {
                out.push_back(line);
                line.points.clear();
            }
        }
        if (!line.points.empty())
            out.push_back(line);
        break;
    }
    case Layer::Kind::kScatter:
        break;
    }
    if (s.symbol_ == Symbol::kNoSymbol)
        return;
    for (const Point& p : points) {
        if (Finite(p.x))
            out.push_back(MarkerShape {p, s.symbol_, double(s.symbolSize_), Resolve(s.symbolFill_),
                Resolve(s.symbolEdge_), double(s.symbolEdgeWidth_)});
    }
}

// Needs plotArea_ to be set, which LayoutContent checks before calling. Draws the line, then ticks
// with labels, then the title, whose distance depends on the largest label measured on the way.
void XYChart::DrawAxis(const Axis& axis, std::vector<Shape>& out) const
{
    const PlotArea& a = *plotArea_;
    const Font labelFont {"Arial", 8.0, false};
    const bool horizontal = axis.side_ == Axis::Side::kBottom;
    const bool right = axis.side_ == Axis::Side::kRight;
    // The axis line along the plot edge.
    if (horizontal) {
        out.push_back(
            LineShape {{{double(a.left), a.Bottom() + 0.5}, {double(a.Right()), a.Bottom() + 0.5}}, kAxisColor, 1.0});
    } else {
        const double x = (right ? a.Right() : a.left) + 0.5;
        out.push_back(LineShape {{{x, double(a.top)}, {x, double(a.Bottom())}}, kAxisColor, 1.0});
    }
    double labelExtent = 0.0; // the labels' depth away from the axis
    if (axis.hasRange_) {
        for (double t : axis.scale_.ticks) {
            // Rounded the same way as the grid lines in LayoutContent, so that ticks and grid
            // lines meet.
            const double c = std::round(axis.GetCoor(t)) + 0.5;
            TextShape label;
            label.text = FormatNumber(t, axis.scale_.decimals);
            label.font = labelFont;
            label.color = kAxisColor;
            const TextSize size = MeasureText(label.text, labelFont);
            if (horizontal) {
                out.push_back(LineShape {{{c, double(a.Bottom())}, {c, a.Bottom() + kTickLength}}, kAxisColor, 1.0});
                label.at = {c, a.Bottom() + kTickLength + 1};
                label.hAlign = Align::kCentre;
                labelExtent = std::max(labelExtent, size.h);
            } else {
                const double x = right ? a.Right() : a.left;
                const double dir = right ? 1.0 : -1.0;
                out.push_back(LineShape {{{x, c}, {x + dir * kTickLength, c}}, kAxisColor, 1.0});
                label.at = {x + dir * (kTickLength + 2), c};
                label.hAlign = right ? Align::kStart : Align::kEnd;
                label.vAlign = Align::kCentre;
                labelExtent = std::max(labelExtent, size.w);
            }
            out.push_back(std::move(label));
        }
    }
    if (axis.title_.empty())
        return;
    TextShape title;
    title.text = axis.title_;
    title.font = axis.titleFont_;
    title.color = Resolve(axis.titleColor_);
    // Clears the tick, the 2 px label gap and the largest label: labels 12 px high put the title 3
    // + 2 + 12 + 4 = 21 px from the plot edge.
    const double offset = kTickLength + 2 + labelExtent + kGap;
    if (horizontal) {
        title.at = {a.left + a.width / 2.0, a.Bottom() + offset};
        title.hAlign = Align::kCentre;
    } else {
        // Written bottom to top, centred on the plot height.
        const double h = MeasureText(axis.title_, axis.titleFont_).h;
        // The title is centred on this point and turned by 90 degrees, so its text height extends
        // sideways; half of it keeps the title clear of the labels.
        title.at = {right ? a.Right() + offset + h / 2 : a.left - offset - h / 2, a.top + a.height / 2.0};
        title.hAlign = Align::kCentre;
        title.vAlign = Align::kCentre;
        title.angle = 90.0;
    }
    out.push_back(std::move(title));
}

} // namespace kz::chart
