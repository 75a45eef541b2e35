// SVG drawings, drawn by librsvg at the requested size on white.
//
// The drawing is handed over as bytes with no file name: librsvg then resolves no relative
// or file reference, so a drawing can't pull in other files of the drive (or anything else
// on the machine); only pictures embedded as data: URLs are drawn.

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <memory>

#include "preview/src/engine.h"

namespace kv::preview::local {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

Error svg_error(std::string_view what, GError* raw) {
  std::unique_ptr<GError, GErrorFree> e(raw);
  std::string text = cat("the preview: ", what);
  if (e && e->message) text += cat(": ", e->message);
  return Error(text, ErrorKind::InvalidData);
}

}  // namespace

bool is_svg(std::span<const uint8_t> bytes) {
  std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 4096));
  size_t first = head.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  if (first == std::string_view::npos || head[first] != '<') return false;
  return head.find("<svg") != std::string_view::npos;
}

Result<Rgb> render_svg(std::span<const uint8_t> bytes, uint32_t max_px) {
  GError* err = nullptr;
  std::unique_ptr<RsvgHandle, void (*)(gpointer)> handle(rsvg_handle_new_from_data(bytes.data(), bytes.size(), &err),
                                                         g_object_unref);
  if (!handle) return svg_error("the SVG can't be read", err);
  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h)) {
    // Sizes in percent: the view box gives the shape.
    gboolean has_w = FALSE, has_h = FALSE, has_box = FALSE;
    RsvgLength lw{}, lh{};
    RsvgRectangle box{};
    rsvg_handle_get_intrinsic_dimensions(handle.get(), &has_w, &lw, &has_h, &lh, &has_box, &box);
    if (!has_box) return Error("the preview: the SVG has no size", ErrorKind::InvalidData);
    w = box.width;
    h = box.height;
  }
  auto size = fill(w, h, max_px);
  if (!size.ok()) return Error("the preview: the SVG has no size", ErrorKind::InvalidData);
  KV_CHECK(check_pixels(size->width, size->height, max_raster_pixels()));
  std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(size->width), int(size->height)), cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return Error("couldn't create a bitmap");
  std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr(cairo_create(surface.get()), cairo_destroy);
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  RsvgRectangle viewport{0, 0, double(size->width), double(size->height)};
  if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &err)) {
    return svg_error("the SVG can't be drawn", err);
  }
  cairo_surface_flush(surface.get());
  return from_argb32(cairo_image_surface_get_data(surface.get()), size->width, size->height,
                     size_t(cairo_image_surface_get_stride(surface.get())));
}

}  // namespace kv::preview::local
