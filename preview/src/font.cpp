// Font files (TrueType, OpenType, collections): a white card with "Aa" drawn in the font's
// first face by FreeType. A font without those letters shows its first two characters.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "preview/src/engine.h"

namespace kv::preview::local {

namespace {

// The card is square; beyond this side a larger request gets a card of this size.
constexpr uint32_t kMaxCard = 1024;

Error bad_font() { return Error("the preview: the font can't be read", ErrorKind::InvalidData); }

struct Library {
  FT_Library lib = nullptr;
  ~Library() {
    if (lib) FT_Done_FreeType(lib);
  }
};
struct Face {
  FT_Face face = nullptr;
  ~Face() {
    if (face) FT_Done_Face(face);
  }
};

// The two characters shown: "Aa", or the font's first two when it has no "A".
std::vector<FT_ULong> sample(FT_Face face) {
  if (FT_Get_Char_Index(face, 'A') && FT_Get_Char_Index(face, 'a')) return {'A', 'a'};
  std::vector<FT_ULong> out;
  FT_UInt index = 0;
  for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0 && out.size() < 2; c = FT_Get_Next_Char(face, c, &index)) {
    out.push_back(c);
  }
  return out;
}

// Calls draw(bitmap, left, top) for each glyph with the pen running along a baseline at 0.
template <class Draw>
bool each_glyph(FT_Face face, const std::vector<FT_ULong>& chars, Draw draw) {
  long pen = 0;
  for (FT_ULong c : chars) {
    if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) return false;
    FT_GlyphSlot g = face->glyph;
    draw(g->bitmap, pen + g->bitmap_left, long(g->bitmap_top));
    pen += g->advance.x >> 6;
  }
  return true;
}

// The coverage of one pixel of a rendered glyph, 0 to 255.
uint32_t coverage(const FT_Bitmap& b, uint32_t x, uint32_t y) {
  const uint8_t* row = b.buffer + long(y) * b.pitch;
  if (b.pitch < 0) row = b.buffer + long(b.rows - 1 - y) * -b.pitch;
  if (b.pixel_mode == FT_PIXEL_MODE_MONO) return (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
  if (b.pixel_mode == FT_PIXEL_MODE_GRAY) return b.num_grays > 1 ? row[x] * 255u / (b.num_grays - 1) : row[x];
  if (b.pixel_mode == FT_PIXEL_MODE_BGRA) return row[size_t(x) * 4 + 3];
  return 0;
}

}  // namespace

bool is_font(std::span<const uint8_t> b) {
  for (std::string_view magic : {std::string_view("\0\1\0\0", 4), std::string_view("OTTO"), std::string_view("true"),
                                 std::string_view("ttcf")}) {
    if (b.size() >= 4 && std::memcmp(b.data(), magic.data(), 4) == 0) return true;
  }
  return false;
}

Result<Rgb> render_font(std::span<const uint8_t> bytes, uint32_t max_px) {
  Library lib;
  if (FT_Init_FreeType(&lib.lib) != 0) return Error("couldn't allocate");
  Face f;
  if (bytes.size() > LONG_MAX || FT_New_Memory_Face(lib.lib, bytes.data(), FT_Long(bytes.size()), 0, &f.face) != 0) {
    return bad_font();
  }
  uint32_t side = std::min(max_px, kMaxCard);
  // Letters half the card's height; a font of fixed sizes only gets its nearest one.
  if (FT_Set_Pixel_Sizes(f.face, 0, std::max(1u, side / 2)) != 0) {
    if (f.face->num_fixed_sizes < 1 || FT_Select_Size(f.face, 0) != 0) return bad_font();
  }
  std::vector<FT_ULong> chars = sample(f.face);
  if (chars.empty()) return Error("the preview: the font has no characters", ErrorKind::InvalidData);
  // First pass: where the ink falls, to centre it on the card.
  long x0 = LONG_MAX, y0 = LONG_MAX, x1 = LONG_MIN, y1 = LONG_MIN;
  bool loaded = each_glyph(f.face, chars, [&](const FT_Bitmap& b, long left, long top) {
    if (b.width == 0 || b.rows == 0) return;
    x0 = std::min(x0, left);
    x1 = std::max(x1, left + long(b.width));
    y0 = std::min(y0, -top);
    y1 = std::max(y1, -top + long(b.rows));
  });
  if (!loaded) return bad_font();
  Rgb card{side, side, std::vector<uint8_t>(size_t(side) * side * 3, 255)};
  if (x0 > x1) return card;  // letters without ink
  // Ink wider than the card (a very wide font) is cut at the card's edges.
  long dx = (long(side) - (x1 - x0)) / 2 - x0, dy = (long(side) - (y1 - y0)) / 2 - y0;
  loaded = each_glyph(f.face, chars, [&](const FT_Bitmap& b, long left, long top) {
    for (uint32_t y = 0; y < b.rows; ++y) {
      long cy = -top + long(y) + dy;
      if (cy < 0 || cy >= long(side)) continue;
      for (uint32_t x = 0; x < b.width; ++x) {
        long cx = left + long(x) + dx;
        if (cx < 0 || cx >= long(side)) continue;
        uint8_t* p = &card.px[(size_t(cy) * side + size_t(cx)) * 3];
        uint32_t ink = coverage(b, x, y);
        // Darken only: overlapping letters keep the darker value.
        uint8_t v = uint8_t(255 - ink);
        for (int k = 0; k < 3; ++k) p[k] = std::min(p[k], v);
      }
    }
  });
  if (!loaded) return bad_font();
  return card;
}

}  // namespace kv::preview::local
