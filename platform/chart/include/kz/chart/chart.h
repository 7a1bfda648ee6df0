#pragma once
// The chart kit: XY charts (bar, line and scatter layers on x, y and y2 axes) and 3D pie charts, laid out as a
// list of shapes and rendered with cairo and pango.
//
// Colours are 0xRRGGBB with the top byte as transparency (0 opaque, 0xFF invisible). Special values:
//   kTransparent  0xFF000000   nothing drawn
//   kBackground   0xFFFF0000   the palette background (white)
//   kTextColor    0xFFFF0002   the palette text colour (black)
//   kDataColor+i  0xFFFF0008+i data colour i (SetColors sets them)
//   kNone         0xFFFFFFFF   unset: no alternate plot background, no edge
// Fonts are a family with an optional " Bold" and a size in points; "Arial" is whatever fontconfig maps it to.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kz/chart/scale.h"
#include "kz/chart/shapes.h"

namespace kz::chart {

using Color = std::uint32_t;
inline constexpr Color kTransparent = 0xFF000000;
inline constexpr Color kBackground = 0xFFFF0000;
inline constexpr Color kTextColor = 0xFFFF0002;
inline constexpr Color kDataColor = 0xFFFF0008;
inline constexpr Color kNone = 0xFFFFFFFF;

// Marker shapes of a data set or scatter layer.
namespace Symbol {
inline constexpr int kNoSymbol = 0;
inline constexpr int kSquare = 1;
inline constexpr int kCircle = 7;
} // namespace Symbol

// Output formats of MakeChart.
inline constexpr int kPng = 0;

struct PlotArea {
    int left = 0, top = 0, width = 0, height = 0;
    Color background = kNone, alternate = kNone, edge = kNone, hGrid = kNone, vGrid = kNone;
    int Right() const { return left + width; }
    int Bottom() const { return top + height; }
};

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // RGBA, 4 bytes a pixel, rows without padding, not premultiplied
};

// An image in cairo's ARGB32 format, as a window paints it without conversion.
struct ArgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels; // premultiplied ARGB, one native-order word a pixel, rows without padding
};

class BaseChart;
class XYChart;

class Axis {
public:
    void SetTitle(std::string text, std::string font = "Arial", double size = 8.0, Color color = kTextColor);
    void SetLinearScale(double lo, double hi, double majorStep = 0.0, double minorStep = 0.0);
    void SetRounding(bool roundMin, bool roundMax);
    // Scale from the data of the layers bound to this axis; see AutoRange in scale.h.
    void SetAutoScale(double topExtension = 0.1, double bottomExtension = 0.1, double zeroAffinity = 0.8);

    // After layout (the queries lay the chart out when needed).
    double GetCoor(double v) const; // absolute chart pixel
    double GetValue(double px) const;
    double GetMinValue() const;
    double GetMaxValue() const;
    const Scale& GetScale() const;

private:
    friend class XYChart;
    enum class Side { kBottom, kLeft, kRight };
    Axis(XYChart* chart, Side side)
        : chart_(chart)
        , side_(side)
    {
    }

    XYChart* chart_;
    Side side_;
    std::string title_;
    Font titleFont_;
    Color titleColor_ = kTextColor;
    bool linear_ = false;
    double lo_ = 0.0, hi_ = 0.0, step_ = 0.0;
    bool roundMin_ = true, roundMax_ = true;
    double topExt_ = 0.05, bottomExt_ = 0.05, zeroAffinity_ = 0.8;
    // Laid out:
    Scale scale_;
    bool hasRange_ = false; // a linear scale or bound data gave it a range; otherwise no tick labels
    double pixelLo_ = 0.0, pixelHi_ = 1.0;
};

class DataSet {
public:
    void SetDataSymbol(int shape, int size = 5, Color fill = kDataColor, Color edge = kDataColor, int edgeWidth = 1);

private:
    friend class XYChart;
    friend class Layer;
    std::vector<double> values_;
    Color color_ = kDataColor;
    std::string name_;
    int symbol_ = Symbol::kNoSymbol;
    int symbolSize_ = 5;
    Color symbolFill_ = kDataColor, symbolEdge_ = kDataColor;
    int symbolEdgeWidth_ = 1;
};

class Layer {
public:
    virtual ~Layer() = default;
    void SetXData(std::vector<double> xs);
    void SetLineWidth(int width);
    DataSet* GetDataSet(int index);
    void SetUseYAxis(Axis* axis);
    // Draws this layer after every other layer (in front), or just in front of ref.
    void MoveFront(Layer* ref = nullptr);

protected:
    friend class XYChart;
    enum class Kind { kBar, kLine, kScatter };
    Layer(XYChart* chart, Kind kind, int depth)
        : chart_(chart)
        , kind_(kind)
        , depth_(depth)
    {
    }

    XYChart* chart_;
    Kind kind_;
    int depth_;
    DataSet set_;
    std::optional<std::vector<double>> xs_;
    int lineWidth_ = 1;
    Axis* yAxis_ = nullptr; // null: the chart's y axis
    int barWidth_ = 0; // pixels; 0: 80 % of the plot width shared among the bars
};

class BarLayer : public Layer {
public:
    void SetBarWidth(int widthPx, int gap = -1);

private:
    friend class XYChart;
    using Layer::Layer;
};

class LineLayer : public Layer {
    friend class XYChart;
    using Layer::Layer;
};

class ScatterLayer : public Layer {
    friend class XYChart;
    using Layer::Layer;
};

class Legend {
public:
    void SetBackground(Color background, Color edge = kNone, int raised = 0);

private:
    friend class BaseChart;
    friend class XYChart;
    friend class PieChart;
    int x_ = 0, y_ = 0;
    bool vertical_ = false;
    Font font_;
    Color background_ = kTransparent, edge_ = kNone;
    int raised_ = 0;
};

class BaseChart {
public:
    BaseChart(int width, int height, Color background = kBackground, Color edge = kTransparent, int raised = 0);
    virtual ~BaseChart();
    BaseChart(const BaseChart&) = delete;
    BaseChart& operator=(const BaseChart&) = delete;

    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }

    void AddTitle(std::string text, std::string font = "Arial Bold", double size = 12.0, Color color = kTextColor,
        Color background = kTransparent, Color edge = kTransparent);
    Legend* AddLegend(int x, int y, bool vertical = true, std::string font = "Arial", double size = 10.0);
    // Sets palette entries from paletteEntry on (kDataColor + i is data colour i).
    void SetColors(Color paletteEntry, const std::vector<Color>& colors);

    // Resolves a kit colour to ARGB (alpha 0 for nothing).
    Argb Resolve(Color c) const;

    // The chart as shapes in drawing order.
    const std::vector<Shape>& Shapes();
    RgbaImage RenderRgba();
    // Into an image whose memory is reused when it already has the size (for repeated redraws).
    void RenderRgba(RgbaImage& image);
    // Into an image in cairo's format, whose memory is reused when it already has the size.
    void RenderArgb(ArgbImage& image);
    // The chart encoded as an image file; only kPng.
    std::vector<std::uint8_t> MakeChart(int format = kPng);

    // Marks the layout stale; every setter calls it.
    void Invalidate() { laidOut_ = false; }

protected:
    virtual void LayoutContent(std::vector<Shape>& out) = 0;
    void AddLegendEntries(std::vector<Shape>& out, const struct LegendEntryList& entries);
    void EnsureLaidOut();

    int width_, height_;
    Color background_, edge_;
    int raised_;
    std::optional<TextShape> title_;
    std::unique_ptr<Legend> legend_;
    std::vector<Argb> dataColors_;
    std::vector<Shape> shapes_;
    bool laidOut_ = false;
    friend class Axis;
    friend class Layer;
};

struct LegendEntry {
    enum class Swatch { kBox, kLine, kSymbol };
    std::string name;
    Swatch swatch = Swatch::kBox;
    Argb color = 0;
    double lineWidth = 1.0;
    int symbol = Symbol::kNoSymbol;
    double symbolSize = 5.0;
    Argb symbolFill = 0, symbolEdge = 0;
};
struct LegendEntryList {
    std::vector<LegendEntry> entries;
};

class XYChart : public BaseChart {
public:
    using BaseChart::BaseChart;
    ~XYChart() override;

    void SetPlotArea(int left, int top, int width, int height, Color background = kTransparent, Color alternate = kNone,
        Color edge = kNone, Color hGrid = 0xC0C0C0, Color vGrid = kTransparent);
    // Null while no plot area is set.
    const PlotArea* GetPlotArea() const { return plotArea_ ? &*plotArea_ : nullptr; }

    Axis* XAxis() { return &xAxis_; }
    Axis* YAxis() { return &yAxis_; }
    Axis* YAxis2() { return &yAxis2_; }

    BarLayer* AddBarLayer(std::vector<double> data, Color color = kDataColor, std::string name = {}, int depth = 0);
    LineLayer* AddLineLayer(std::vector<double> data, Color color = kDataColor, std::string name = {}, int depth = 0);
    ScatterLayer* AddScatterLayer(std::vector<double> xs, std::vector<double> ys, std::string name = {},
        int symbol = Symbol::kSquare, int size = 5, Color fill = kDataColor, Color edge = kDataColor);

    // Values at chart pixels on the x axis and on the default y axis.
    double GetXValue(double px);
    double GetYValue(double py);

private:
    friend class Axis;
    friend class Layer;
    template <typename L> L* Keep(std::unique_ptr<L> layer, std::vector<double> data, Color color, std::string name);
    void LayoutContent(std::vector<Shape>& out) override;
    void LayoutAxis(Axis& axis);
    void DrawAxis(const Axis& axis, std::vector<Shape>& out) const;
    void DrawLayer(const Layer& layer, std::vector<Shape>& out) const;
    double XOf(const Layer& layer, std::size_t i) const;
    Axis& AxisOf(const Layer& layer) { return layer.yAxis_ ? *layer.yAxis_ : yAxis_; }
    const Axis& AxisOf(const Layer& layer) const { return layer.yAxis_ ? *layer.yAxis_ : yAxis_; }

    std::optional<PlotArea> plotArea_;
    Axis xAxis_ {this, Axis::Side::kBottom};
    Axis yAxis_ {this, Axis::Side::kLeft};
    Axis yAxis2_ {this, Axis::Side::kRight};
    std::vector<std::unique_ptr<Layer>> layers_; // in the order added (legend order)
    std::vector<Layer*> drawOrder_;
};

class PieChart : public BaseChart {
public:
    using BaseChart::BaseChart;

    void SetData(std::vector<double> values, std::vector<std::string> labels);
    // depth in pixels; angle the view angle in degrees (negative: 45); shadow is not drawn.
    void Set3D(int depth, double angle = -1.0, bool shadowMode = false);
    void SetPieSize(int x, int y, int r);
    void SetLabelStyle(std::string font = "Arial", double size = 8.0, Color color = kTextColor);
    // {label}, {value} and {percent} (one decimal) are replaced; '\n' breaks the line.
    void SetLabelFormat(std::string format);
    std::string FormatLabel(std::size_t i) const;

private:
    void LayoutContent(std::vector<Shape>& out) override;

    std::vector<double> values_;
    std::vector<std::string> labels_;
    int depth_ = 0;
    double angle_ = 45.0;
    int cx_ = 0, cy_ = 0, r_ = 0;
    bool sized_ = false;
    Font labelFont_;
    Color labelColor_ = kTextColor;
    std::string labelFormat_ = "{label} ({percent}%)";
};

Font ParseFont(const std::string& name, double size);

} // namespace kz::chart
