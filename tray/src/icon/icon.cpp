#include "tray/src/icon/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "tray/app_icon_svg.h"

namespace kv::shell::icon {

namespace {

// The picture in a 48 × 48 design space, y downwards.
using F = float;

F dist_to_rect(F x, F y, F x0, F y0, F x1, F y1) {
  F dx = std::max({x0 - x, F(0), x - x1});
  F dy = std::max({y0 - y, F(0), y - y1});
  return std::sqrt(dx * dx + dy * dy);
}

// The inner rectangle R.
F dist_r(F x, F y) { return dist_to_rect(x, y, F(7.5), F(19.5), F(40.5), F(37.5)); }

F root(F v) { return std::sqrt(std::max(v, F(0))); }

// The top edge of the back panel: the folder's tab.
F top(F x) {
  if (x <= F(18.879)) return F(7.5);
  if (x <= F(19.939)) return F(9) - root(F(2.25) - (x - F(18.879)) * (x - F(18.879)));
  if (x <= F(22.061)) return x - F(12);
  if (x < F(23.121)) return F(9) + root(F(2.25) - (x - F(23.121)) * (x - F(23.121)));
  return F(10.5);
}

F hyp(F dx, F dy) { return std::sqrt(dx * dx + dy * dy); }

bool in_back(F x, F y) {
  if (x < F(4.5) || x > F(43.5) || y < top(x) || y > F(40.5)) return false;
  if (x < F(7.5) && y < F(10.5) && hyp(x - F(7.5), y - F(10.5)) > F(3)) return false;
  if (x > F(40.5) && y < F(13.5) && hyp(x - F(40.5), y - F(13.5)) > F(3)) return false;
  return true;
}

F dist_segment(F px, F py, F ax, F ay, F bx, F by) {
  F vx = bx - ax, vy = by - ay;
  F t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy);
  t = std::clamp(t, F(0), F(1));
  return hyp(px - (ax + t * vx), py - (ay + t * vy));
}

F cross(F ax, F ay, F bx, F by, F px, F py) { return (bx - ax) * (py - ay) - (by - ay) * (px - ax); }

// The arrow: the triangle (18, 24), (30, 24), (24, 32) widened by 1.5 on every side.
bool in_arrow(F x, F y) {
  const F ax = 18, ay = 24, bx = 30, by = 24, cx = 24, cy = 32;
  F d1 = cross(ax, ay, bx, by, x, y), d2 = cross(bx, by, cx, cy, x, y), d3 = cross(cx, cy, ax, ay, x, y);
  bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
  if (!(neg && pos)) return true;
  F d = std::min({dist_segment(x, y, ax, ay, bx, by), dist_segment(x, y, bx, by, cx, cy),
                  dist_segment(x, y, cx, cy, ax, ay)});
  return d <= F(1.5);
}

bool in_icon(F x, F y) {
  F r = dist_r(x, y);
  if (r <= F(3)) return !in_arrow(x, y);  // the front panel
  return r > F(6) && in_back(x, y);        // the back panel outside the gap zone
}

}  // namespace

platform::ui::Icon folder() {
  constexpr uint32_t kSide = 32;
  platform::ui::Icon icon{kSide, kSide, std::vector<uint8_t>(kSide * kSide * 4, 0), true};
  for (uint32_t py = 0; py < kSide; ++py) {
    for (uint32_t px = 0; px < kSide; ++px) {
      unsigned n = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          F sx = F(px) + F(i) / F(4) + F(0.125), sy = F(py) + F(j) / F(4) + F(0.125);
          n += in_icon(F(1.5) * sx, F(1.5) * sy) ? 1 : 0;
        }
      }
      icon.rgba[(py * kSide + px) * 4 + 3] = static_cast<uint8_t>(255 * n / 16);
    }
  }
  icon.svg = folder_svg();
  return icon;
}

std::string folder_svg() {
  // The shapes above as outlines, filled even-odd: the back panel down to the gap zone's
  // edge (corners of radius 6 around R), and the front panel with the widened arrow as
  // its hole (the triangle's sides moved out by 1.5, joined by arcs around its corners).
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 48 48\" "
         "color=\"#bebebe\">\n"
         "<path fill=\"currentColor\" fill-rule=\"evenodd\" d=\""
         "M7.5,7.5 H18.879 A1.5,1.5 0 0 1 19.939,7.939 L22.061,10.061 A1.5,1.5 0 0 0 23.121,10.5 H40.5 "
         "A3,3 0 0 1 43.5,13.5 V14.304 A6,6 0 0 0 40.5,13.5 H7.5 A6,6 0 0 0 4.5,14.304 V10.5 A3,3 0 0 1 7.5,7.5 Z "
         "M7.5,16.5 H40.5 A3,3 0 0 1 43.5,19.5 V37.5 A3,3 0 0 1 40.5,40.5 H7.5 A3,3 0 0 1 4.5,37.5 V19.5 "
         "A3,3 0 0 1 7.5,16.5 Z "
         "M18,22.5 H30 A1.5,1.5 0 0 1 31.2,24.9 L25.2,32.9 A1.5,1.5 0 0 1 22.8,32.9 L16.8,24.9 A1.5,1.5 0 0 1 18,22.5 Z"
         "\"/>\n</svg>\n";
}

namespace {

// The drawing as a PNG `side` pixels square; nothing when it can't be drawn here.
std::optional<std::string> app_png(int side) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return std::nullopt;
  gdk_pixbuf_loader_set_size(loader, side, side);
  const auto* bytes = reinterpret_cast<const guchar*>(kAppIconSvg);
  bool written = gdk_pixbuf_loader_write(loader, bytes, std::strlen(kAppIconSvg), nullptr);
  // Closed in every case; a loader that failed a write says so again here.
  bool read = gdk_pixbuf_loader_close(loader, nullptr) && written;
  std::optional<std::string> out;
  GdkPixbuf* picture = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  gchar* png = nullptr;
  gsize size = 0;
  if (picture && gdk_pixbuf_save_to_buffer(picture, &png, &size, "png", nullptr, nullptr)) {
    out = std::string(png, size);
    g_free(png);
  }
  g_object_unref(loader);
  return out;
}

}  // namespace

std::vector<links_handler::IconFile> app_icon_files() {
  const std::string name = links_handler::kIconName;
  std::vector<links_handler::IconFile> files = {{"scalable/apps/" + name + ".svg", kAppIconSvg}};
  for (int side : {48, 256}) {
    if (auto png = app_png(side))
      files.push_back({std::to_string(side) + "x" + std::to_string(side) + "/apps/" + name + ".png", std::move(*png)});
  }
  return files;
}

}  // namespace kv::shell::icon
