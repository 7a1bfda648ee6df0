/*
 * Keeps what the chart kinds share (size, background, title, legend, palette) and turns it into a
 * flat list of shapes. Setters store their values and call Invalidate, and Shapes() goes through
 * EnsureLaidOut, which rebuilds the list only while laidOut_ is false. The list is in painting
 * order: background box, title, then whatever LayoutContent of the chart kind appends. That code
 * can call AddLegendEntries to put its legend on top of what it has added so far.
 */
#include <algorithm>
#include <cmath>

#include "kz/chart/chart.h"

namespace kz::chart {

namespace {
// Data colours used until SetColors replaces them.
constexpr Argb kDefaultDataColors[] = {0xFFFF3333, 0xFF33FF33, 0xFF6666FF, 0xFFFFFF00, 0xFFFF66FF, 0xFF99FFFF,
    0xFFFFCC33, 0xFFCCCCCC, 0xFFCC9999, 0xFF339966};

double Padding()
{
    return 4.0;
}
} // namespace

// Only a trailing " Bold" counts, in exactly this case: "Sans Bold" gives family "Sans" with bold
// set, while "Sans Bold Italic" stays whole as the family.
Font ParseFont(const std::string& name, double size)
{
    Font f;
    f.size = size;
    f.family = name;
    constexpr std::string_view kBold = " Bold";
    if (f.family.size() > kBold.size() && f.family.ends_with(kBold)) {
        f.family.resize(f.family.size() - kBold.size());
        f.bold = true;
    }
    return f;
}

void Legend::SetBackground(Color background, Color edge, int raised)
{
    background_ = background;
    edge_ = edge;
    raised_ = raised;
}

// Sizes below 1 become 1, so the renderers get at least one pixel to draw on.
BaseChart::BaseChart(int width, int height, Color background, Color edge, int raised)
    : width_(std::max(1, width))
    , height_(std::max(1, height))
    , background_(background)
    , edge_(edge)
    , raised_(raised)
{
}

BaseChart::~BaseChart() = default;

void BaseChart::AddTitle(std::string text, std::string font, double size, Color color, Color background, Color edge)
{
    (void)background; // the title box is drawn transparent
    (void)edge;
    TextShape t;
    t.text = std::move(text);
    t.font = ParseFont(font, size);
    // Resolved here and not at layout, so a palette change made later does not reach the title.
    t.color = Resolve(color);
    t.at = {width_ / 2.0, Padding()};
    t.hAlign = Align::kCentre;
    title_ = std::move(t);
    Invalidate();
}

// The chart owns the legend. A second call destroys the first one, and pointers returned earlier
// must not be used after that.
Legend* BaseChart::AddLegend(int x, int y, bool vertical, std::string font, double size)
{
    legend_ = std::make_unique<Legend>();
    legend_->x_ = x;
    legend_->y_ = y;
    legend_->vertical_ = vertical;
    legend_->font_ = ParseFont(font, size);
    Invalidate();
    return legend_.get();
}

void BaseChart::SetColors(Color paletteEntry, const std::vector<Color>& colors)
{
    if (paletteEntry < kDataColor)
        return; // only the data colours are settable
    const std::size_t first = paletteEntry - kDataColor;
    if (dataColors_.size() < first + colors.size()) {
        const std::size_t old = dataColors_.size();
        // Entries between the old end and first get the colour Resolve gave them until now.
        // Setting two colours from kDataColor + 3 on an empty palette makes five entries, of which
        // 0 to 2 are defaults.
        dataColors_.resize(first + colors.size());
        for (std::size_t i = old; i < dataColors_.size(); ++i)
            dataColors_[i] = kDefaultDataColors[i % std::size(kDefaultDataColors)];
    }
    // The high byte of a Color is transparency, so it is inverted into alpha: 0x00FF0000 is stored
    // as 0xFFFF0000.
    for (std::size_t i = 0; i < colors.size(); ++i) {
        // Palette entries hold plain colours; a special value there would refer to itself.
        dataColors_[first + i]
            = colors[i] >= kBackground ? 0 : ((0xFFu - (colors[i] >> 24)) << 24) | (colors[i] & 0xFFFFFF);
    }
    Invalidate();
}

Argb BaseChart::Resolve(Color c) const
{
    if (c == kBackground)
        return 0xFFFFFFFF;
    if (c == kTextColor)
        return 0xFF000000;
    // An index past the stored palette wraps round the ten defaults: with nothing set, kDataColor
    // + 12 gives entry 2, 0xFF6666FF. kNone is kept from being read as an index.
    if (c >= kDataColor && c != kNone) {
        const std::size_t i = c - kDataColor;
        return i < dataColors_.size() ? dataColors_[i] : kDefaultDataColors[i % std::size(kDefaultDataColors)];
    }
    const std::uint32_t alpha = 0xFFu - (c >> 24);
    // Full transparency becomes plain 0 whatever the other bits hold.
    return alpha == 0 ? 0 : (alpha << 24) | (c & 0xFFFFFF);
}

void BaseChart::EnsureLaidOut()
{
    if (laidOut_)
        return;
    laidOut_ = true; // queries made while laying out see the scales already computed
    shapes_.clear();
    shapes_.push_back(BoxShape {
        0, 0, static_cast<double>(width_), static_cast<double>(height_), Resolve(background_), Resolve(edge_), 1.0});
    if (title_)
        shapes_.push_back(*title_);
    LayoutContent(shapes_);
}

const std::vector<Shape>& BaseChart::Shapes()
{
    EnsureLaidOut();
    return shapes_;
}

void BaseChart::AddLegendEntries(std::vector<Shape>& out, const LegendEntryList& list)
{
    if (!legend_ || list.entries.empty())
        return;
    const Legend& lg = *legend_;
    const double pad = Padding();
    const double textH = MeasureText("Ag", lg.font_).h;
    const double swatch = std::round(textH * 0.6);
    // The items wait in their own list because the box behind them must be painted first, and its
    // size is known only when every name has been measured.
    std::vector<Shape> items;
    double x = lg.x_ + pad;
    double y = lg.y_ + pad;
    double right = x;
    double bottom = y;
    for (const LegendEntry& e : list.entries) {
        const double swatchW = e.swatch == LegendEntry::Swatch::kLine ? 2 * swatch : swatch;
        const double midY = y + textH / 2;
        switch (e.swatch) {
        case LegendEntry::Swatch::kBox:
            items.push_back(BoxShape {x, midY - swatch / 2, swatch, swatch, e.color, 0, 1.0});
            break;
        case LegendEntry::Swatch::kLine:
            items.push_back(LineShape {{{x, midY}, {x + swatchW, midY}}, e.color, e.lineWidth});
            if (e.symbol != Symbol::kNoSymbol)
                items.push_back(
                    MarkerShape {{x + swatchW / 2, midY}, e.symbol, e.symbolSize, e.symbolFill, e.symbolEdge, 1.0});
            break;
        case LegendEntry::Swatch::kSymbol:
            items.push_back(MarkerShape {
                {x + swatchW / 2, midY}, e.symbol, std::min(e.symbolSize, textH), e.symbolFill, e.symbolEdge, 1.0});
            break;
        }
        TextShape t;
        t.text = e.name;
        t.font = lg.font_;
        t.color = 0xFF000000;
        t.at = {x + swatchW + pad, y};
        const double textW = MeasureText(e.name, lg.font_).w;
        items.push_back(t);
        right = std::max(right, x + swatchW + pad + textW);
        bottom = std::max(bottom, y + textH);
        // With a text height of 15 and a pad of 4, rows are 17 apart; side by side, entries are 12
        // apart.
        if (lg.vertical_) {
            y += textH + pad / 2;
        } else {
            x += swatchW + pad + textW + 3 * pad;
        }
    }
    out.push_back(BoxShape {static_cast<double>(lg.x_), static_cast<double>(lg.y_), right + pad - lg.x_,
        bottom + pad - lg.y_, Resolve(lg.background_), Resolve(lg.edge_), 1.0});
    out.insert(out.end(), items.begin(), items.end());
}

} // namespace kz::chart
