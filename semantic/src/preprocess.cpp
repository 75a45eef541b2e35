#include "semantic/src/preprocess.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kv::semantic::preprocess {

namespace {

Error decode_error(std::string cause) {
  return Error(std::move(cause), ErrorKind::InvalidData).context("couldn't decode the image");
}

Status check_budget(uint64_t w, uint64_t h, uint64_t max_pixels) {
  if (w == 0 || h == 0) return decode_error("the picture has no pixels");
  if (w * h > max_pixels)
    return decode_error("the picture is " + std::to_string(w) + " × " + std::to_string(h) + ", more than " +
                        std::to_string(max_pixels) + " pixels");
  return ok();
}

Result<Picture> decode_jpeg(std::string_view bytes, uint64_t max_pixels) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return decode_error("couldn't start the JPEG decoder");
  int w = 0, h = 0, sub = 0, space = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(tj.get(), data, static_cast<unsigned long>(bytes.size()), &w, &h, &sub, &space) != 0)
    return decode_error(tjGetErrorStr2(tj.get()));
  KV_CHECK(check_budget(static_cast<uint64_t>(w), static_cast<uint64_t>(h), max_pixels));
  Picture p;
  p.width = static_cast<uint32_t>(w);
  p.height = static_cast<uint32_t>(h);
  p.channels = 3;
  p.bytes.resize(size_t{p.width} * p.height * 3);
  if (tjDecompress2(tj.get(), data, static_cast<unsigned long>(bytes.size()), p.bytes.data(), w, 0, h, TJPF_RGB,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL)
    return decode_error(tjGetErrorStr2(tj.get()));
  return p;
}

// libpng's reading state. Its errors jump back to the setjmp of the step that ran, so
// each step below is a small function with only trivially destroyed locals of its own.
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t at = 0;
  char message[160] = "the picture couldn't be read";
  ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// What one PNG chunk may hold once inflated: far more than a picture's own needs (its
// palette, transparency, colour profile), far less than a stranger's chunk may claim.
constexpr png_alloc_size_t kMaxPngChunk = 8u << 20;

void png_from_memory(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  if (n > r->size - r->at) png_error(png, "the picture is cut short");
  std::memcpy(out, r->data + r->at, n);
  r->at += n;
}

void png_failed(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Reads the header and sets the conversion to 8-bit RGB or RGBA: palettes and small
// grey levels expanded, transparency keys made alpha, grey made RGB, and 16-bit samples
// scaled to 8 bits as they stand (v × 255 / 65535, rounded). No gamma is applied: the
// samples keep the encoding they were stored in, as they do in an 8-bit file.
bool png_header(PngRead& r, uint32_t& width, uint32_t& height, uint32_t& channels) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_read_fn(r.png, &r, png_from_memory);
  png_read_info(r.png, r.info);
  png_set_expand(r.png);
  png_set_scale_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  width = png_get_image_width(r.png, r.info);
  height = png_get_image_height(r.png, r.info);
  channels = png_get_channels(r.png, r.info);
  return true;
}

bool png_pixels(PngRead& r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_image(r.png, rows);
  return true;
}

Result<Picture> decode_png(std::string_view bytes, uint64_t max_pixels) {
  PngRead r;
  r.data = reinterpret_cast<const unsigned char*>(bytes.data());
  r.size = bytes.size();
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_failed, png_warned);
  if (!r.png) return decode_error("couldn't start the PNG decoder");
  r.info = png_create_info_struct(r.png);
  if (!r.info) return decode_error("couldn't start the PNG decoder");
  // A chunk is taken in whole (a compressed one may inflate to far more than it holds): past
  // this size the picture is unreadable. Text and the other chunks the pixels never need are
  // skipped unread: libpng allocates (and clears) a text chunk's whole stated length, which
  // may be a gigabyte, before reading it.
  png_set_chunk_malloc_max(r.png, kMaxPngChunk);
  static constexpr png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0tIME\0bKGD\0hIST\0pHYs\0sBIT\0sPLT\0oFFs\0pCAL\0sCAL\0eXIf";
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, int(sizeof kSkipped / 5));
  uint32_t width = 0, height = 0, channels = 0;
  if (!png_header(r, width, height, channels)) return decode_error(r.message);
  KV_CHECK(check_budget(width, height, max_pixels));
  if (channels != 3 && channels != 4) return decode_error("the picture has " + std::to_string(channels) + " channels");
  Picture p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.bytes.resize(size_t{width} * height * channels);
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = p.bytes.data() + size_t{y} * width * channels;
  if (!png_pixels(r, rows.data())) return decode_error(r.message);
  return p;
}

// The Catmull-Rom cubic (a = −0.5).
double cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return (((x - 5) * x + 8) * x - 4) * a;
  return 0;
}

constexpr int kPrecision = 22;  // fixed-point bits of the coefficients

// Taps of one output position: the first input index and fixed-point weights.
struct Taps {
  uint32_t first = 0;
  std::vector<int32_t> k;
};

// Coefficients of output positions [from, from + count) of a resize from `in` to `out`:
// a support of 2 input pixels, widened by the scale factor when shrinking, weights
// normalised to sum 1, then rounded to fixed point.
std::vector<Taps> taps(uint32_t in, uint32_t out, uint32_t from, uint32_t count) {
  double scale = static_cast<double>(in) / out;
  double filterscale = std::max(scale, 1.0);
  double support = 2.0 * filterscale;
  std::vector<Taps> all(count);
  std::vector<double> w;
  for (uint32_t i = 0; i < count; ++i) {
    double center = (from + i + 0.5) * scale;
    auto xmin = static_cast<int64_t>(center - support + 0.5);
    auto xmax = static_cast<int64_t>(center + support + 0.5);
    xmin = std::max<int64_t>(xmin, 0);
    xmax = std::min<int64_t>(xmax, in);
    w.assign(static_cast<size_t>(std::max<int64_t>(xmax - xmin, 0)), 0.0);
    double sum = 0;
    for (size_t x = 0; x < w.size(); ++x) {
      w[x] = cubic((static_cast<double>(x) + static_cast<double>(xmin) - center + 0.5) / filterscale);
      sum += w[x];
    }
    Taps& t = all[i];
    t.first = static_cast<uint32_t>(xmin);
    t.k.resize(w.size());
    for (size_t x = 0; x < w.size(); ++x) {
      double v = sum != 0 ? w[x] / sum : w[x];
      t.k[x] = static_cast<int32_t>(v < 0 ? -0.5 + v * (1 << kPrecision) : 0.5 + v * (1 << kPrecision));
    }
  }
  return all;
}

uint8_t clip8(int64_t v) {
  v >>= kPrecision;
  return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

}  // namespace

Result<Picture> decode(std::string_view bytes, uint64_t max_pixels) {
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) return decode_png(bytes, max_pixels);
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8 &&
      static_cast<unsigned char>(bytes[2]) == 0xFF)
    return decode_jpeg(bytes, max_pixels);
  return decode_error("the bytes are neither a JPEG nor a PNG picture");
}

Picture to_rgb(const Picture& rgba) {
  if (rgba.channels != 4) return rgba;
  Picture out;
  out.width = rgba.width;
  out.height = rgba.height;
  out.channels = 3;
  size_t n = size_t{rgba.width} * rgba.height;
  out.bytes.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    unsigned a = rgba.bytes[i * 4 + 3];
    for (size_t c = 0; c < 3; ++c)
      out.bytes[i * 3 + c] = static_cast<uint8_t>((rgba.bytes[i * 4 + c] * a + 127) / 255);
  }
  return out;
}

Picture resize_window(const Picture& rgb, uint32_t out_w, uint32_t out_h, uint32_t left, uint32_t top,
                      uint32_t win_w, uint32_t win_h) {
  // Horizontal pass over the input rows the vertical pass will read, then the vertical pass.
  const uint32_t in_w = rgb.width, in_h = rgb.height;
  std::vector<Taps> hx, vy;
  uint32_t row0 = top, rows = win_h;
  if (out_h != in_h) {
    vy = taps(in_h, out_h, top, win_h);
    row0 = in_h;
    uint32_t row1 = 0;
    for (const Taps& t : vy) {
      row0 = std::min(row0, t.first);
      row1 = std::max<uint32_t>(row1, t.first + static_cast<uint32_t>(t.k.size()));
    }
    if (row1 < row0) row1 = row0;
    rows = row1 - row0;
  }
  // Intermediate: `rows` input rows from row0, with the window's columns.
  Picture mid;
  mid.width = win_w;
  mid.height = rows;
  mid.bytes.resize(size_t{win_w} * rows * 3);
  if (out_w != in_w) {
    hx = taps(in_w, out_w, left, win_w);
    for (uint32_t y = 0; y < rows; ++y) {
      const uint8_t* src = rgb.bytes.data() + size_t{row0 + y} * in_w * 3;
      uint8_t* dst = mid.bytes.data() + size_t{y} * win_w * 3;
      for (uint32_t x = 0; x < win_w; ++x) {
        const Taps& t = hx[x];
        for (int c = 0; c < 3; ++c) {
          int64_t ss = int64_t{1} << (kPrecision - 1);
          for (size_t i = 0; i < t.k.size(); ++i) ss += int64_t{src[(t.first + i) * 3 + static_cast<size_t>(c)]} * t.k[i];
          dst[x * 3 + static_cast<uint32_t>(c)] = clip8(ss);
        }
      }
    }
  } else {
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(mid.bytes.data() + size_t{y} * win_w * 3, rgb.bytes.data() + (size_t{row0 + y} * in_w + left) * 3,
                  size_t{win_w} * 3);
  }
  if (out_h == in_h) return mid;
  Picture out;
  out.width = win_w;
  out.height = win_h;
  out.bytes.resize(size_t{win_w} * win_h * 3);
  for (uint32_t y = 0; y < win_h; ++y) {
    const Taps& t = vy[y];
    for (size_t x = 0; x < size_t{win_w} * 3; ++x) {
      int64_t ss = int64_t{1} << (kPrecision - 1);
      for (size_t i = 0; i < t.k.size(); ++i)
        ss += int64_t{mid.bytes[(t.first - row0 + i) * win_w * 3 + x]} * t.k[i];
      out.bytes[size_t{y} * win_w * 3 + x] = clip8(ss);
    }
  }
  return out;
}

Pixels Pixels::clip(uint32_t size) {
  Pixels p;
  p.resize = Resize::ShorterSideThenCrop;
  p.size = size;
  const float mean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
  const float stdv[3] = {0.26862954f, 0.26130258f, 0.27577711f};
  std::copy(mean, mean + 3, p.mean);
  std::copy(stdv, stdv + 3, p.std);
  return p;
}

Pixels Pixels::siglip(uint32_t size) {
  Pixels p;
  p.resize = Resize::Squash;
  p.size = size;
  return p;
}

PreparedImage Pixels::prepare_rgb(const Pixels& recipe, const Picture& rgb) {
  const uint32_t s = recipe.size;
  const uint32_t w = std::max(rgb.width, 1u), h = std::max(rgb.height, 1u);
  Picture sized;
  const Picture* src = &rgb;
  if (recipe.resize == Resize::Squash) {
    if (w != s || h != s) {
      sized = resize_window(rgb, s, s, 0, 0, s, s);
      src = &sized;
    }
  } else {
    uint32_t W = s, H = s;
    if (w < h) H = static_cast<uint32_t>(uint64_t{s} * h / w);
    else if (h < w) W = static_cast<uint32_t>(uint64_t{s} * w / h);
    uint32_t left = (W - s) / 2, top = (H - s) / 2;
    if (W != w || H != h || left != 0 || top != 0) {
      sized = resize_window(rgb, W, H, left, top, s, s);
      src = &sized;
    }
  }
  PreparedImage out;
  const size_t plane = size_t{s} * s;
  out.values.resize(plane * 3);
  const bool siglip = recipe.std[0] == 0;
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < 3; ++c) {
      float v = src->bytes[i * 3 + c];
      out.values[c * plane + i] = siglip ? v / 127.5f - 1.0f : (v / 255.0f - recipe.mean[c]) / recipe.std[c];
    }
  return out;
}

Result<PreparedImage> Pixels::prepare_encoded(const Pixels& recipe, std::string_view bytes) {
  KV_TRY(Picture picture, decode(bytes));
  if (picture.channels == 4) picture = to_rgb(picture);
  return prepare_rgb(recipe, picture);
}

}  // namespace kv::semantic::preprocess
