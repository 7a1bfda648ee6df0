#pragma once
// What a laid-out chart draws: filled boxes, lines, markers, texts and pie sectors, in drawing order.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kz::chart {

// A resolved colour: 0xAARRGGBB with 0xFF the opaque alpha.
using Argb = std::uint32_t;

struct Font {
    std::string family = "Arial";
    double size = 8.0; // points at 96 dpi everywhere
    bool bold = false;
};

struct Point {
    double x = 0.0;
    double y = 0.0;
};

struct BoxShape {
    double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
    Argb fill = 0; // alpha 0: not filled
    Argb edge = 0; // alpha 0: no edge
    double edgeWidth = 1.0;
};

struct LineShape {
    std::vector<Point> points;
    Argb color = 0;
    double width = 1.0;
};

struct MarkerShape {
    Point at;
    int shape = 0; // see Symbol in chart.h
    double size = 5.0;
    Argb fill = 0;
    Argb edge = 0;
    double edgeWidth = 1.0;
};

enum class Align { kStart, kCentre, kEnd };

struct TextShape {
    std::string text; // UTF-8, lines split at '\n'
    Font font;
    Argb color = 0;
    Point at;
    Align hAlign = Align::kStart;
    Align vAlign = Align::kStart;
    double angle = 0.0; // degrees counter-clockwise; 90 reads bottom to top
};

struct SectorShape {
    Point centre;
    double rx = 0.0, ry = 0.0; // ry < rx tilts the pie
    double startDeg = 0.0, endDeg = 0.0; // clockwise from twelve o'clock
    double depth = 0.0; // height of the side wall below the top face
    bool wall = false; // the side wall (drawn before every top face) or the top face
    Argb fill = 0;
    Argb edge = 0;
};

using Shape = std::variant<BoxShape, LineShape, MarkerShape, TextShape, SectorShape>;

// Size in pixels of a text in a font as the renderer draws it.
struct TextSize {
    double w = 0.0;
    double h = 0.0;
};
TextSize MeasureText(const std::string& text, const Font& font);
// How many characters of text the fonts found for font cannot show.
int UnknownGlyphs(const std::string& text, const Font& font);

} // namespace kz::chart
