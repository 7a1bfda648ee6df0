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

constexpr double kDpi = 96.0;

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

std::unique_ptr<PangoFontDescription, FontDescriptionFree> Describe(const Font& font) {
  std::unique_ptr<PangoFontDescription, FontDescriptionFree> d(pango_font_description_new());
  pango_font_description_set_family(d.get(), font.family.c_str());
  pango_font_description_set_weight(d.get(), font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_size(d.get(), static_cast<int>(font.size * PANGO_SCALE));
  return d;
}

void ConfigureContext(PangoContext* context) {
  pango_cairo_context_set_resolution(context, kDpi);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
}

// One measuring context a thread, configured like the drawing contexts.
PangoContext* MeasureContext() {
  thread_local std::unique_ptr<PangoContext, GObjectUnref> context = [] {
    std::unique_ptr<PangoContext, GObjectUnref> c(pango_font_map_create_context(pango_cairo_font_map_get_default()));
    ConfigureContext(c.get());
    return c;
  }();
  return context.get();
}

std::unique_ptr<PangoLayout, GObjectUnref> MakeLayout(PangoContext* context, const TextShape& t) {
  std::unique_ptr<PangoLayout, GObjectUnref> layout(pango_layout_new(context));
  pango_layout_set_font_description(layout.get(), Describe(t.font).get());
  pango_layout_set_text(layout.get(), t.text.c_str(), static_cast<int>(t.text.size()));
  pango_layout_set_alignment(layout.get(), t.hAlign == Align::kStart    ? PANGO_ALIGN_LEFT
                                           : t.hAlign == Align::kCentre ? PANGO_ALIGN_CENTER
                                                                        : PANGO_ALIGN_RIGHT);
  return layout;
}

void SetColor(cairo_t* cr, Argb c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
}

double AlignFactor(Align a) { return a == Align::kStart ? 0.0 : a == Align::kCentre ? 0.5 : 1.0; }

void Draw(cairo_t* cr, PangoContext*, const BoxShape& b) {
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
  cairo_new_path(cr);
}

void Draw(cairo_t* cr, PangoContext*, const LineShape& l) {
  if (l.points.size() < 2 || !(l.color >> 24)) return;
  cairo_move_to(cr, l.points[0].x, l.points[0].y);
  for (std::size_t i = 1; i < l.points.size(); ++i) cairo_line_to(cr, l.points[i].x, l.points[i].y);
  // A polyline that ends where it starts is drawn closed (no notch at the corner).
  if (l.points.size() > 2 && l.points.front().x == l.points.back().x && l.points.front().y == l.points.back().y)
    cairo_close_path(cr);
  SetColor(cr, l.color);
  cairo_set_line_width(cr, l.width);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

void Draw(cairo_t* cr, PangoContext*, const MarkerShape& m) {
  const double r = m.size / 2.0;
  if (m.shape == Symbol::kCircle) {
    cairo_arc(cr, m.at.x, m.at.y, r, 0, 2 * std::numbers::pi);
  } else {
    cairo_rectangle(cr, m.at.x - r, m.at.y - r, m.size, m.size);
  }
  if (m.fill >> 24) {
    SetColor(cr, m.fill);
    cairo_fill_preserve(cr);
  }
  if (m.edge >> 24 && m.edgeWidth > 0) {
    SetColor(cr, m.edge);
    cairo_set_line_width(cr, m.edgeWidth);
    cairo_stroke_preserve(cr);
  }
  cairo_new_path(cr);
}

void Draw(cairo_t* cr, PangoContext* context, const TextShape& t) {
  if (t.text.empty() || !(t.color >> 24)) return;
  auto layout = MakeLayout(context, t);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
  cairo_save(cr);
  cairo_translate(cr, t.at.x, t.at.y);
  cairo_rotate(cr, -t.angle * std::numbers::pi / 180.0);
  cairo_move_to(cr, -AlignFactor(t.hAlign) * logical.width, -AlignFactor(t.vAlign) * logical.height);
  SetColor(cr, t.color);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
}

void SectorPath(cairo_t* cr, const SectorShape& s, double dy) {
  // Angles run clockwise from twelve o'clock; cairo's run clockwise from three o'clock.
  const double a0 = (s.startDeg - 90.0) * std::numbers::pi / 180.0;
  const double a1 = (s.endDeg - 90.0) * std::numbers::pi / 180.0;
  cairo_save(cr);
  cairo_translate(cr, s.centre.x, s.centre.y + dy);
  cairo_scale(cr, 1.0, s.ry / std::max(s.rx, 1e-9));
  cairo_move_to(cr, 0, 0);
  cairo_arc(cr, 0, 0, s.rx, a0, a1);
  cairo_close_path(cr);
  cairo_restore(cr);
}

void Draw(cairo_t* cr, PangoContext*, const SectorShape& s) {
  if (s.wall) {
    const Argb dark = (s.fill & 0xFF000000) | ((((s.fill >> 16) & 0xFF) * 3 / 4) << 16) |
                      ((((s.fill >> 8) & 0xFF) * 3 / 4) << 8) | ((s.fill & 0xFF) * 3 / 4);
    SetColor(cr, dark);
    for (int d = static_cast<int>(s.depth); d >= 1; --d) {
      SectorPath(cr, s, d);
      cairo_fill(cr);
    }
    return;
  }
  SectorPath(cr, s, 0.0);
  SetColor(cr, s.fill);
  cairo_fill_preserve(cr);
  SetColor(cr, s.edge >> 24 ? s.edge : 0x40000000);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
}

void Check(cairo_status_t status, const char* what) {
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("chart: ") + what + ": " + cairo_status_to_string(status));
}

SurfacePtr RenderSurface(const std::vector<Shape>& shapes, int width, int height) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  Check(cairo_surface_status(surface.get()), "creating the image");
  std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
  std::unique_ptr<PangoContext, GObjectUnref> context(pango_cairo_create_context(cr.get()));
  ConfigureContext(context.get());
  for (const Shape& shape : shapes) std::visit([&](const auto& s) { Draw(cr.get(), context.get(), s); }, shape);
  Check(cairo_status(cr.get()), "drawing");
  cairo_surface_flush(surface.get());
  return surface;
}

}  // namespace

TextSize MeasureText(const std::string& text, const Font& font) {
  TextShape t;
  t.text = text;
  t.font = font;
  auto layout = MakeLayout(MeasureContext(), t);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
  return {double(logical.width), double(logical.height)};
}

int UnknownGlyphs(const std::string& text, const Font& font) {
  TextShape t;
  t.text = text;
  t.font = font;
  return pango_layout_get_unknown_glyphs_count(MakeLayout(MeasureContext(), t).get());
}

RgbaImage BaseChart::RenderRgba() {
  SurfacePtr surface = RenderSurface(Shapes(), width_, height_);
  RgbaImage image;
  image.width = width_;
  image.height = height_;
  image.pixels.resize(std::size_t(width_) * height_ * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height_; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    std::uint8_t* outRow = image.pixels.data() + std::size_t(y) * width_ * 4;
    for (int x = 0; x < width_; ++x) {
      const std::uint32_t p = row[x];  // premultiplied ARGB in native order
      const std::uint32_t a = p >> 24;
      auto un = [a](std::uint32_t c) { return static_cast<std::uint8_t>(a == 0 ? 0 : (c * 255 + a / 2) / a); };
      outRow[4 * x + 0] = un((p >> 16) & 0xFF);
      outRow[4 * x + 1] = un((p >> 8) & 0xFF);
      outRow[4 * x + 2] = un(p & 0xFF);
      outRow[4 * x + 3] = static_cast<std::uint8_t>(a);
    }
  }
  return image;
}

std::vector<std::uint8_t> BaseChart::MakeChart(int format) {
  if (format != kPng) throw std::invalid_argument("chart: only PNG output (format 0) is supported");
  SurfacePtr surface = RenderSurface(Shapes(), width_, height_);
  std::vector<std::uint8_t> bytes;
  Check(cairo_surface_write_to_png_stream(
            surface.get(),
            [](void* closure, const unsigned char* data, unsigned int length) {
              auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
              out->insert(out->end(), data, data + length);
              return CAIRO_STATUS_SUCCESS;
            },
            &bytes),
        "encoding PNG");
  return bytes;
}

}  // namespace kz::chart
