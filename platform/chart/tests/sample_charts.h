#pragma once
// The histograms the graph views draw, built through the kit as they build them: counts 1, 3, 2 in bins 15, 25,
// 35 of width 5. The cumulative chart puts its bars at the keys and its running sums half a bin right on the
// second axis; the bar plot centres its bars and draws the range lines "Start" at 17.5 and "End" at 27.5.
#include <memory>
#include <tuple>

#include "kz/chart/chart.h"

namespace kz::chart::testing {

inline std::unique_ptr<XYChart> Histogram(int w, int h, bool cumulative)
{
    auto c = std::make_unique<XYChart>(w, h, kBackground, kTransparent, 0);
    const int top = cumulative ? 5 : 60;
    c->SetPlotArea(60, top, w - 120, cumulative ? h - 45 : h - 100, 0xF4F4F4, kNone, 0x999999, 0x999999, 0xFFFFFF);
    if (!cumulative)
        c->AddTitle("Bar Plot", "Arial Bold", 14, kTextColor, kTransparent, kTransparent);
    const double lo = cumulative ? 13 : 10.5, hi = cumulative ? 37 : 34.5;
    c->XAxis()->SetLinearScale(lo, hi, 0, 0);
    c->XAxis()->SetRounding(false, false);
    c->XAxis()->SetTitle("Size(㎛)", "Arial", 10, kTextColor);
    c->YAxis()->SetLinearScale(0, 3, 0, 0);
    c->YAxis()->SetRounding(false, false);
    c->YAxis()->SetTitle("Count", "Arial", 10, kTextColor);
    BarLayer* bars = c->AddBarLayer({1, 3, 2}, 0x1A1E89, "Count", 0);
    bars->SetXData(cumulative ? std::vector<double> {15, 25, 35} : std::vector<double> {12.5, 22.5, 32.5});
    bars->SetBarWidth(static_cast<int>((w - 120) / (hi - lo) * 5 * 0.8), -1);
    bars->SetUseYAxis(c->YAxis());
    if (cumulative) {
        c->YAxis2()->SetTitle("Cumulative", "Arial", 10, kTextColor);
        c->YAxis2()->SetAutoScale(0.05, 0.05, 0.8);
        LineLayer* line = c->AddLineLayer({1, 4, 6}, 0xF1000A, "Cumulative", 0);
        line->SetXData({17.5, 27.5, 37.5});
        line->SetLineWidth(3);
        line->GetDataSet(0)->SetDataSymbol(0, 6, 0x3366CC, 0x3366CC, 1);
        line->SetUseYAxis(c->YAxis2());
        line->MoveFront();
    } else {
        for (auto [x, color, name] : {std::tuple {17.5, 0xFF0000u, "Start"}, std::tuple {27.5, 0x0000FFu, "End"}}) {
            LineLayer* l = c->AddLineLayer({0, 3}, color, name, 0);
            l->SetXData({x, x});
            l->SetLineWidth(4);
        }
    }
    c->AddLegend(60, cumulative ? 0 : 55, false, "Arial", 10)->SetBackground(kTransparent, kNone, 0);
    return c;
}

} // namespace kz::chart::testing
