/*
 * Paints a chart's shape list onto a cairo image surface and hands the pixels out as premultiplied
 * ARGB, plain RGBA or PNG. The output methods fetch Shapes(), which lays the chart out if needed,
 * and pass the list to DrawShapes. There DrawRun takes runs of similar boxes and markers, and the
 * Draw overloads take the other shapes one by one. RenderArgb draws into the caller's memory,
 * whereas RGBA and PNG share one surface per thread. Text is measured with the same settings it is
 * drawn with, so the layout's sizes fit the picture.
 */
#include <memory>
#include <algorithm>
// Drawing the shape list with cairo, texts with pango (UTF-8 whatever the locale).
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "kz/chart/chart.h"

namespace kz::chart {

namespace {

// Font sizes are in points, so at this resolution 12 points make 16 pixels.
constexpr double kDpi = 96.0;

// These deleters let unique_ptr own the C handles, so they are released when Check throws as well.
struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
struct FontDescriptionFree {
    void operator()(PangoFontDescription* p) const { pango_font_description_free(p); }
};
struct CairoDestroy {
    void operator()(cairo_t* p) const { cairo_destroy(p); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;

std::unique_ptr<PangoFontDescription, FontDescriptionFree> Describe(const Font& font)
{
    std::unique_ptr<PangoFontDescription, FontDescriptionFree> d(pango_font_description_new());
    pango_font_description_set_family(d.get(), font.family.c_str());
    pango_font_description_set_weight(d.get(), font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // Pango counts in 1024ths of a point, so fractional sizes survive: 7.5 becomes 7680.
    pango_font_description_set_size(d.get(), static_cast<int>(font.size * PANGO_SCALE));
    return d;
}

// Measuring and drawing contexts must both pass through here; with different settings, text would
// no longer fit the space laid out for it. Pango keeps its own copy of the options, so they can be
// destroyed at once.
void ConfigureContext(PangoContext* context)
{
    pango_cairo_context_set_resolution(context, kDpi);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
}

// One measuring context a thread, configured like the drawing contexts.
PangoContext* MeasureContext()
{
    // Built at a thread's first measurement and kept until the thread ends, so contexts are not
    // shared between threads.
    thread_local std::unique_ptr<PangoContext, GObjectUnref> context = [] {
        std::unique_ptr<PangoContext, GObjectUnref> c(
            pango_font_map_create_context(pango_cairo_font_map_get_default()));
        ConfigureContext(c.get());
        return c;
    }();
    return context.get();
}

std::unique_ptr<PangoLayout, GObjectUnref> MakeLayout(PangoContext* context, const TextShape& t)
{
    std::unique_ptr<PangoLayout, GObjectUnref> layout(pango_layout_new(context));
    // Pango copies the description, so the temporary may go at the end of the statement.
    pango_layout_set_font_description(layout.get(), Describe(t.font).get());
    pango_layout_set_text(layout.get(), t.text.c_str(), static_cast<int>(t.text.size()));
    // No layout width is set, so this only lines up the lines of a multi-line text with each
    // other. Where the block sits relative to its anchor is decided by AlignFactor in Draw.
    pango_layout_set_alignment(layout.get(),
        t.hAlign == Align::kStart        ? PANGO_ALIGN_LEFT
            : t.hAlign == Align::kCentre ? PANGO_ALIGN_CENTER
                                         : PANGO_ALIGN_RIGHT);
    return layout;
}

void SetColor(cairo_t* cr, Argb c)
{
    cairo_set_source_rgba(
        cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
}

// The share of the text's width or height by which it is moved back from its anchor: a centred
// text 40 wide starts 20 to the left.
double AlignFactor(Align a)
{
    return a == Align::kStart ? 0.0 : a == Align::kCentre ? 0.5 : 1.0;
}

void Draw(cairo_t* cr, PangoContext*, const BoxShape& b)
{
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    if (b.fill >> 24) {
        SetColor(cr, b.fill);
        cairo_fill_preserve(cr);
    }
    if (b.edge >> 24) {
        SetColor(cr, b.edge);
        cairo_set_line_width(cr, b.edgeWidth);
        cairo_stroke_preserve(cr);
    }
    // Fill and stroke both preserve the path, so it has to be dropped here or it would become part
    // of the next shape.
    cairo_new_path(cr);
}

void Draw(cairo_t* cr, PangoContext*, const LineShape& l)
{
    if (l.points.size() < 2 || !(l.color >> 24))
        return;
    cairo_move_to(cr, l.points[0].x, l.points[0].y);
    for (std::size_t i = 1; i < l.points.size(); ++i)
        cairo_line_to(cr, l.points[i].x, l.points[i].y);
    // A polyline that ends where it starts is drawn closed (no notch at the corner).
    if (l.points.size() > 2 && l.points.front().x == l.points.back().x && l.points.front().y == l.points.back().y)
        cairo_close_path(cr);
    SetColor(cr, l.color);
    cairo_set_line_width(cr, l.width);
    // Round joins keep sharp turns of a polyline from growing long spikes.
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

void Draw(cairo_t* cr, PangoContext* context, const TextShape& t)
{
    if (t.text.empty() || !(t.color >> 24))
        return;
    auto layout = MakeLayout(context, t);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
    cairo_save(cr);
    // The origin moves to the anchor before the rotation, and the alignment offset is applied in
    // the turned frame, so the text turns about its anchor. Cairo's positive angles run clockwise
    // on screen; with the minus sign, an angle of 90 makes text read upwards.
    cairo_translate(cr, t.at.x, t.at.y);
    cairo_rotate(cr, -t.angle * std::numbers::pi / 180.0);
    cairo_move_to(cr, -AlignFactor(t.hAlign) * logical.width, -AlignFactor(t.vAlign) * logical.height);
    SetColor(cr, t.color);
    pango_cairo_show_layout(cr, layout.get());
    cairo_restore(cr);
}

void SectorPath(cairo_t* cr, const SectorShape& s, double dy)
{
    // Angles run clockwise from twelve o'clock; cairo's run clockwise from three o'clock.
    const double a0 = (s.startDeg - 90.0) * std::numbers::pi / 180.0;
    const double a1 = (s.endDeg - 90.0) * std::numbers::pi / 180.0;
    cairo_save(cr);
    cairo_translate(cr, s.centre.x, s.centre.y + dy);
    // Squeezes the circle into an ellipse. The path keeps its points when the state is restored,
    // so a stroke made afterwards has an even width instead of a squeezed one.
    cairo_scale(cr, 1.0, s.ry / std::max(s.rx, 1e-9));
    cairo_move_to(cr, 0, 0);
    cairo_arc(cr, 0, 0, s.rx, a0, a1);
    cairo_close_path(cr);
    cairo_restore(cr);
}

void Draw(cairo_t* cr, PangoContext*, const SectorShape& s)
{
    if (s.wall) {
        // Each colour channel is cut to three quarters and alpha is kept: 0xFFFF3333 becomes
        // 0xFFBF2626.
        const Argb dark = (s.fill & 0xFF000000) | ((((s.fill >> 16) & 0xFF) * 3 / 4) << 16)
            | ((((s.fill >> 8) & 0xFF) * 3 / 4) << 8) | ((s.fill & 0xFF) * 3 / 4);
        SetColor(cr, dark);
        // The wall is a stack of sectors one pixel apart, painted from the deepest up. It stops at
        // 1 because level 0 belongs to the top, which comes as a shape of its own.
        for (int d = static_cast<int>(s.depth); d >= 1; --d) {
            SectorPath(cr, s, d);
            cairo_fill(cr);
        }
        return;
    }
    SectorPath(cr, s, 0.0);
    SetColor(cr, s.fill);
    cairo_fill_preserve(cr);
    // A sector without an edge colour gets a faint black outline, about a quarter opaque, which
    // separates neighbouring slices.
    SetColor(cr, s.edge >> 24 ? s.edge : 0x40000000);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
}

void Check(cairo_status_t status, const char* what)
{
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("chart: ") + what + ": " + cairo_status_to_string(status));
}

void MarkerPath(cairo_t* cr, const MarkerShape& m)
{
    const double r = m.size / 2.0;
    if (m.shape == Symbol::kCircle) {
        // Without a new sub-path, cairo would join the arc to the current point with a line.
        cairo_new_sub_path(cr);
        cairo_arc(cr, m.at.x, m.at.y, r, 0, 2 * std::numbers::pi);
    } else {
        cairo_rectangle(cr, m.at.x - r, m.at.y - r, m.size, m.size);
    }
}

// Everything that affects the stamped image is compared, and the position is not. Exact comparison
// is intended, as one image serves the whole run.
bool SameStyle(const MarkerShape& a, const MarkerShape& b)
{
    return a.shape == b.shape && a.size == b.size && a.fill == b.fill && a.edge == b.edge && a.edgeWidth == b.edgeWidth;
}

// Runs of filled boxes without edges, and of markers of one style, go into one path filled (and stroked) once:
// thousands of bars or points then cost one rasterisation each instead of one per shape. Overlaps in one colour
// look the same either way.
std::size_t DrawRun(cairo_t* cr, const std::vector<Shape>& shapes, std::size_t i)
{
    // Returns the index after the run, or i itself when the shape does not start one, which tells
    // DrawShapes to draw it singly.
    if (const auto* box = std::get_if<BoxShape>(&shapes[i]); box && box->edge >> 24 == 0 && box->fill >> 24) {
        std::size_t j = i;
        for (; j < shapes.size(); ++j) {
            // The run ends at the first shape that differs, so the painting order among different
            // shapes is kept.
            const auto* b = std::get_if<BoxShape>(&shapes[j]);
            if (!b || b->fill != box->fill || b->edge >> 24)
                break;
            cairo_rectangle(cr, b->x, b->y, b->w, b->h);
        }
        SetColor(cr, box->fill);
        cairo_fill(cr);
        return j;
    }
    if (const auto* marker = std::get_if<MarkerShape>(&shapes[i])) {
        // One marker drawn into a small image, stamped at each point of the run (centred on its nearest pixel).
        const double extent = marker->size + std::max(0.0, marker->edgeWidth) + 2.0;
        // Setting the lowest bit makes the side odd, so there is a middle pixel. Size 7 with edge
        // 1 gives 10, then 11, and the marker is centred at 5.5.
        const int side = static_cast<int>(std::ceil(extent)) | 1;
        SurfacePtr sprite(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side));
        {
            std::unique_ptr<cairo_t, CairoDestroy> sc(cairo_create(sprite.get()));
            MarkerShape centred = *marker;
            centred.at = {side / 2 + 0.5, side / 2 + 0.5};
            MarkerPath(sc.get(), centred);
            if (marker->fill >> 24) {
                SetColor(sc.get(), marker->fill);
                cairo_fill_preserve(sc.get());
            }
            if (marker->edge >> 24 && marker->edgeWidth > 0) {
                SetColor(sc.get(), marker->edge);
                cairo_set_line_width(sc.get(), marker->edgeWidth);
                cairo_stroke_preserve(sc.get());
            }
        }
        cairo_surface_flush(sprite.get());
        // Stamped straight into the target's pixels (premultiplied OVER): a cairo fill per point would cost ten
        // times more with ten thousand points.
        cairo_surface_t* target = cairo_get_target(cr);
        // Pending cairo drawing must reach the memory before the pixels are touched directly, and
        // the surface is marked dirty afterwards so cairo notices the change. This needs an image
        // surface with 32-bit ARGB pixels, and it bypasses any clip or transform set on cr;
        // DrawShapes sets neither.
        cairo_surface_flush(target);
        unsigned char* dst = cairo_image_surface_get_data(target);
        const int dstStride = cairo_image_surface_get_stride(target);
        const int w = cairo_image_surface_get_width(target);
        const int h = cairo_image_surface_get_height(target);
        const unsigned char* src = cairo_image_surface_get_data(sprite.get());
        const int srcStride = cairo_image_surface_get_stride(sprite.get());
        std::size_t j = i;
        for (; j < shapes.size(); ++j) {
            const auto* m = std::get_if<MarkerShape>(&shapes[j]);
            if (!m || !SameStyle(*m, *marker))
                break;
            // A point without a finite position is not drawn but still belongs to the run, so it
            // does not split it.
            if (!std::isfinite(m->at.x) || !std::isfinite(m->at.y))
                continue;
            // With side 11, x = 10.7 gives 5, so the image covers pixels 5 to 15 around pixel 10.
            // The test below is done in double because converting a value outside the range of int
            // is undefined.
            const double fx = std::floor(m->at.x) - side / 2;
            const double fy = std::floor(m->at.y) - side / 2;
            if (fx >= w || fy >= h || fx + side <= 0 || fy + side <= 0)
                continue;
            const int x0 = static_cast<int>(fx);
            const int y0 = static_cast<int>(fy);
            // Clips the image to the target: with y0 = -3 the first row copied is row 3.
            for (int sy = std::max(0, -y0); sy < side && y0 + sy < h; ++sy) {
                const auto* srow = reinterpret_cast<const std::uint32_t*>(src + std::size_t(sy) * srcStride);
                auto* drow = reinterpret_cast<std::uint32_t*>(dst + std::size_t(y0 + sy) * dstStride);
                for (int sx = std::max(0, -x0); sx < side && x0 + sx < w; ++sx) {
                    const std::uint32_t sp = srow[sx];
                    const std::uint32_t sa = sp >> 24;
                    if (sa == 0)
                        continue;
                    std::uint32_t& dp = drow[x0 + sx];
                    if (sa == 255) {
                        dp = sp;
                        continue;
                    }
                    std::uint32_t out = 0;
                    for (int shift = 0; shift < 32; shift += 8) {
                        const std::uint32_t d = (dp >> shift) & 0xFF;
                        // Source plus the destination weighted by what the source lets through,
                        // rounded. With sa = 128, a channel of 128 over 255 gives 128 + 127 = 255.
                        // The cap below keeps a channel from spilling into the next one.
                        const std::uint32_t v = ((sp >> shift) & 0xFF) + (d * (255 - sa) + 127) / 255;
                        out |= std::min<std::uint32_t>(v, 255) << shift;
                    }
                    dp = out;
                }
            }
        }
        cairo_surface_mark_dirty(target);
        return j;
    }
    return i;
}

// Markers are always drawn in runs (DrawRun), even a run of one.
void Draw(cairo_t*, PangoContext*, const MarkerShape&)
{
}

// The drawing surface is kept a thread for the next chart of the same size: live charts are redrawn at one size
// many times a second, and fresh image memory costs more in page faults than the drawing itself.
// Clears the image surface and draws the shapes on it.
void DrawShapes(cairo_surface_t* surface, const std::vector<Shape>& shapes)
{
    Check(cairo_surface_status(surface), "creating the image");
    std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface));
    // The surface may still hold an earlier picture, so it is wiped to transparent before the
    // shapes are blended over it.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    std::unique_ptr<PangoContext, GObjectUnref> context(pango_cairo_create_context(cr.get()));
    ConfigureContext(context.get());
    for (std::size_t i = 0; i < shapes.size();) {
        if (const std::size_t next = DrawRun(cr.get(), shapes, i); next != i) {
            i = next;
            continue;
        }
        std::visit([&](const auto& s) { Draw(cr.get(), context.get(), s); }, shapes[i]);
        ++i;
    }
    // A cairo context keeps its first error and ignores later drawing, so one check at the end
    // covers all the calls above.
    Check(cairo_status(cr.get()), "drawing");
    cairo_surface_flush(surface);
}

// The surface stays owned by the thread. The next call on the same thread overwrites its pixels,
// or frees it when the size differs, so callers must copy what they need first.
cairo_surface_t* RenderSurface(const std::vector<Shape>& shapes, int width, int height)
{
    thread_local SurfacePtr surface;
    if (!surface || cairo_image_surface_get_width(surface.get()) != width
        || cairo_image_surface_get_height(surface.get()) != height) {
        surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    }
    DrawShapes(surface.get(), shapes);
    return surface.get();
}

} // namespace

TextSize MeasureText(const std::string& text, const Font& font)
{
    TextShape t;
    t.text = text;
    t.font = font;
    auto layout = MakeLayout(MeasureContext(), t);
    // Logical extents cover the line height and the advance, not the inked area, so "no" is as
    // high as "Ag" in the same font.
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
    return {double(logical.width), double(logical.height)};
}

// Counts the characters for which no glyph was found, even in fallback fonts; 0 means the text can
// be shown in full.
int UnknownGlyphs(const std::string& text, const Font& font)
{
    TextShape t;
    t.text = text;
    t.font = font;
    return pango_layout_get_unknown_glyphs_count(MakeLayout(MeasureContext(), t).get());
}

void BaseChart::RenderArgb(ArgbImage& image)
{
    image.width = width_;
    image.height = height_;
    image.pixels.resize(std::size_t(width_) * height_);
    if (image.pixels.empty()) {
        return;
    }
    // The surface only borrows the pixel vector, which must not be resized while it exists. A
    // stride of four bytes a pixel is what cairo asks for in this format. The caller gets
    // premultiplied values.
    SurfacePtr surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()),
                                                           CAIRO_FORMAT_ARGB32, width_, height_, width_ * 4));
    DrawShapes(surface.get(), Shapes());
}

RgbaImage BaseChart::RenderRgba()
{
    RgbaImage image;
    RenderRgba(image);
    return image;
}

void BaseChart::RenderRgba(RgbaImage& image)
{
    cairo_surface_t* surface = RenderSurface(Shapes(), width_, height_);
    image.width = width_;
    image.height = height_;
    // Four bytes a pixel without row padding, whereas the surface is walked by its own stride.
    image.pixels.resize(std::size_t(width_) * height_ * 4);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height_; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        std::uint8_t* outRow = image.pixels.data() + std::size_t(y) * width_ * 4;
        for (int x = 0; x < width_; ++x) {
            const std::uint32_t p = row[x]; // premultiplied ARGB in native order
            const std::uint32_t a = p >> 24;
            if (a == 255) {
                outRow[4 * x + 0] = static_cast<std::uint8_t>(p >> 16);
                outRow[4 * x + 1] = static_cast<std::uint8_t>(p >> 8);
                outRow[4 * x + 2] = static_cast<std::uint8_t>(p);
                outRow[4 * x + 3] = 255;
                continue;
            }
            // Undoes the premultiplication with rounding: a channel of 64 at alpha 128 gives 16384
            // / 128 = 128. Alpha 0 gives 0 and avoids the division.
            auto un = [a](std::uint32_t c) { return static_cast<std::uint8_t>(a == 0 ? 0 : (c * 255 + a / 2) / a); };
            outRow[4 * x + 0] = un((p >> 16) & 0xFF);
            outRow[4 * x + 1] = un((p >> 8) & 0xFF);
            outRow[4 * x + 2] = un(p & 0xFF);
            outRow[4 * x + 3] = static_cast<std::uint8_t>(a);
        }
    }
}

// Any format other than kPng throws invalid_argument, and a failure while drawing or encoding
// throws runtime_error.
std::vector<std::uint8_t> BaseChart::MakeChart(int format)
{
    if (format != kPng)
        throw std::invalid_argument("chart: only PNG output (format 0) is supported");
    cairo_surface_t* surface = RenderSurface(Shapes(), width_, height_);
    std::vector<std::uint8_t> bytes;
    Check(cairo_surface_write_to_png_stream(
              surface,
              [](void* closure, const unsigned char* data, unsigned int length) {
                  // Cairo delivers the file in pieces, so each call appends. The lambda captures
                  // nothing, as it has to convert to a C function pointer, and the vector comes in
                  // through closure.
                  auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
                  out->insert(out->end(), data, data + length);
                  return CAIRO_STATUS_SUCCESS;
              },
              &bytes),
        "encoding PNG");
    return bytes;
}

} // namespace kz::chart
