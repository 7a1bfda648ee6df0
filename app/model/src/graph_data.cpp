/*
 * Keeps raw values, their histogram and a list of x/y points together. SetValues bins from scratch
 * through Rebin, while AddValues counts just the new values when neither the extremes nor the bin
 * number moved. Both paths end in BinValue, which needs binWidth to be set first. Non-finite
 * values stay in the list but never reach a bin.
 */
#include "kz/ui/graph_data.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace kz::ui {

namespace {

// Sturges' bin number for n values.
int BinNumber(std::size_t n)
{
    // Needs n of at least 1, since log2(0) has no int result; both callers see to that.
    return static_cast<int>(std::ceil(std::log2(static_cast<double>(n)) + 1.0));
}

} // namespace

void GraphData::AddValue(double value)
{
    AddValues({value});
}

void GraphData::AddValues(const std::vector<double>& more)
{
    const std::size_t first = values.size();
    values.insert(values.end(), more.begin(), more.end());
    // The bins hold every value before the new ones: unless something else changed the values since.
    if (binnedCount != first || finiteCount == 0) {
        Rebin();
        return;
    }
    std::size_t n = finiteCount;
    double lo = binnedLow;
    double hi = binnedHigh;
    for (const double v : more) {
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            ++n;
        }
    }
    // The width depends on these three alone, so while they hold, the old bins stay valid. Going
    // from 4 to 5 values raises the bin number from 3 to 4 and forces a rebin.
    if (lo != binnedLow || hi != binnedHigh || BinNumber(n) != BinNumber(finiteCount)) {
        Rebin();
        return;
    }
    for (const double v : more) {
        BinValue(v);
    }
    binnedCount = values.size();
    finiteCount = n;
}

void GraphData::SetValues(std::vector<double> newValues)
{
    values = std::move(newValues);
    Rebin();
}

void GraphData::SetXY(std::vector<double> newXs, std::vector<double> newYs)
{
    outlineValid = false;
    const std::size_t n = std::min(newXs.size(), newYs.size());
    newXs.resize(n);
    newYs.resize(n);
    xs = std::move(newXs);
    ys = std::move(newYs);
}

void GraphData::Clear()
{
    binKeys.clear();
    bins.clear();
    xs.clear();
    ys.clear();
    values.clear();
    binnedCount = 0;
    finiteCount = 0;
    rangeStart = 0.0;
    rangeEnd = 0.0;
    outlineValid = false;
}

void GraphData::Rebin()
{
    binKeys.clear();
    bins.clear();
    binnedCount = values.size();
    finiteCount = 0;

    std::size_t n = 0;
    double lo = 0.0;
    double hi = 0.0;
    for (const double v : values) {
        if (!std::isfinite(v)) {
            continue;
        }
        lo = n == 0 ? v : std::min(lo, v);
        hi = n == 0 ? v : std::max(hi, v);
        ++n;
    }
    if (n == 0) {
        return;
    }
    finiteCount = n;
    binnedLow = lo;
    binnedHigh = hi;
    // For 10, 20, 30 this is 20 / (3 + 1) = 5. Equal values give 0.
    binWidth = (hi - lo) / (BinNumber(n) + 1);

    for (const double v : values) {
        BinValue(v);
    }
}

void GraphData::BinValue(double v)
{
    if (!std::isfinite(v)) {
        return;
    }
    double key = 0.0;
    if (binWidth > 0.0 && std::isfinite(binWidth)) {
        // Truncation toward zero, kept inside int so that the conversion is defined.
        const double q = std::clamp(std::trunc(v / binWidth), static_cast<double>(INT_MIN),
            static_cast<double>(INT_MAX - 1));
        // With width 5, the value 10 gives (2 + 1) * 5 = 15. The clamp leaves room for the + 1.
        key = (static_cast<int>(q) + 1) * binWidth;
    }
    const auto [it, inserted] = bins.try_emplace(key, 0);
    if (inserted) {
        binKeys.push_back(key);
    }
    ++it->second;
}

} // namespace kz::ui
