/*
 * Lays a pie out as sectors, labels and legend rows. The setters store values, size and label
 * style and call Invalidate; LayoutContent then walks the values once, turning each positive
 * finite one into a share of 360 degrees. Walls go to the output at once, while tops and labels
 * are held back and appended after the loop, so that no wall covers a top.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "kz/chart/chart.h"

namespace kz::chart {

namespace {
constexpr double kLabelGap = 12.0;

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty.
void ReplaceAll(std::string& s, std::string_view from, const std::string& to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}
} // namespace

void PieChart::SetData(std::vector<double> values, std::vector<std::string> labels)
{
    values_ = std::move(values);
    labels_ = std::move(labels);
    // Missing labels become empty and surplus ones are dropped, so an index valid for values_ is
    // valid for labels_ too.
    labels_.resize(values_.size());
    Invalidate();
}

void PieChart::Set3D(int depth, double angle, bool /*shadowMode: no shadow is drawn*/)
{
    depth_ = std::max(0, depth);
    // A negative angle selects 45 degrees. The lower limit of 1 keeps the ellipse from collapsing
    // to a line.
    angle_ = angle < 0 ? 45.0 : std::clamp(angle, 1.0, 90.0);
    Invalidate();
}

void PieChart::SetPieSize(int x, int y, int r)
{
    cx_ = x;
    cy_ = y;
    r_ = std::max(0, r);
    sized_ = true;
    Invalidate();
}

void PieChart::SetLabelStyle(std::string font, double size, Color color)
{
    labelFont_ = ParseFont(font, size);
    labelColor_ = color;
    Invalidate();
}

void PieChart::SetLabelFormat(std::string format)
{
    labelFormat_ = std::move(format);
    Invalidate();
}

std::string PieChart::FormatLabel(std::size_t i) const
{
    // The total leaves out the same values as LayoutContent does, so the percentages fit the
    // slices: for 1, 1 and 2 the last label says 50.0.
    double total = 0.0;
    for (double v : values_)
        total += std::isfinite(v) && v > 0 ? v : 0.0;
    const double v = values_.at(i);
    std::string text = labelFormat_;
    ReplaceAll(text, "{label}", labels_.at(i));
    ReplaceAll(text, "{value}", fmt::format("{}", v));
    ReplaceAll(text, "{percent}", fmt::format("{:.1f}", total > 0 ? 100.0 * v / total : 0.0));
    return text;
}

void PieChart::LayoutContent(std::vector<Shape>& out)
{
    const double cx = sized_ ? cx_ : width_ / 2.0;
    const double cy = sized_ ? cy_ : height_ / 2.0;
    // Without SetPieSize a 300 by 240 chart gets a radius of 80; in 3D at 30 degrees ry is then
    // 40.
    const double rx = sized_ ? r_ : std::min(width_, height_) / 3.0;
    // A 3D pie is seen from angle degrees above the table; a flat one from straight above.
    const double ry = depth_ > 0 ? rx * std::sin(angle_ * std::numbers::pi / 180.0) : rx;
    double total = 0.0;
    for (double v : values_)
        total += std::isfinite(v) && v > 0 ? v : 0.0;

    std::vector<SectorShape> tops;
    std::vector<TextShape> labels;
    LegendEntryList legend;
    double start = 0.0;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        const double v = values_[i];
        const Argb color = Resolve(kDataColor + static_cast<Color>(i));
        // Added before the skip below, so a value without a slice still has its legend row, and
        // colours follow the index.
        legend.entries.push_back(LegendEntry {labels_[i], LegendEntry::Swatch::kBox, color});
        if (!(total > 0) || !std::isfinite(v) || v <= 0)
            continue;
        const double sweep = 360.0 * v / total;
        SectorShape s {{cx, cy}, rx, ry, start, start + sweep, double(depth_), false, color, 0};
        if (depth_ > 0) {
            s.wall = true;
            out.push_back(s);
            s.wall = false;
        }
        tops.push_back(s);
        const double mid = (start + sweep / 2) * std::numbers::pi / 180.0;
        TextShape label;
        label.text = FormatLabel(i);
        label.font = labelFont_;
        label.color = Resolve(labelColor_);
        // Angles run clockwise from twelve o'clock, hence sine for x and negated cosine for y. A
        // first slice of 90 degrees has its middle at 45, up and to the right.
        const double sx = std::sin(mid);
        const double cyv = -std::cos(mid);
        // Labels in the lower half move down by the depth as well, to clear the wall.
        label.at = {cx + (rx + kLabelGap) * sx, cy + (ry + kLabelGap) * cyv + (cyv > 0 ? depth_ : 0)};
        label.hAlign = sx > 0.2 ? Align::kStart : sx < -0.2 ? Align::kEnd : Align::kCentre;
        label.vAlign = Align::kCentre;
        labels.push_back(std::move(label));
        start += sweep;
    }
    out.insert(out.end(), tops.begin(), tops.end());
    out.insert(out.end(), labels.begin(), labels.end());
    AddLegendEntries(out, legend);
}

} // namespace kz::chart
