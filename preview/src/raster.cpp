/*
 * Turns decoded pictures into small RGB rasters, JPEGs and luma grids. A JPEG decode checks the
 * header's size against the source budget, picks a DCT scale, then passes one scanline at a time,
 * through a CmykConverter for CMYK files, into a Scaler that adds it to the output raster. An RGB
 * picture leaves the decode with its ICC profile attached but not applied, so converting it with
 * to_srgb is a separate step for the caller. The two pixel budgets are process-wide atomics.
 * libjpeg errors come back by longjmp, which dictates where the decoder and encoder declare their
 * locals.
 */
#include "preview/src/raster.h"

#include <jpeglib.h>
#include <lcms2.h>
#include <setjmp.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kv::preview {

namespace {
// The source budget is held against the size in a JPEG header, the raster budget against the
// picture a Scaler allocates. A 20000 × 10000 JPEG (200 million pixels) passes the first, but can
// be decoded only if its output stays within 120 million.
std::atomic<uint64_t> g_source_budget{400'000'000};
std::atomic<uint64_t> g_raster_budget{120'000'000};
}  // namespace

uint64_t max_source_pixels() { return g_source_budget.load(); }
uint64_t max_raster_pixels() { return g_raster_budget.load(); }
void set_pixel_budgets(uint64_t source, uint64_t raster) {
  g_source_budget.store(source);
  g_raster_budget.store(raster);
}

Dims fit(uint32_t w, uint32_t h, uint32_t max) {
  uint32_t longer = std::max(w, h);
  // Also catches a 0 × 0 picture, since max is then never below the longer side; the division
  // below can't meet a zero. Zero sides come out as 1.
  if (max >= longer) return {std::max(w, 1u), std::max(h, 1u)};
  auto side = [&](uint32_t s) {
    double v = std::round(double(max) / double(longer) * double(s));
    // A thin picture keeps at least one pixel: 10000 × 1 at max 100 gives a short side of
    // round(0.01) = 0, raised to 1.
    return std::min(max, std::max(1u, uint32_t(v)));
  };
  return {side(w), side(h)};
}

// Unlike fit, this also enlarges: 20 × 10 units at max 100 become 100 × 50.
Result<Dims> fill(double w, double h, uint32_t max) {
  // Written as a negated test so that NaN, which fails every comparison, is refused too.
  if (!(w > 0 && h > 0) || !std::isfinite(w) || !std::isfinite(h)) return Error("empty image");
  double scale = double(max) / std::max(w, h);
  auto side = [&](double v) { return uint32_t(std::clamp(std::round(v * scale), 1.0, double(max))); };
  return Dims{side(w), side(h)};
}

Status check_pixels(uint64_t w, uint64_t h, uint64_t budget) {
  if (w == 0 || h == 0) return Error("empty image");
  // Each side is compared before the product, so that two huge sides can't wrap the 64-bit
  // multiplication to a small number and slip through.
  if (w > budget || h > budget || w * h > budget) {
    return Error(cat("the image is too large to preview (", w, "×", h, ")"), ErrorKind::InvalidData);
  }
  return ok();
}

// Area averaging with scale factors of 1 or more: every source pixel falls into one or
// two destination pixels, split at the boundary between them.
struct Scaler::Impl {
  Dims from, to;
  // Source pixels per destination pixel, across and down. Both are at least 1 because make refuses
  // to enlarge; row depends on this when it splits a pixel over no more than two destinations.
  double rx = 1, ry = 1;
  std::vector<uint32_t> col_dst;  // destination column of each source column
  std::vector<float> col_w;       // the part of the source column that falls into it
  // hrow is the current source row already shrunk sideways. acc0 sums the destination row in
  // progress, and acc1 holds what has already spilled into the row below it.
  std::vector<float> hrow, acc0, acc1;
  uint32_t cur = 0;               // destination row that acc0 gathers
  Rgb out;

  // Finishes destination row `cur`: divides the sums by the source area of one pixel, rounds, and
  // makes the spill in acc1 the start of the next row.
  void emit() {
    if (cur >= to.height) return;
    uint8_t* dst = out.px.data() + size_t(cur) * to.width * 3;
    float norm = float(1.0 / (rx * ry));
    for (size_t i = 0; i < acc0.size(); ++i) {
      float v = acc0[i] * norm + 0.5f;
      dst[i] = uint8_t(std::clamp(v, 0.0f, 255.0f));
    }
    std::swap(acc0, acc1);
    std::fill(acc1.begin(), acc1.end(), 0.0f);
    ++cur;
  }

  // Shrinks the row sideways into hrow, then adds it to one or two destination rows by the same
  // split. Rows must come in order, because an emitted destination row can't be added to again.
  void row(const uint8_t* src, uint32_t y) {
    std::fill(hrow.begin(), hrow.end(), 0.0f);
    for (uint32_t x = 0; x < from.width; ++x) {
      uint32_t d = col_dst[x];
      float w = col_w[x];
      const uint8_t* p = src + size_t(x) * 3;
      float* h = hrow.data() + size_t(d) * 3;
      h[0] += w * p[0];
      h[1] += w * p[1];
      h[2] += w * p[2];
      // The bound matters in the last column, where rounding can leave w just under 1 with no
      // column to the right.
      if (w < 1.0f && d + 1 < to.width) {
        h[3] += (1.0f - w) * p[0];
        h[4] += (1.0f - w) * p[1];
        h[5] += (1.0f - w) * p[2];
      }
    }
    double top = double(y) / ry;
    uint32_t d = std::min(uint32_t(top), to.height - 1);
    double boundary = double(d + 1) * ry;
    // The share of this source row that lies above the boundary. With 5 rows going to 2, ry is
    // 2.5: row 2 starts at 2 and the boundary is 2.5, so half goes to row 0 and half to row 1.
    float w = float(std::min(1.0, boundary - double(y)));
    while (cur < d) emit();
    for (size_t i = 0; i < hrow.size(); ++i) acc0[i] += w * hrow[i];
    if (w < 1.0f) {
      for (size_t i = 0; i < hrow.size(); ++i) acc1[i] += (1.0f - w) * hrow[i];
    }
  }
};

Result<Scaler> Scaler::make(Dims from, Dims to) {
  if (from.width == 0 || from.height == 0 || to.width == 0 || to.height == 0 || to.width > from.width ||
      to.height > from.height) {
    return Error("bad scaling size");
  }
  // The raster budget applies to the destination, since that is the picture held whole; the source
  // may be larger.
  KV_CHECK(check_pixels(to.width, to.height, max_raster_pixels()));
  Scaler s;
  s.impl_ = std::make_unique<Impl>();
  Impl& m = *s.impl_;
  m.from = from;
  m.to = to;
  m.rx = double(from.width) / to.width;
  m.ry = double(from.height) / to.height;
  m.col_dst.resize(from.width);
  m.col_w.resize(from.width);
  // The column split is the same for each row, so it is worked out once. For 5 columns to 2, the
  // weights are 1, 1, 0.5 for column 0; the other half of source column 2 and columns 3 and 4 go
  // to column 1, giving each 2.5 columns.
  for (uint32_t x = 0; x < from.width; ++x) {
    uint32_t d = std::min(uint32_t(double(x) / m.rx), to.width - 1);
    m.col_dst[x] = d;
    m.col_w[x] = float(std::min(1.0, double(d + 1) * m.rx - double(x)));
  }
  m.hrow.assign(size_t(to.width) * 3, 0.0f);
  m.acc0 = m.hrow;
  m.acc1 = m.hrow;
  m.out.width = to.width;
  m.out.height = to.height;
  m.out.px.assign(size_t(to.width) * to.height * 3, 255);
  return s;
}

// Defined here, where Impl is complete; the header only declares it, and unique_ptr needs the full
// type to delete it.
Scaler::Scaler(Scaler&&) noexcept = default;
Scaler& Scaler::operator=(Scaler&&) noexcept = default;
Scaler::~Scaler() = default;

void Scaler::rows(const uint8_t* rgb, size_t stride, uint32_t y, uint32_t count) {
  // Rows past the source height are ignored, so row never sees a y outside the picture.
  for (uint32_t i = 0; i < count && y + i < impl_->from.height; ++i) impl_->row(rgb + stride * i, y + i);
}

// Emits the rows still being gathered, at least the last one, as row emits a destination row only
// when a later one begins. The raster is moved out, so call this once, after the last source row.
Rgb Scaler::take() {
  while (impl_->cur < impl_->to.height) impl_->emit();
  return std::move(impl_->out);
}

Result<Rgb> downscale(const Rgb& src, uint32_t max) {
  Dims to = fit(src.width, src.height, max);
  // A picture with a zero side doesn't match here, because fit raises that side to 1; Scaler::make
  // then refuses it.
  if (to == Dims{src.width, src.height}) return src;
  KV_TRY(Scaler s, Scaler::make({src.width, src.height}, to));
  s.rows(src.px.data(), size_t(src.width) * 3, 0, src.height);
  Rgb out = s.take();
  // The scaler handles pixels alone, so the profile has to be carried over for a later to_srgb.
  out.icc = src.icc;
  return out;
}

namespace {
void quiet_lcms() {
  // The handler is global to lcms2, so it is set once per process. Failures are noticed by the
  // null handles that lcms2 returns.
  static std::once_flag quiet;
  std::call_once(quiet, [] { cmsSetLogErrorHandler([](cmsContext, cmsUInt32Number, const char*) {}); });
}
}  // namespace

// transform_ stays null when the profile is missing, unreadable, not CMYK or unusable for a
// transform, and row then falls back to plain arithmetic. The profiles can be closed at once
// because an lcms2 transform doesn't need them after it is created.
CmykConverter::CmykConverter(std::span<const uint8_t> icc, bool inverted) : inverted_(inverted) {
  if (icc.empty()) return;
  quiet_lcms();
  cmsHPROFILE in = cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
  if (!in) return;
  if (cmsGetColorSpace(in) == cmsSigCmykData) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (srgb) {
      transform_ =
          cmsCreateTransform(in, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
      cmsCloseProfile(srgb);
    }
  }
  cmsCloseProfile(in);
}

CmykConverter::~CmykConverter() {
  if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

void CmykConverter::row(const uint8_t* cmyk, uint8_t* rgb, uint32_t w) const {
  if (transform_) {
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), cmyk, rgb, w);
    return;
  }
  for (uint32_t x = 0; x < w; ++x) {
    const uint8_t* p = cmyk + size_t(x) * 4;
    // k and v are the light left by the inks, 255 for none. With v = 200 and k = 128 the result is
    // (25600 + 127) / 255 = 100; adding 127 rounds to nearest.
    uint32_t k = inverted_ ? p[3] : 255 - p[3];
    for (int c = 0; c < 3; ++c) {
      uint32_t v = inverted_ ? p[c] : 255 - p[c];
      rgb[size_t(x) * 3 + c] = uint8_t((v * k + 127) / 255);
    }
  }
}

void to_srgb(Rgb& rgb) {
  if (rgb.icc.empty() || rgb.px.empty()) return;
  quiet_lcms();
  cmsHPROFILE in = cmsOpenProfileFromMem(rgb.icc.data(), cmsUInt32Number(rgb.icc.size()));
  if (!in) return;
  if (cmsGetColorSpace(in) == cmsSigRgbData) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM t = srgb ? cmsCreateTransform(in, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0) : nullptr;
    if (t) {
      size_t pixels = size_t(rgb.width) * rgb.height;
      // Converts in place, which works because both formats take 3 bytes a pixel. Runs of about a
      // million pixels keep the count within the 32-bit type lcms2 takes.
      for (size_t at = 0; at < pixels; at += 1u << 20) {
        size_t n = std::min<size_t>(pixels - at, 1u << 20);
        cmsDoTransform(t, rgb.px.data() + at * 3, rgb.px.data() + at * 3, cmsUInt32Number(n));
      }
      cmsDeleteTransform(t);
    }
    if (srgb) cmsCloseProfile(srgb);
  }
  cmsCloseProfile(in);
  // Dropped so that a second call doesn't convert the pixels again.
  rgb.icc.clear();
}

Rgb from_argb32(const uint8_t* data, uint32_t w, uint32_t h, size_t stride) {
  static_assert(std::endian::native == std::endian::little, "words are read as bytes in memory order");
  Rgb rgb{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* p = data + size_t(y) * stride;
    uint8_t* q = &rgb.px[size_t(y) * w * 3];
    for (uint32_t x = 0; x < w; ++x, p += 4, q += 3) {
      // In memory: blue, green, red, alpha; the colours already multiplied by alpha.
      uint32_t clear = 255u - p[3];
      q[0] = uint8_t(std::min<uint32_t>(255, p[2] + clear));
      q[1] = uint8_t(std::min<uint32_t>(255, p[1] + clear));
      q[2] = uint8_t(std::min<uint32_t>(255, p[0] + clear));
    }
  }
  return rgb;
}

void flatten_rgba(const uint8_t* rgba, uint32_t w, uint8_t* rgb) {
  for (uint32_t x = 0; x < w; ++x) {
    const uint8_t* p = rgba + size_t(x) * 4;
    uint32_t a = p[3];
    // Here the colour isn't premultiplied, so it is weighted by alpha first: black at alpha 128
    // gives (0 + 32385 + 127) / 255 = 127.
    for (int c = 0; c < 3; ++c) rgb[size_t(x) * 3 + c] = uint8_t((p[c] * a + 255 * (255 - a) + 127) / 255);
  }
}

Rgb orient(Rgb src, uint32_t o) {
  // 1 is already upright, and values outside the EXIF range are treated the same way.
  if (o < 2 || o > 8) return src;
  uint32_t w = src.width, h = src.height;
  bool turned = o >= 5;
  Rgb out;
  out.width = turned ? h : w;
  out.height = turned ? w : h;
  out.px.resize(src.px.size());
  out.icc = std::move(src.icc);
  // Walks the upright picture and looks up the stored pixel for each position. For orientation 6,
  // a 3 × 2 picture becomes 2 × 3 and its top left pixel comes from x 0, y 1, the stored bottom
  // left: a quarter turn clockwise.
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      uint32_t sx = x, sy = y;
      switch (o) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(&out.px[(size_t(y) * out.width + x) * 3], &src.px[(size_t(sy) * w + sx) * 3], 3);
    }
  }
  return out;
}

namespace {

struct JpegError {
  // Must stay the first member: libjpeg keeps a pointer to mgr, and on_jpeg_error casts it back to
  // the whole struct.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit doesn't return, and its default ends the process. The jump runs
// no destructors, so nothing that needs one may be created between setjmp and a libjpeg call that
// can fail.
void on_jpeg_error(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  c->err->format_message(c, e->text);
  longjmp(e->jump, 1);
}

// Drops warnings and traces, which libjpeg would print to stderr. Recoverable damage in a file
// therefore doesn't stop the decode.
void on_jpeg_message(j_common_ptr, int) {}

}  // namespace

Result<Preview> encode_jpeg(const Rgb& rgb, double quality) {
  if (rgb.width == 0 || rgb.height == 0 || rgb.px.size() < size_t(rgb.width) * rgb.height * 3) {
    return Error("bad image buffer");
  }
  jpeg_compress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.emit_message = on_jpeg_message;
  unsigned char* out = nullptr;
  unsigned long out_len = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return Error("JPEG encoding failed").context("JPEG encoding failed");
  }
  jpeg_create_compress(&c);
  // libjpeg allocates the output with malloc and may replace it as it grows; `out` and `out_len`
  // are final after jpeg_finish_compress, and the buffer is ours to free.
  jpeg_mem_dest(&c, &out, &out_len);
  c.image_width = rgb.width;
  c.image_height = rgb.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // Rounded, not truncated, because a product such as 0.29 * 100 lands just below 29. TRUE limits
  // the quantisation tables to what baseline JPEG allows.
  jpeg_set_quality(&c, std::clamp(int(std::lround(quality * 100)), 1, 100), TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.px.data() + size_t(c.next_scanline) * rgb.width * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Preview p;
  p.jpeg.assign(out, out + out_len);
  std::free(out);
  p.width = rgb.width;
  p.height = rgb.height;
  if (p.jpeg.empty()) return Error("JPEG encoding failed");
  return p;
}

namespace {

// The JPEG decode shared by files and memory: `attach` sets the source.
template <class Attach>
Result<Rgb> decode_jpeg_with(Attach attach, uint32_t at_least, uint32_t fit_to) {
  jpeg_decompress_struct d;
  JpegError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_jpeg_error;
  err.mgr.emit_message = on_jpeg_message;
  std::vector<uint8_t> line, rgb_line, icc_bytes;
  std::unique_ptr<Scaler> scaler;
  std::unique_ptr<CmykConverter> cmyk_to_rgb;
  Status refused;
  // Everything that outlives a jump back here is declared above.
  auto start = [&]() -> Status {
    // Runs right after the header is read, before jpeg_start_decompress allocates its working
    // memory.
    KV_CHECK(check_pixels(d.image_width, d.image_height, max_source_pixels()));
    return ok();
  };
  auto make_scaler = [&](uint32_t w, uint32_t h) -> Status {
    // With fit_to 0 the scaler works at 1:1 and just gathers the rows, still under the raster
    // budget.
    Dims to = fit_to ? fit(w, h, fit_to) : Dims{w, h};
    KV_TRY(Scaler s, Scaler::make({w, h}, to));
    scaler = std::make_unique<Scaler>(std::move(s));
    // Depends on output_components (4 for CMYK, 3 for RGB), so this has to run after
    // jpeg_start_decompress.
    line.resize(size_t(w) * d.output_components);
    rgb_line.resize(size_t(w) * 3);
    return ok();
  };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return Error(std::string("libjpeg: ") + err.text, ErrorKind::InvalidData);
  }
  jpeg_create_decompress(&d);
  // Progressive files keep every coefficient; beyond this the decode fails instead of growing.
  d.mem->max_memory_to_use = long(std::min<uint64_t>(384ull << 20, max_source_pixels()));
  attach(d);
  // Length 0 stores nothing but leaves libjpeg's own reading of APP14, which sets
  // saw_Adobe_marker. APP2 is saved in full because it carries the ICC profile; both calls must
  // precede jpeg_read_header.
  jpeg_save_markers(&d, JPEG_APP0 + 14, 0);
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&d);
    return Error("not a JPEG image", ErrorKind::InvalidData);
  }
  refused = start();
  if (!refused.ok()) {
    jpeg_destroy_decompress(&d);
    return refused.error();
  }
  bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
  // libjpeg can turn YCCK into CMYK but not into RGB, so the last step for both is left to
  // CmykConverter.
  d.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // Adobe's CMYK JPEGs store their values inverted (0 is full ink).
  bool adobe_inverted = d.saw_Adobe_marker;
  JOCTET* icc = nullptr;
  unsigned int icc_len = 0;
  if (jpeg_read_icc_profile(&d, &icc, &icc_len) && icc) icc_bytes.assign(icc, icc + icc_len);
  std::free(icc);
  if (cmyk) {
    cmyk_to_rgb = std::make_unique<CmykConverter>(icc_bytes, adobe_inverted);
    // This profile describes the inks and has been used; the rows that come out are RGB and must
    // not carry it.
    icc_bytes.clear();
  }
  d.scale_num = 8;
  d.scale_denom = 8;
  uint32_t longer = std::max(d.image_width, d.image_height);
  if (at_least > 0) {
    for (unsigned n = 1; n <= 8; ++n) {
      // Rounds up as libjpeg does for its scaled size. For a longer side of 4000 and at_least
      // 1000, n = 1 gives 500 and n = 2 gives 1000, so 2/8 is chosen. If no n reaches at_least,
      // 8/8 stands.
      if ((uint64_t(longer) * n + 7) / 8 >= at_least) {
        d.scale_num = n;
        break;
      }
    }
  }
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  uint32_t w = d.output_width, h = d.output_height;
  refused = make_scaler(w, h);
  if (!refused.ok()) {
    jpeg_destroy_decompress(&d);
    return refused.error();
  }
  while (d.output_scanline < h) {
    JSAMPROW row = line.data();
    uint32_t y = d.output_scanline;
    if (jpeg_read_scanlines(&d, &row, 1) != 1) break;
    const uint8_t* src = line.data();
    if (cmyk_to_rgb) {
      cmyk_to_rgb->row(line.data(), rgb_line.data(), w);
      src = rgb_line.data();
    }
    scaler->rows(src, 0, y, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  Rgb out = scaler->take();
  out.icc = std::move(icc_bytes);
  return out;
}

}  // namespace

// The result is not fitted: 4000 × 3000 with at_least 900 comes back as 1000 × 750, where
// decode_jpeg_file would go on to 900 × 675.
Result<Rgb> decode_jpeg(std::span<const uint8_t> bytes, uint32_t at_least) {
  return decode_jpeg_with(
      [&](jpeg_decompress_struct& d) { jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size())); },
      at_least, 0);
}

// Reads from the current position of `f` and leaves it open. A max_px of 0 means full size.
Result<Rgb> decode_jpeg_file(FILE* f, uint32_t max_px) {
  return decode_jpeg_with([&](jpeg_decompress_struct& d) { jpeg_stdio_src(&d, f); }, max_px, max_px);
}

double mean_luma(const Rgb& rgb) {
  if (rgb.px.empty()) return 0.0;
  // A step of at least 1 keeps the loops moving on small pictures; a height of 1000 gives a step
  // of 15 and 67 sampled rows.
  uint32_t ys = std::max(rgb.height / 64, 1u), xs = std::max(rgb.width / 64, 1u);
  double sum = 0;
  uint64_t n = 0;
  for (uint32_t y = 0; y < rgb.height; y += ys) {
    for (uint32_t x = 0; x < rgb.width; x += xs) {
      const uint8_t* p = &rgb.px[(size_t(y) * rgb.width + x) * 3];
      sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
      ++n;
    }
  }
  return n ? sum / double(n) / 255.0 : 0.0;
}

// Returns an empty grid, not an error, when the picture can't be scaled.
std::vector<uint8_t> luma_grid(const Rgb& full) {
  auto small = downscale(full, 64);
  if (!small.ok() || small->px.empty()) return {};
  const Rgb& b = *small;
  std::vector<uint8_t> out;
  out.reserve(256);
  for (uint32_t j = 0; j < 16; ++j) {
    uint32_t y0 = b.height * j / 16;
    // Each cell covers at least one row, so n below is never 0. A picture 4 pixels high has cells
    // 0 to 3 all read row 0; one 48 high has 3 rows a cell.
    uint32_t y1 = std::min(std::max(b.height * (j + 1) / 16, y0 + 1), b.height);
    for (uint32_t k = 0; k < 16; ++k) {
      uint32_t x0 = b.width * k / 16;
      uint32_t x1 = std::min(std::max(b.width * (k + 1) / 16, x0 + 1), b.width);
      double sum = 0;
      uint32_t n = 0;
      for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
          const uint8_t* p = &b.px[(size_t(y) * b.width + x) * 3];
          sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
          ++n;
        }
      }
      out.push_back(uint8_t(std::min(255.0, std::round(sum / n))));
    }
  }
  return out;
}

}  // namespace kv::preview
