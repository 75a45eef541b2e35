// Icons, drawings, fonts, older document formats and CMYK pictures: each kind draws upright
// at the right size, and a damaged file of each kind gives its error rather than a crash.

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstring>

#include "core/tests/temp_dir.h"
#include "preview/src/engine.h"
#include "preview/tests/fixtures.h"

namespace kv::preview {
namespace KV_UNITY_ID {

using testing::TempDir;

void put_le(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put_be(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void put(std::vector<uint8_t>& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Whether (x, y) of a w × h picture lies in its top-left quarter.
bool top_left(uint32_t x, uint32_t y, uint32_t w, uint32_t h) { return x < w / 2 && y < h / 2; }

// A bitmap of w × h pixels, red in the top-left quarter and blue elsewhere, in the layout
// Windows keeps them: BITMAPINFOHEADER, palette, rows from the bottom padded to 4 bytes.
// `bpp` 4 uses a palette of two colours; `mask_rows` adds the icon's 1-bit mask, with the
// bottom-right quarter transparent.
std::vector<uint8_t> dib(uint32_t w, uint32_t h, uint32_t bpp, bool mask_rows) {
  std::vector<uint8_t> b;
  put_le(b, 40, 4);
  put_le(b, w, 4);
  put_le(b, mask_rows ? h * 2 : h, 4);
  put_le(b, 1, 2);
  put_le(b, bpp, 2);
  for (int i = 0; i < 6; ++i) put_le(b, 0, 4);
  if (bpp == 4) {
    put_le(b, 0x000000FF, 4);  // 0: blue (stored B, G, R, 0)
    put_le(b, 0x00FF0000, 4);  // 1: red
    for (int i = 2; i < 16; ++i) put_le(b, 0, 4);
  }
  size_t stride = (size_t(w) * bpp + 31) / 32 * 4;
  for (uint32_t row = 0; row < h; ++row) {
    uint32_t y = h - 1 - row;
    std::vector<uint8_t> line(stride, 0);
    for (uint32_t x = 0; x < w; ++x) {
      bool red = top_left(x, y, w, h);
      if (bpp == 4) {
        line[x / 2] |= uint8_t((red ? 1 : 0) << (x % 2 ? 0 : 4));
      } else {
        line[x * 3] = red ? 0 : 255;
        line[x * 3 + 2] = red ? 255 : 0;
      }
    }
    b.insert(b.end(), line.begin(), line.end());
  }
  if (mask_rows) {
    size_t mstride = (size_t(w) + 31) / 32 * 4;
    for (uint32_t row = 0; row < h; ++row) {
      uint32_t y = h - 1 - row;
      std::vector<uint8_t> line(mstride, 0);
      for (uint32_t x = 0; x < w; ++x) {
        if (x >= w / 2 && y >= h / 2) line[x / 8] |= uint8_t(0x80 >> (x % 8));
      }
      b.insert(b.end(), line.begin(), line.end());
    }
  }
  return b;
}

std::vector<uint8_t> ico(const std::vector<std::vector<uint8_t>>& entries, const std::vector<uint32_t>& sides) {
  std::vector<uint8_t> b;
  put_le(b, 0, 2);
  put_le(b, 1, 2);
  put_le(b, entries.size(), 2);
  size_t offset = 6 + 16 * entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    put_le(b, sides[i] % 256, 1);
    put_le(b, sides[i] % 256, 1);
    put_le(b, 0, 2);
    put_le(b, 1, 2);
    put_le(b, 32, 2);
    put_le(b, entries[i].size(), 4);
    put_le(b, offset, 4);
    offset += entries[i].size();
  }
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  return b;
}

// One plane of an icns picture in literal runs of at most 128 bytes.
void packbits(std::vector<uint8_t>& b, const std::vector<uint8_t>& plane) {
  for (size_t at = 0; at < plane.size(); at += 128) {
    size_t n = std::min<size_t>(128, plane.size() - at);
    b.push_back(uint8_t(n - 1));
    b.insert(b.end(), plane.begin() + long(at), plane.begin() + long(at + n));
  }
}

// An icns family of the given entries.
std::vector<uint8_t> icns_of(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries) {
  std::vector<uint8_t> body;
  for (const auto& [type, data] : entries) {
    put(body, type);
    put_be(body, data.size() + 8, 4);
    body.insert(body.end(), data.begin(), data.end());
  }
  std::vector<uint8_t> b;
  put(b, "icns");
  put_be(b, body.size() + 8, 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A 16 × 16 run-length coded RGB picture (red top-left, blue elsewhere), and below it the
// 8-bit mask that clears its bottom-right quarter.
std::vector<uint8_t> is32_quarters() {
  std::vector<uint8_t> r, g, bl;
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      bool red = top_left(x, y, 16, 16);
      r.push_back(red ? 255 : 0);
      g.push_back(0);
      bl.push_back(red ? 0 : 255);
    }
  }
  std::vector<uint8_t> packed;
  packbits(packed, r);
  packbits(packed, g);
  packbits(packed, bl);
  return packed;
}
std::vector<uint8_t> s8mk_cut() {
  std::vector<uint8_t> mask;
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) mask.push_back(x >= 8 && y >= 8 ? 0 : 255);
  }
  return mask;
}

// An icns family: the 16 × 16 coded picture with its mask, and optionally a PNG file of a
// larger size.
std::vector<uint8_t> icns(const std::vector<uint8_t>& png) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> entries = {{"is32", is32_quarters()}, {"s8mk", s8mk_cut()}};
  if (!png.empty()) entries.emplace_back("ic07", png);
  return icns_of(entries);
}

// Rows of `bits`-bit palette indices, most significant first: `inside` in the top-left
// quarter, `outside` elsewhere.
std::vector<uint8_t> indexed(uint32_t w, uint32_t h, uint32_t bits, uint32_t inside, uint32_t outside) {
  std::vector<uint8_t> b(size_t(w) * h * bits / 8, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      size_t bit = (size_t(y) * w + x) * bits;
      b[bit / 8] |= uint8_t((top_left(x, y, w, h) ? inside : outside) << (8 - bits - bit % 8));
    }
  }
  return b;
}

// A 1-bit icns entry: the picture (black top-left quarter) and its mask, which clears the
// bottom-right quarter.
std::vector<uint8_t> mono_with_mask(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = indexed(w, h, 1, 1, 0);
  std::vector<uint8_t> mask(size_t(w) * h / 8, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (x < w / 2 || y < h / 2) mask[(size_t(y) * w + x) / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  b.insert(b.end(), mask.begin(), mask.end());
  return b;
}

// A property set holding one thumbnail in a Windows clipboard format: a bitmap (CF_DIB, 8),
// a metafile (CF_METAFILEPICT, 3) or an enhanced metafile (CF_ENHMETAFILE, 14).
std::vector<uint8_t> summary_with_thumbnail(const std::vector<uint8_t>& data, uint32_t format = 8) {
  std::vector<uint8_t> prop;
  put_le(prop, 71, 4);  // VT_CF
  put_le(prop, 8 + data.size(), 4);
  put_le(prop, 0xFFFFFFFF, 4);  // a Windows clipboard format...
  put_le(prop, format, 4);
  prop.insert(prop.end(), data.begin(), data.end());
  while (prop.size() % 4) prop.push_back(0);
  std::vector<uint8_t> b;
  put_le(b, 0xFFFE, 2);
  put_le(b, 0, 2);
  put_le(b, 0x00020105, 4);
  b.resize(b.size() + 16, 0);
  put_le(b, 1, 4);
  const uint8_t fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                             0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
  b.insert(b.end(), fmtid, fmtid + 16);
  put_le(b, 48, 4);
  put_le(b, 16 + prop.size(), 4);
  put_le(b, 1, 4);
  put_le(b, 17, 4);  // the thumbnail
  put_le(b, 16, 4);
  b.insert(b.end(), prop.begin(), prop.end());
  return b;
}

// An Office 97-2003 compound file with the given streams.
void write_ole(const std::string& path, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& streams) {
  gsf_init();
  GError* err = nullptr;
  GsfOutput* out = gsf_output_stdio_new(path.c_str(), &err);
  ASSERT_TRUE(out);
  GsfOutfile* ole = gsf_outfile_msole_new(out);
  for (const auto& [name, bytes] : streams) {
    GsfOutput* child = gsf_outfile_new_child(ole, name.c_str(), FALSE);
    gsf_output_write(child, bytes.size(), bytes.data());
    gsf_output_close(child);
    g_object_unref(child);
  }
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  g_object_unref(out);
}

// A DOS binary EPS: its 30-byte header, a line of PostScript and the TIFF or WMF preview.
std::vector<uint8_t> dos_eps(const std::vector<uint8_t>& tiff, const std::vector<uint8_t>& wmf = {}) {
  std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 60 30\n";
  std::vector<uint8_t> b = {0xC5, 0xD0, 0xD3, 0xC6};
  put_le(b, 30, 4);
  put_le(b, ps.size(), 4);
  put_le(b, wmf.empty() ? 0 : 30 + ps.size(), 4);
  put_le(b, wmf.size(), 4);
  put_le(b, tiff.empty() ? 0 : 30 + ps.size(), 4);
  put_le(b, tiff.size(), 4);
  put_le(b, 0xFFFF, 2);
  put(b, ps);
  b.insert(b.end(), tiff.begin(), tiff.end());
  b.insert(b.end(), wmf.begin(), wmf.end());
  return b;
}

// A WMF drawing of 60 × 30 units: blue, with a red top-left quarter, drawn without outlines.
// `placeable` puts the 22-byte header with its bounds first; without it, the thumbnail of an
// Office file gets its 8-byte size record (mapping mode and extent) first.
std::vector<uint8_t> wmf(bool placeable) {
  std::vector<uint8_t> recs;
  auto rec = [&](uint32_t function, std::initializer_list<int> params) {
    put_le(recs, 3 + params.size(), 4);
    put_le(recs, function, 2);
    for (int p : params) put_le(recs, uint16_t(p), 2);
  };
  auto brush = [&](uint32_t colorref) { rec(0x02FC, {0, int(colorref & 0xFFFF), int(colorref >> 16), 0}); };
  rec(0x020B, {0, 0});                // window origin (y, x)
  rec(0x020C, {30, 60});              // window extent
  rec(0x02FA, {5, 0, 0, 0, 0});       // a pen that draws nothing
  rec(0x012D, {0});                   // selected
  brush(0xFF0000);                    // blue (0x00BBGGRR)
  rec(0x012D, {1});
  rec(0x041B, {30, 60, 0, 0});        // rectangle: bottom, right, top, left
  rec(0x01F0, {1});                   // deleted
  brush(0x0000FF);                    // red
  rec(0x012D, {1});
  rec(0x041B, {15, 30, 0, 0});
  rec(0x0000, {});                    // end
  std::vector<uint8_t> b;
  if (placeable) {
    std::vector<uint8_t> head;
    put_le(head, 0x9AC6CDD7, 4);
    put_le(head, 0, 2);
    for (int v : {0, 0, 60, 30}) put_le(head, uint16_t(v), 2);
    put_le(head, 96, 2);  // units an inch
    put_le(head, 0, 4);
    uint16_t sum = 0;
    for (size_t i = 0; i < head.size(); i += 2) sum ^= uint16_t(head[i] | head[i + 1] << 8);
    put_le(head, sum, 2);
    b = head;
  } else {
    for (int v : {8, 1587, 793, 0}) put_le(b, uint16_t(v), 2);  // MM_ANISOTROPIC, in 0.01 mm
  }
  put_le(b, 1, 2);
  put_le(b, 9, 2);
  put_le(b, 0x0300, 2);
  put_le(b, (18 + recs.size()) / 2, 4);
  put_le(b, 2, 2);   // objects
  put_le(b, 8, 4);   // longest record in 16-bit words
  put_le(b, 0, 2);
  b.insert(b.end(), recs.begin(), recs.end());
  return b;
}

// The same drawing as an EMF of 60 × 30 device units.
std::vector<uint8_t> emf() {
  std::vector<uint8_t> recs;
  auto rec = [&](uint32_t type, std::initializer_list<int64_t> params) {
    put_le(recs, type, 4);
    put_le(recs, 8 + 4 * params.size(), 4);
    for (int64_t p : params) put_le(recs, uint64_t(p), 4);
  };
  rec(39, {1, 0, 0xFF0000, 0});        // brush 1: solid blue
  rec(37, {1});                        // selected
  rec(37, {0x80000008});               // the stock pen that draws nothing
  rec(43, {0, 0, 60, 30});             // rectangle: left, top, right, bottom
  rec(39, {2, 0, 0x0000FF, 0});        // brush 2: solid red
  rec(37, {2});
  rec(43, {0, 0, 30, 15});
  rec(14, {0, 16, 20});                // end
  std::vector<uint8_t> b;
  put_le(b, 1, 4);
  put_le(b, 88, 4);
  for (int v : {0, 0, 60, 30}) put_le(b, uint32_t(v), 4);      // bounds in device units
  for (int v : {0, 0, 1587, 793}) put_le(b, uint32_t(v), 4);   // frame in 0.01 mm
  put_le(b, 0x464D4520, 4);
  put_le(b, 0x10000, 4);
  put_le(b, 88 + recs.size(), 4);
  put_le(b, 9, 4);   // records
  put_le(b, 3, 2);   // handles
  put_le(b, 0, 2);
  for (int i = 0; i < 3; ++i) put_le(b, 0, 4);
  for (int v : {1920, 1080, 508, 286}) put_le(b, uint32_t(v), 4);  // the device in pixels and mm
  b.insert(b.end(), recs.begin(), recs.end());
  return b;
}

// A plain-text EPS whose preview of w × h at `depth` bits is black in the top-left quarter
// and white elsewhere (EPSI stores 0 as white), in comment lines of 32 hex digits.
std::vector<uint8_t> epsi(uint32_t w, uint32_t h, uint32_t depth) {
  size_t row_bytes = (size_t(w) * depth + 7) / 8;
  std::vector<uint8_t> bits(row_bytes * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (!top_left(x, y, w, h)) continue;
      size_t bit = size_t(x) * depth;
      bits[y * row_bytes + bit / 8] |= uint8_t(((1u << depth) - 1) << (8 - depth - bit % 8));
    }
  }
  std::string hex;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (i % 16 == 0) hex += "\n%";
    hex += "0123456789ABCDEF"[bits[i] >> 4];
    hex += "0123456789abcdef"[bits[i] & 15];
  }
  std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 " + std::to_string(w) + " " + std::to_string(h) +
                     "\n%%EndComments\n%%BeginPreview: " + std::to_string(w) + " " + std::to_string(h) + " " +
                     std::to_string(depth) + " " + std::to_string((bits.size() + 15) / 16) + hex +
                     "\n%%EndPreview\nnewpath 0 0 moveto showpage\n%%EOF\n";
  return bytes_of(text);
}

// A little-endian TIFF whose tiles all lie past the end of the file.
std::vector<uint8_t> tiles_moved_away(std::vector<uint8_t> tiff) {
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t(tiff.at(at + size_t(i))) << (8 * i);
    return v;
  };
  size_t ifd = le(4, 4);
  for (uint32_t i = 0, n = le(ifd, 2); i < n; ++i) {
    size_t e = ifd + 2 + 12 * i;
    if (le(e, 2) != 324) continue;  // TileOffsets, as 32-bit numbers
    uint32_t count = le(e + 4, 4);
    size_t at = count == 1 ? e + 8 : le(e + 8, 4);
    for (uint32_t k = 0; k < count; ++k) {
      for (int b = 0; b < 4; ++b) tiff.at(at + 4 * k + size_t(b)) = uint8_t(0x7FFFFFF0u >> (8 * b));
    }
  }
  return tiff;
}

// A font collection holding the one font of a TrueType file: the collection header before
// it, and every table offset moved past that header.
std::vector<uint8_t> ttc_of(std::vector<uint8_t> ttf) {
  uint32_t tables = uint32_t(ttf[4]) << 8 | ttf[5];
  for (uint32_t i = 0; i < tables; ++i) {
    size_t at = 12 + 16 * i + 8;
    uint32_t off = uint32_t(ttf[at]) << 24 | uint32_t(ttf[at + 1]) << 16 | uint32_t(ttf[at + 2]) << 8 | ttf[at + 3];
    off += 16;
    for (int k = 0; k < 4; ++k) ttf[at + size_t(k)] = uint8_t(off >> (24 - 8 * k));
  }
  std::vector<uint8_t> b;
  put(b, "ttcf");
  put_be(b, 0x00010000, 4);
  put_be(b, 1, 4);
  put_be(b, 16, 4);
  b.insert(b.end(), ttf.begin(), ttf.end());
  return b;
}

// A CMYK profile that turns every colour into sRGB green, so that a picture which comes
// out green was converted through its profile.
std::string green_cmyk_profile(const TempDir& dir) {
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(p, 2.1);
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsCIELab green_lab;
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab2Profile(nullptr);
  cmsHTRANSFORM t = cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_PERCEPTUAL, 0);
  const uint8_t green[3] = {0, 200, 0};
  cmsDoTransform(t, green, &green_lab, 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  cmsUInt16Number encoded[3];
  cmsFloat2LabEncodedV2(encoded, &green_lab);
  std::vector<cmsUInt16Number> table;
  for (int i = 0; i < 16; ++i) table.insert(table.end(), encoded, encoded + 3);
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  cmsPipelineInsertStage(lut, cmsAT_BEGIN, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table.data()));
  cmsWriteTag(p, cmsSigAToB0Tag, lut);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  std::string path = (dir / "green.icc").string();
  EXPECT_TRUE(cmsSaveProfileToFile(p, path.c_str()));
  cmsPipelineFree(lut);
  cmsCloseProfile(p);
  return path;
}

enum class Look {
  Quarters,     // red top-left quarter, blue elsewhere
  CutQuarters,  // the same with the bottom-right quarter transparent (white)
  LeftRed,      // red left half, blue right half
  Ink,          // dark letters on a white card
  Orange,
  Green,
  BlackQuarter,  // black top-left quarter, white elsewhere
  GreenQuarter,  // green top-left quarter, blue elsewhere
};

void check_look(const Rgb& rgb, Look look) {
  uint32_t w = rgb.width, h = rgb.height;
  auto near = [](const uint8_t* p, int r, int g, int b) {
    return std::abs(p[0] - r) < 60 && std::abs(p[1] - g) < 60 && std::abs(p[2] - b) < 60;
  };
  auto at = [&](double fx, double fy) { return pixel(rgb, uint32_t(fx * w), uint32_t(fy * h)); };
  switch (look) {
    case Look::Quarters:
    case Look::CutQuarters:
      EXPECT_TRUE(near(at(0.2, 0.2), 255, 0, 0));
      EXPECT_TRUE(near(at(0.8, 0.2), 0, 0, 255));
      EXPECT_TRUE(near(at(0.2, 0.8), 0, 0, 255));
      if (look == Look::Quarters) EXPECT_TRUE(near(at(0.8, 0.8), 0, 0, 255));
      else EXPECT_TRUE(near(at(0.8, 0.8), 255, 255, 255));
      break;
    case Look::LeftRed:
      EXPECT_TRUE(near(at(0.2, 0.5), 255, 0, 0));
      EXPECT_TRUE(near(at(0.8, 0.5), 0, 0, 255));
      break;
    case Look::Ink: {
      EXPECT_TRUE(near(at(0.02, 0.02), 255, 255, 255));
      EXPECT_TRUE(near(at(0.98, 0.98), 255, 255, 255));
      int dark = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) dark += pixel(rgb, x, y)[0] < 100;
      }
      EXPECT_GT(dark, int(w * h / 50));
      break;
    }
    case Look::BlackQuarter:
      EXPECT_TRUE(near(at(0.2, 0.2), 0, 0, 0));
      EXPECT_TRUE(near(at(0.8, 0.2), 255, 255, 255));
      EXPECT_TRUE(near(at(0.2, 0.8), 255, 255, 255));
      break;
    case Look::GreenQuarter:
      EXPECT_TRUE(near(at(0.2, 0.2), 0, 255, 0));
      EXPECT_TRUE(near(at(0.8, 0.8), 0, 0, 255));
      break;
    case Look::Orange: EXPECT_TRUE(near(at(0.5, 0.5), 255, 165, 0)); break;
    case Look::Green: EXPECT_TRUE(near(at(0.5, 0.5), 0, 200, 0)); break;
  }
}

TEST(PreviewFormats, EachKindDrawsUprightAtItsSize) {
  TempDir dir;
  auto file = [&](const std::string& name, std::span<const uint8_t> bytes) {
    std::string path = (dir / name).string();
    write_all(path, bytes);
    return path;
  };
  auto made = [&](const std::string& name, const std::string& command) {
    std::string path = (dir / name).string();
    run(command + " " + path);
    return path;
  };
  std::string quarters_png = made("q128.png", "/usr/bin/convert -size 128x128 xc:blue -fill red -draw 'rectangle 0,0 63,63'");
  std::string quarters_tif = made("q.tif", "/usr/bin/convert -size 60x30 xc:blue -fill red -draw 'rectangle 0,0 29,14'");
  std::string icc = green_cmyk_profile(dir);
  std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100'>"
      "<rect width='100' height='100' fill='red'/><rect x='100' width='100' height='100' fill='blue'/></svg>";
  std::string svg_box =
      "<?xml version='1.0'?>\n<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 50 100'>"
      "<rect width='25' height='100' fill='red'/><rect x='25' width='25' height='100' fill='blue'/></svg>";
  std::string ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::string xls = (dir / "summary.xls").string();
  write_ole(xls, {{"\005SummaryInformation", summary_with_thumbnail(dib(40, 20, 24, false))}, {"Workbook", {1, 2, 3}}});
  std::string wmf_xls = (dir / "wmf.xls").string(), emf_ppt = (dir / "emf.ppt").string();
  write_ole(wmf_xls, {{"\005SummaryInformation", summary_with_thumbnail(wmf(false), 3)}, {"Workbook", {1, 2, 3}}});
  write_ole(emf_ppt, {{"\005SummaryInformation", summary_with_thumbnail(emf(), 14)}, {"PowerPoint Document", {1, 2, 3}}});
  // A description said to start at the file's last byte, with no length: read up to a NUL, it
  // runs off the end.
  std::vector<uint8_t> emf_stray = emf();
  uint32_t last = uint32_t(emf_stray.size() - 1);
  std::memcpy(&emf_stray[64], &last, 4);
  std::string emf_stray_ppt = (dir / "emf-stray.ppt").string();
  write_ole(emf_stray_ppt, {{"\005SummaryInformation", summary_with_thumbnail(emf_stray, 14)}});

  struct Case {
    std::string name, path;
    uint32_t w, h;  // drawn at 512 px at most
    Look look;
  } cases[] = {
      {"ico of 4-bit and 24-bit bitmaps", file("pal.ico", ico({dib(16, 16, 24, true), dib(32, 32, 4, true)}, {16, 32})), 32, 32, Look::CutQuarters},
      {"ico with a PNG entry", file("png.ico", ico({dib(16, 16, 24, true), read_all(quarters_png)}, {16, 128})), 128, 128, Look::Quarters},
      {"ico made by ImageMagick", made("im.ico", "/usr/bin/convert " + quarters_png + " -define icon:auto-resize=48,16"), 48, 48, Look::Quarters},
      {"icns packed picture", file("packed.icns", icns({})), 16, 16, Look::CutQuarters},
      {"icns with a larger PNG", file("png.icns", icns(read_all(quarters_png))), 128, 128, Look::Quarters},
      // Standard palettes: red is 35 of 256 and 3 of 16, blue 210 and 6, green 185.
      {"icns 8-bit with the 1-bit mask of its size", file("icl8.icns", icns_of({{"icl8", indexed(32, 32, 8, 35, 210)}, {"ICN#", mono_with_mask(32, 32)}})), 32, 32, Look::CutQuarters},
      {"icns 4-bit, 16 × 12, without a mask", file("icm4.icns", icns_of({{"icm4", indexed(16, 12, 4, 3, 6)}})), 16, 12, Look::Quarters},
      {"icns 4-bit, 48 × 48, with its mask", file("ich4.icns", icns_of({{"ich#", mono_with_mask(48, 48)}, {"ich4", indexed(48, 48, 4, 3, 6)}})), 48, 48, Look::CutQuarters},
      {"icns 1-bit ICON", file("icon1.icns", icns_of({{"ICON", indexed(32, 32, 1, 1, 0)}})), 32, 32, Look::BlackQuarter},
      {"icns 1-bit ics# alone", file("ics1.icns", icns_of({{"ics#", mono_with_mask(16, 16)}})), 16, 16, Look::BlackQuarter},
      {"icns: 8-bit and 1-bit give way to a coded picture of their size", file("mix.icns", icns_of({{"ics#", mono_with_mask(16, 16)}, {"ics8", indexed(16, 16, 8, 185, 185)}, {"is32", is32_quarters()}, {"s8mk", s8mk_cut()}})), 16, 16, Look::CutQuarters},
      {"icns: a larger 8-bit entry before a smaller coded one", file("big8.icns", icns_of({{"is32", is32_quarters()}, {"ich8", indexed(48, 48, 8, 185, 210)}})), 48, 48, Look::GreenQuarter},
      {"svg with a size", file("pic.svg", bytes_of(svg)), 512, 256, Look::LeftRed},
      {"svg with a view box alone", file("box.svg", bytes_of(svg_box)), 256, 512, Look::LeftRed},
      {"TrueType font", ttf, 512, 512, Look::Ink},
      {"OpenType font", "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf", 512, 512, Look::Ink},
      {"font collection", file("fonts.ttc", ttc_of(read_all(ttf))), 512, 512, Look::Ink},
      {"Office 97-2003 thumbnail", xls, 40, 20, Look::Quarters},
      // libwmf measures a drawing with half a unit of pen around it: 61 × 31.
      {"Office 97-2003 thumbnail, WMF", wmf_xls, 512, 260, Look::Quarters},
      {"Office 97-2003 thumbnail, EMF", emf_ppt, 512, 256, Look::Quarters},
      {"EMF thumbnail whose description lies outside it", emf_stray_ppt, 512, 256, Look::Quarters},
      {"EPS with a WMF preview", file("wmf.eps", dos_eps({}, wmf(true))), 512, 260, Look::Quarters},
      {"EPS with a TIFF preview", file("page.eps", dos_eps(read_all(quarters_tif))), 60, 30, Look::Quarters},
      {"EPSI preview, 1 bit, rows padded", file("one.eps", epsi(61, 30, 1)), 61, 30, Look::BlackQuarter},
      {"EPSI preview, 2 bits", file("two.eps", epsi(61, 30, 2)), 61, 30, Look::BlackQuarter},
      {"EPSI preview, 4 bits", file("four.eps", epsi(61, 30, 4)), 61, 30, Look::BlackQuarter},
      {"EPSI preview, 8 bits", file("eight.eps", epsi(30, 61, 8)), 30, 61, Look::BlackQuarter},
      {"CMYK JPEG without a profile", made("cmyk.jpg", "/usr/bin/convert -size 30x20 xc:orange -colorspace CMYK"), 30, 20, Look::Orange},
      {"CMYK TIFF without a profile, 16 bits", made("cmyk.tif", "/usr/bin/convert -size 30x20 xc:orange -colorspace CMYK"), 30, 20, Look::Orange},
      {"CMYK JPEG with its profile", made("cmyk-icc.jpg", "/usr/bin/convert -size 30x20 xc:orange -colorspace CMYK -profile " + icc), 30, 20, Look::Green},
      {"CMYK TIFF with its profile, 8 bits", made("cmyk-icc.tif", "/usr/bin/convert -size 30x20 xc:orange -colorspace CMYK -depth 8 -profile " + icc), 30, 20, Look::Green},
      {"tiled CMYK TIFF without a profile, partial tiles", made("cmyk-tiles.tif", "/usr/bin/convert -size 60x30 xc:blue -fill red -draw 'rectangle 0,0 29,14' -colorspace CMYK -define tiff:tile-geometry=16x16"), 60, 30, Look::Quarters},
      {"tiled CMYK TIFF with its profile, 8 bits", made("cmyk-icc-tiles.tif", "/usr/bin/convert -size 30x20 xc:orange -colorspace CMYK -depth 8 -define tiff:tile-geometry=16x16 -profile " + icc), 30, 20, Look::Green},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = render(c.path, 512);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    Rgb rgb = check_preview(*p, 512);
    EXPECT_EQ(rgb.width, c.w);
    EXPECT_EQ(rgb.height, c.h);
    if (rgb.width == c.w && rgb.height == c.h) check_look(rgb, c.look);
    // Small requests fit too, keeping the shape within a pixel.
    auto small = render(c.path, 12);
    ASSERT_TRUE(small.ok()) << small.error().to_string();
    check_preview(*small, 12);
    Dims want = fit(c.w, c.h, 12);
    EXPECT_NEAR(double(small->width), double(want.width), 1.0);
    EXPECT_NEAR(double(small->height), double(want.height), 1.0);
  }
}

// A drawing is given no way to reach other files: pictures it names by path stay out.
TEST(PreviewFormats, DrawingsDontReadOtherFiles) {
  TempDir dir;
  std::string red = (dir / "red.png").string();
  run("/usr/bin/convert -size 10x10 xc:red " + red);
  for (const std::string& href : std::vector<std::string>{"file://" + red, "red.png", red}) {
    SCOPED_TRACE(href);
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
                      "width='40' height='40'><image width='40' height='40' xlink:href='" + href + "'/></svg>";
    std::string path = (dir / "ref.svg").string();
    write_all(path, bytes_of(svg));
    auto p = render(path, 40);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    Rgb rgb = check_preview(*p, 40);
    EXPECT_GT(pixel(rgb, 20, 20)[1], 245);
  }
}

TEST(PreviewFormats, DamagedFilesGiveTheirError) {
  TempDir dir;
  std::vector<uint8_t> garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
  auto with_head = [&](std::string_view head) {
    std::vector<uint8_t> b(head.begin(), head.end());
    b.insert(b.end(), garbage.begin(), garbage.end());
    return b;
  };
  std::vector<uint8_t> bad_icns;
  put(bad_icns, "icns");
  put_be(bad_icns, 1000, 4);
  put(bad_icns, "it32");
  put_be(bad_icns, 40, 4);
  bad_icns.resize(48, 0x80);  // runs that end long before the picture is whole
  std::vector<uint8_t> bad_ico = ico({dib(16, 16, 24, true)}, {16});
  bad_ico.resize(bad_ico.size() / 2);  // the entry runs past the end
  std::string doc = (dir / "plain.doc").string();
  write_ole(doc, {{"WordDocument", std::vector<uint8_t>(100, 1)}});
  std::vector<uint8_t> eps_off_end = dos_eps({});
  eps_off_end[24] = 0xFF;  // a TIFF preview of 255 bytes that isn't there
  std::string tiled = (dir / "tiled.tif").string();
  run("/usr/bin/convert -size 40x40 xc:orange -colorspace CMYK -define tiff:tile-geometry=16x16 " + tiled);
  std::vector<uint8_t> epsi_cut = epsi(40, 20, 8);
  epsi_cut.resize(epsi_cut.size() * 2 / 3);  // the hex digits end early
  std::vector<uint8_t> epsi_depth = epsi(40, 20, 8);
  epsi_depth[std::string_view(reinterpret_cast<const char*>(epsi_depth.data()), epsi_depth.size()).find(" 8 ") + 1] = '3';
  std::vector<uint8_t> wmf_cut = wmf(false);
  wmf_cut.resize(wmf_cut.size() / 2);  // records that stop in the middle
  std::string wmf_doc = (dir / "cut-wmf.xls").string(), emf_doc = (dir / "bad-emf.ppt").string();
  write_ole(wmf_doc, {{"\005SummaryInformation", summary_with_thumbnail(wmf_cut, 3)}});
  std::vector<uint8_t> emf_bad = emf();
  emf_bad.resize(88);
  emf_bad.insert(emf_bad.end(), garbage.begin(), garbage.end());
  write_ole(emf_doc, {{"\005SummaryInformation", summary_with_thumbnail(emf_bad, 14)}});
  std::vector<uint8_t> wmf_bad = wmf(true);
  wmf_bad.resize(40);
  wmf_bad.insert(wmf_bad.end(), garbage.begin(), garbage.end());
  std::vector<uint8_t> psd_two_channels = read_all(corpus("plain.psd"));
  psd_two_channels[13] = 2;  // an RGB picture of two channels
  std::string image_error = "the image decoder couldn't decode this image: not an icon this build can read";
  std::string none = "the preview has no thumbnail for this file";
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string want;  // the whole error, or its start when it ends in a space
  } cases[] = {
      {"bad.ico", bad_ico, image_error},
      {"bad.icns", bad_icns, image_error},
      {"short.icns", icns_of({{"icl8", std::vector<uint8_t>(1000, 35)}, {"ICN#", std::vector<uint8_t>(100, 255)}}), image_error},
      {"bad.svg", with_head("<svg xmlns='http://www.w3.org/2000/svg'><rect"), "the preview: the SVG can't be read: "},
      {"sizeless.svg", bytes_of("<svg xmlns='http://www.w3.org/2000/svg' width='50%'/>"), "the preview: the SVG has no size"},
      {"bad.ttf", with_head(std::string_view("\0\1\0\0", 4)), "the preview: the font can't be read"},
      {"bad.otf", with_head("OTTO"), "the preview: the font can't be read"},
      {"bad.doc", with_head("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), "the preview: the document can't be read"},
      {"bad.eps", dos_eps(with_head("II*")), "the preview: the EPS preview can't be read: "},
      {"cut.eps", eps_off_end, none},
      {"bad-wmf.eps", dos_eps({}, wmf_bad), "the preview: the metafile can't "},
      {"cut-preview.eps", epsi_cut, "the preview: the EPS preview can't be read"},
      {"odd-depth.eps", epsi_depth, "the preview: the EPS preview can't be read"},
      {"plain.eps", bytes_of("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n"), none},
      {"text.rtf", with_head("{\\rtf1\\ansi hello}"), none},
      {"two-channel.psd", psd_two_channels, "the image decoder couldn't decode this image: "},
      {"tiles.tif", tiles_moved_away(read_all(tiled)), "the image decoder couldn't decode this image: libtiff couldn't read the image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir / c.name).string();
    write_all(path, c.bytes);
    auto p = render(path, 64);
    ASSERT_FALSE(p.ok());
    if (c.want.ends_with(" ")) EXPECT_TRUE(p.error().to_string().starts_with(c.want)) << p.error().to_string();
    else EXPECT_EQ(p.error().to_string(), c.want);
  }
  auto p = render(doc, 64);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().to_string(), none);
  for (const std::string& path : {wmf_doc, emf_doc}) {
    auto bad = render(path, 64);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().to_string().starts_with("the preview: the metafile can't ")) << bad.error().to_string();
  }
}

}  // namespace
}  // namespace kv::preview
