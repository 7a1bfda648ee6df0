#pragma once

#include "kz/particle.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kz::ui {

// The particle parameters that the graphs chart and filter by, in the order the operator sees them.
enum class SelectGraphParam : std::int32_t {
    AED = 0,
    PED = 1,
    Sharpness = 2,
    Area = 3,
    Perimeter = 4,
    Circularity = 5,
    XBLong = 6,
    XBShort = 7,
    LWRatio = 8,
    XFmax = 9,
    XFmin = 10,
    AspectRatio = 11,
    Extent = 12,
    BoxRatio = 13,
    Compactness = 14,
    EllipseMajor = 15,
    EllipseMinor = 16,
    EllipseRatio = 17,
    EllipseTheta = 18,
    HullArea = 19,
    HullPerimeter = 20,
    Solidity = 21,
    Convexity = 22,
    Concavity = 23,
    Intensity = 24,
    IntensityMean = 25,
    IntensityStd = 26,
    IntensityMin = 27,
    IntensityMax = 28,
};

// One parameter: display name and unit (UTF-8, the unit may be empty) and the particle feature it reads.
struct ParamInfo {
    std::string name;
    std::string unit;
    double Particle::*feature = nullptr;
};

using ParamTable = std::map<SelectGraphParam, ParamInfo>;

// Puts the 29 parameters into the table, overwriting entries already there.
void FillParamTable(ParamTable& table);

// "Name(unit)", the name alone when the unit is empty, "Unknown" when the parameter is not in the table.
std::string ParamLabel(const ParamTable& table, SelectGraphParam param);

// The particle's value of the parameter; 0.0 when the parameter is not in the table or there is no particle.
double ParamValue(const ParamTable& table, const std::shared_ptr<Particle>& particle, SelectGraphParam param);

} // namespace kz::ui
