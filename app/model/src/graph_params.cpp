/*
 * Ties each graph parameter to a display name, a unit and the Particle member it reads.
 * FillParamTable has to run first; ParamLabel and ParamValue then look entries up and fall back to
 * fixed results when one is absent.
 */
#include "kz/ui/graph_params.h"

namespace kz::ui {

void FillParamTable(ParamTable& table)
{
    using P = SelectGraphParam;
    const char* const um = "\u339B";         // ㎛
    const char* const um2 = "\u339B\u00B2";  // ㎛²
    const char* const degree = "\u00B0";     // °
    // Assigning through operator[] overwrites an entry that is already there, so filling twice
    // leaves one entry per parameter. Entries under other keys are left alone.
    const auto set = [&table](P param, const char* name, const char* unit, double Particle::*feature) {
        table[param] = ParamInfo{name, unit, feature};
    };
    set(P::AED, "AED", um, &Particle::AED);
    set(P::PED, "PED", um, &Particle::PED);
    set(P::Sharpness, "Sharpness", "", &Particle::sharpness);
    set(P::Area, "Area", um2, &Particle::area);
    set(P::Perimeter, "Perimeter", um, &Particle::peri);
    set(P::Circularity, "Circularity", "", &Particle::circularity);
    set(P::XBLong, "XB Long", um, &Particle::MBRL);
    set(P::XBShort, "XB Short", um, &Particle::MBRS);
    set(P::LWRatio, "L/W Ratio", "", &Particle::MBRR);
    set(P::XFmax, "XFmax", um, &Particle::MFDL);
    set(P::XFmin, "XFmin", um, &Particle::MFDS);
    set(P::AspectRatio, "Aspect Ratio", "", &Particle::MFDR);
    set(P::Extent, "Extent", "", &Particle::extent);
    set(P::BoxRatio, "Box Ratio", "", &Particle::box_ratio);
    set(P::Compactness, "Compactness", "", &Particle::compactness);
    set(P::EllipseMajor, "Ellipse Major", um, &Particle::ELL);
    set(P::EllipseMinor, "Ellipse Minor", um, &Particle::ELS);
    set(P::EllipseRatio, "Ellipse Ratio", "", &Particle::ELR);
    set(P::EllipseTheta, "Ellipse Theta", degree, &Particle::ELA);
    set(P::HullArea, "Hull Area", um2, &Particle::hull_area);
    set(P::HullPerimeter, "Hull Perimeter", um, &Particle::hull_peri);
    set(P::Solidity, "Solidity", "", &Particle::solidity);
    set(P::Convexity, "Convexity", "", &Particle::convexity);
    set(P::Concavity, "Concavity", "", &Particle::concavity);
    set(P::Intensity, "Intensity", "", &Particle::intensity);
    set(P::IntensityMean, "Intensity Mean", "", &Particle::intensity_mean);
    set(P::IntensityStd, "Intensity Std", "", &Particle::intensity_std);
    set(P::IntensityMin, "Intensity Min", "", &Particle::intensity_min);
    set(P::IntensityMax, "Intensity Max", "", &Particle::intensity_max);
}

// Gives "AED(㎛)" for a parameter with a unit and the bare name, such as "Solidity", for one
// without, so that no empty brackets appear.
std::string ParamLabel(const ParamTable& table, SelectGraphParam param)
{
    const auto it = table.find(param);
    if (it == table.end()) {
        return "Unknown";
    }
    if (it->second.unit.empty()) {
        return it->second.name;
    }
    return it->second.name + "(" + it->second.unit + ")";
}

// The table holds a pointer to member, not a value, so each call reads what the particle holds at
// that moment.
double ParamValue(const ParamTable& table, const std::shared_ptr<Particle>& particle, SelectGraphParam param)
{
    const auto it = table.find(param);
    // An absent entry, a null particle and an entry without a feature all give 0.0, which a caller
    // cannot tell from a feature that really is 0. The end() test must come before it->second is
    // touched.
    if (it == table.end() || !particle || it->second.feature == nullptr) {
        return 0.0;
    }
    return (*particle).*(it->second.feature);
}

} // namespace kz::ui
