// Icon files: Windows .ico (and .cur) and Apple .icns. Each holds the same picture at
// several sizes; the largest one that decodes is drawn.
//
// ICO entries are PNG files or device-independent bitmaps of 1, 4, 8, 24 or 32 bits per
// pixel with a 1-bit transparency mask. ICNS entries are PNG or JPEG 2000 files, the
// older run-length coded RGB pictures (is32, il32, ih32, it32) with their 8-bit masks
// (s8mk, l8mk, h8mk, t8mk), the ARGB ones (ic04, ic05), and the oldest of 1, 4 and 8 bits
// per pixel (ICON, ICN#, icm#, ics#, ich# and their 4 and 8-bit kin) with 1-bit masks.

#include <algorithm>
#include <cstring>

#include "preview/src/bytes.h"
#include "preview/src/engine.h"

namespace kv::preview::local {

namespace {

constexpr std::string_view kPng = "\x89PNG\r\n\x1A\n";

bool starts(std::span<const uint8_t> b, std::string_view m) {
  return b.size() >= m.size() && std::memcmp(b.data(), m.data(), m.size()) == 0;
}

// An embedded PNG or JPEG 2000 file.
bool is_embedded_file(std::span<const uint8_t> b) {
  return starts(b, kPng) || starts(b, std::string_view("\0\0\0\x0CjP  ", 8)) || starts(b, "\xFF\x4F\xFF\x51");
}

Error bad_icon() { return Error("not an icon this build can read", ErrorKind::InvalidData); }

// RGBA rows from the top, put on white and fitted into max_px.
Result<Rgb> from_rgba(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, uint32_t max_px) {
  Rgb full{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  for (uint32_t y = 0; y < h; ++y) flatten_rgba(&rgba[size_t(y) * w * 4], w, &full.px[size_t(y) * w * 3]);
  return downscale(full, max_px);
}

// ---- ICO ----

// A bitmap entry: a BITMAPINFOHEADER, the palette, the colour rows and the mask rows, both
// from the bottom up, each row padded to 4 bytes.
Result<Rgb> ico_bitmap(std::span<const uint8_t> dib, uint32_t max_px) {
  Cursor c{dib};
  uint32_t header = uint32_t(c.le(4));
  int32_t w = int32_t(c.le(4)), h2 = int32_t(c.le(4));
  c.skip(2);
  uint32_t bpp = uint32_t(c.le(2)), compression = uint32_t(c.le(4));
  c.skip(12);
  uint32_t used = uint32_t(c.le(4));
  if (!c.ok || header < 40 || w <= 0 || h2 <= 1 || w > 1024 || h2 > 2048 || compression != 0) return bad_icon();
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return bad_icon();
  uint32_t width = uint32_t(w), height = uint32_t(h2) / 2;
  c.at = header;
  std::vector<uint32_t> palette;
  if (bpp <= 8) {
    uint32_t n = used ? std::min<uint32_t>(used, 1u << bpp) : 1u << bpp;
    for (uint32_t i = 0; i < n; ++i) palette.push_back(uint32_t(c.le(4)));
    if (!c.ok) return bad_icon();
  }
  size_t stride = (size_t(width) * bpp + 31) / 32 * 4;
  size_t mask_stride = (size_t(width) + 31) / 32 * 4;
  auto colours = c.bytes(stride * height);
  if (!c.ok) return bad_icon();
  // Some writers leave the mask out of 32-bit entries.
  auto mask = c.bytes(mask_stride * height);
  bool has_mask = c.ok;
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  bool any_alpha = false;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = colours.data() + size_t(height - 1 - y) * stride;
    uint8_t* out = &rgba[size_t(y) * width * 4];
    for (uint32_t x = 0; x < width; ++x, out += 4) {
      uint32_t bgra = 0;
      if (bpp == 32) {
        std::memcpy(&bgra, row + size_t(x) * 4, 4);
      } else if (bpp == 24) {
        bgra = uint32_t(row[x * 3]) | uint32_t(row[x * 3 + 1]) << 8 | uint32_t(row[x * 3 + 2]) << 16;
      } else {
        uint32_t bit = x * bpp;
        uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        bgra = index < palette.size() ? palette[index] & 0xFFFFFFu : 0;
      }
      out[0] = uint8_t(bgra >> 16);
      out[1] = uint8_t(bgra >> 8);
      out[2] = uint8_t(bgra);
      out[3] = bpp == 32 ? uint8_t(bgra >> 24) : 255;
      any_alpha |= out[3] != 0;
    }
  }
  // Pictures without alpha values of their own take their transparency from the mask.
  if (has_mask && (bpp != 32 || !any_alpha)) {
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = mask.data() + size_t(height - 1 - y) * mask_stride;
      for (uint32_t x = 0; x < width; ++x) {
        bool clear = (row[x / 8] >> (7 - x % 8)) & 1;
        rgba[(size_t(y) * width + x) * 4 + 3] = clear ? 0 : 255;
      }
    }
  } else if (!any_alpha) {
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  }
  return from_rgba(rgba, width, height, max_px);
}

}  // namespace

bool is_ico(std::span<const uint8_t> b) {
  return b.size() >= 6 && b[0] == 0 && b[1] == 0 && (b[2] == 1 || b[2] == 2) && b[3] == 0 && (b[4] | b[5]) != 0;
}

Result<Rgb> decode_ico(std::span<const uint8_t> bytes, uint32_t max_px) {
  Cursor c{bytes};
  c.skip(4);
  uint32_t count = uint32_t(c.le(2));
  struct Entry {
    uint32_t pixels, bpp;
    std::span<const uint8_t> data;
  };
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < count && c.ok; ++i) {
    uint32_t w = uint32_t(c.le(1)), h = uint32_t(c.le(1));
    c.skip(4);
    uint32_t bpp = uint32_t(c.le(2));
    uint64_t size = c.le(4), offset = c.le(4);
    if (!c.ok || offset >= bytes.size() || size > bytes.size() - offset || size == 0) continue;
    entries.push_back({(w ? w : 256) * (h ? h : 256), bpp, bytes.subspan(size_t(offset), size_t(size))});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.pixels != b.pixels ? a.pixels > b.pixels : a.bpp > b.bpp;
  });
  for (const Entry& e : entries) {
    auto rgb = is_embedded_file(e.data) ? decode_picture(e.data, max_px) : ico_bitmap(e.data, max_px);
    if (rgb.ok()) return rgb;
  }
  return bad_icon();
}

namespace {

// ---- ICNS ----

struct IcnsType {
  std::string_view type;
  uint32_t width, height;
  // 32: a PNG or JPEG 2000 file, or a run-length coded RGB or ARGB picture; 8, 4 and 1:
  // rows of palette indices (the system's standard palettes), 1 being black and white.
  uint32_t bits;
  // The separate mask: 8-bit for the coded RGB pictures, the second half of a 1-bit entry
  // for the indexed ones.
  std::string_view mask;
};
constexpr IcnsType kIcnsTypes[] = {
    {"ic10", 1024, 1024, 32, ""}, {"ic09", 512, 512, 32, ""}, {"ic14", 512, 512, 32, ""},
    {"ic08", 256, 256, 32, ""},   {"ic13", 256, 256, 32, ""}, {"ic07", 128, 128, 32, ""},
    {"it32", 128, 128, 32, "t8mk"}, {"ic12", 64, 64, 32, ""}, {"icp6", 64, 64, 32, ""},
    {"ih32", 48, 48, 32, "h8mk"}, {"ich8", 48, 48, 8, "ich#"}, {"ich4", 48, 48, 4, "ich#"},
    {"ich#", 48, 48, 1, "ich#"},  {"ic11", 32, 32, 32, ""},   {"icp5", 32, 32, 32, ""},
    {"ic05", 32, 32, 32, ""},     {"il32", 32, 32, 32, "l8mk"}, {"icl8", 32, 32, 8, "ICN#"},
    {"icl4", 32, 32, 4, "ICN#"},  {"ICN#", 32, 32, 1, "ICN#"}, {"ICON", 32, 32, 1, ""},
    {"icp4", 16, 16, 32, ""},     {"ic04", 16, 16, 32, ""},   {"is32", 16, 16, 32, "s8mk"},
    {"ics8", 16, 16, 8, "ics#"},  {"ics4", 16, 16, 4, "ics#"}, {"ics#", 16, 16, 1, "ics#"},
    {"icm8", 16, 12, 8, "icm#"},  {"icm4", 16, 12, 4, "icm#"}, {"icm#", 16, 12, 1, "icm#"},
};

// The system's standard 16-colour palette.
constexpr uint32_t kPalette4[16] = {0xFFFFFF, 0xFCF305, 0xFF6402, 0xDD0806, 0xF20884, 0x4600A5, 0x0000D4, 0x02ABEA,
                                    0x1FB714, 0x006411, 0x562C05, 0x90713A, 0xC0C0C0, 0x808080, 0x404040, 0x000000};

// The system's standard 256-colour palette: the 6 × 6 × 6 cube from white down (black left
// out), ten-step ramps of red, green, blue and grey without their ends, then black.
uint32_t palette8(uint32_t i) {
  if (i < 215) return (0xFF - 0x33 * (i / 36)) << 16 | (0xFF - 0x33 * (i / 6 % 6)) << 8 | (0xFF - 0x33 * (i % 6));
  if (i == 255) return 0;
  static constexpr uint32_t kRamp[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88, 0x77, 0x55, 0x44, 0x22, 0x11};
  uint32_t v = kRamp[(i - 215) % 10];
  switch ((i - 215) / 10) {
    case 0: return v << 16;
    case 1: return v << 8;
    case 2: return v;
    default: return v << 16 | v << 8 | v;
  }
}

// The icns flavour of PackBits: a byte below 128 copies that many plus one bytes, any other
// repeats the next byte that many minus 125 times. Fills `out` (n bytes) or fails.
bool unpack(Cursor& c, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    uint32_t k = uint32_t(c.le(1));
    if (!c.ok) return false;
    if (k < 128) {
      auto run = c.bytes(k + 1);
      if (!c.ok || run.size() > n - got) return false;
      std::memcpy(out + got, run.data(), run.size());
      got += run.size();
    } else {
      size_t len = k - 125;
      uint32_t v = uint32_t(c.le(1));
      if (!c.ok || len > n - got) return false;
      std::memset(out + got, int(v), len);
      got += len;
    }
  }
  return true;
}

Result<Rgb> icns_packed(const IcnsType& t, std::span<const uint8_t> data, std::span<const uint8_t> mask,
                        uint32_t max_px) {
  uint32_t side = t.width;
  size_t plane = size_t(side) * side;
  Cursor c{data};
  bool argb = t.type == "ic04" || t.type == "ic05";
  if (argb) {
    if (!starts(data, "ARGB")) return bad_icon();
    c.skip(4);
  } else if (t.type == "it32") {
    c.skip(4);
  }
  std::vector<uint8_t> planes(plane * 4, 255);
  // ARGB pictures carry alpha first; the others have it in a separate mask entry.
  for (int ch = argb ? 0 : 1; ch < 4; ++ch) {
    if (!unpack(c, planes.data() + plane * size_t(ch), plane)) return bad_icon();
  }
  if (!argb && mask.size() >= plane) std::memcpy(planes.data(), mask.data(), plane);
  std::vector<uint8_t> rgba(plane * 4);
  for (size_t i = 0; i < plane; ++i) {
    rgba[i * 4] = planes[plane + i];
    rgba[i * 4 + 1] = planes[plane * 2 + i];
    rgba[i * 4 + 2] = planes[plane * 3 + i];
    rgba[i * 4 + 3] = planes[i];
  }
  return from_rgba(rgba, side, side, max_px);
}

// Rows of palette indices, most significant bits first, with a 1-bit mask (1: opaque) when
// the family has one of that size.
Result<Rgb> icns_indexed(const IcnsType& t, std::span<const uint8_t> data, std::span<const uint8_t> mask,
                         uint32_t max_px) {
  size_t pixels = size_t(t.width) * t.height;
  size_t size = pixels * t.bits / 8;
  if (data.size() < size) return bad_icon();
  // A 1-bit entry holds its picture and then its mask.
  if (mask.size() < 2 * (pixels / 8)) mask = {};
  else mask = mask.subspan(pixels / 8, pixels / 8);
  std::vector<uint8_t> rgba(pixels * 4);
  uint32_t top = (1u << t.bits) - 1;
  for (size_t i = 0; i < pixels; ++i) {
    size_t bit = i * t.bits;
    uint32_t index = (data[bit / 8] >> (8 - t.bits - bit % 8)) & top;
    uint32_t rgb = t.bits == 8 ? palette8(index) : t.bits == 4 ? kPalette4[index] : index ? 0 : 0xFFFFFF;
    rgba[i * 4] = uint8_t(rgb >> 16);
    rgba[i * 4 + 1] = uint8_t(rgb >> 8);
    rgba[i * 4 + 2] = uint8_t(rgb);
    rgba[i * 4 + 3] = mask.empty() || (mask[i / 8] >> (7 - i % 8)) & 1 ? 255 : 0;
  }
  return from_rgba(rgba, t.width, t.height, max_px);
}

}  // namespace

Result<Rgb> decode_icns(std::span<const uint8_t> bytes, uint32_t max_px) {
  Cursor c{bytes};
  if (c.be(4) != 0x69636E73) return bad_icon();  // "icns"
  uint64_t total = std::min<uint64_t>(c.be(4), bytes.size());
  struct Found {
    const IcnsType* type;
    std::span<const uint8_t> data;
  };
  std::vector<Found> found;
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> all;
  for (int i = 0; i < 1000 && c.ok && c.at + 8 <= total; ++i) {
    auto type = c.bytes(4);
    uint64_t len = c.be(4);
    if (!c.ok || len < 8 || len - 8 > total - c.at) break;
    auto data = c.bytes(len - 8);
    std::string_view name(reinterpret_cast<const char*>(type.data()), 4);
    all.emplace_back(name, data);
    for (const IcnsType& t : kIcnsTypes) {
      if (t.type == name) found.push_back({&t, data});
    }
  }
  // Largest first; at one size, an embedded file, then a coded picture, then the indexed
  // ones from the deepest.
  auto rank = [](const Found& f) { return is_embedded_file(f.data) ? 64 : f.type->bits; };
  std::stable_sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
    uint32_t pa = a.type->width * a.type->height, pb = b.type->width * b.type->height;
    if (pa != pb) return pa > pb;
    return rank(a) > rank(b);
  });
  auto entry = [&](std::string_view name) {
    std::span<const uint8_t> data;
    for (const auto& [n, d] : all) {
      if (n == name) data = d;
    }
    return data;
  };
  for (const Found& f : found) {
    Result<Rgb> rgb = bad_icon();
    if (is_embedded_file(f.data)) {
      rgb = decode_picture(f.data, max_px);
    } else if (f.type->bits < 32) {
      rgb = icns_indexed(*f.type, f.data, entry(f.type->mask), max_px);
    } else if (!f.type->mask.empty() || f.type->type == "ic04" || f.type->type == "ic05") {
      rgb = icns_packed(*f.type, f.data, entry(f.type->mask), max_px);
    }
    if (rgb.ok()) return rgb;
  }
  return bad_icon();
}

}  // namespace kv::preview::local
