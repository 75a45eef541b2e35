#pragma once
// Pictures in main memory: 8-bit sRGB RGB rasters, the fitting and downscaling that every
// renderer shares, EXIF orientation, JPEG encoding, and the pixel budgets that keep a
// hostile header from allocating gigabytes.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/src/error.h"
#include "preview/src/preview.h"

namespace kv::preview {

// Joins texts and numbers into one text.
namespace detail {
inline void put(std::string& s, std::string_view v) { s.append(v); }
inline void put(std::string& s, const char* v) { s.append(v); }
inline void put(std::string& s, const std::string& v) { s.append(v); }
template <class T>
  requires std::is_arithmetic_v<T>
void put(std::string& s, T v) {
  if constexpr (std::is_floating_point_v<T>) s.append(std::to_string(v));
  else if constexpr (std::is_signed_v<T>) s.append(std::to_string(int64_t(v)));
  else s.append(std::to_string(uint64_t(v)));
}
}  // namespace detail
template <class... A>
std::string cat(const A&... a) {
  std::string s;
  (detail::put(s, a), ...);
  return s;
}

// Largest side any render produces, whatever size was asked for.
inline constexpr uint32_t kMaxSide = 8192;
// Largest source picture read row by row, and largest picture a decoder may hold whole.
uint64_t max_source_pixels();
uint64_t max_raster_pixels();
// Lowers the budgets (fuzzing, where every large allocation counts as a finding).
void set_pixel_budgets(uint64_t source, uint64_t raster);

// Tightly packed RGB, row by row; `icc` is the colour profile the file carried, if any.
struct Rgb {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> px;
  std::vector<uint8_t> icc;
};

struct Dims {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Dims&) const = default;
};

// The size a w × h picture is drawn at to fit max: when max is below the longer side,
// each side becomes min(max, max(1, round(side × max / longer))); otherwise unchanged.
Dims fit(uint32_t w, uint32_t h, uint32_t max);

// The size a vector picture of w × h units is drawn at: its longer side max, its shape kept
// (each side at least 1). Fails with "empty image" for a size that isn't positive.
Result<Dims> fill(double w, double h, uint32_t max);

// Refuses a picture of more than `budget` pixels: "the image is too large to preview (W×H)".
Status check_pixels(uint64_t w, uint64_t h, uint64_t budget);

// Downscales rows as they are decoded (area averaging), so the whole source never has to
// be in memory. Rows arrive in order from the top.
class Scaler {
 public:
  static Result<Scaler> make(Dims from, Dims to);
  Scaler(Scaler&&) noexcept;
  Scaler& operator=(Scaler&&) noexcept;
  ~Scaler();

  // `count` RGB rows starting at source row `y`, `stride` bytes apart.
  void rows(const uint8_t* rgb, size_t stride, uint32_t y, uint32_t count);
  Rgb take();

 private:
  Scaler() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole picture fitted into max (a copy when it already fits).
Result<Rgb> downscale(const Rgb& src, uint32_t max);

// Converts an RGB picture from its ICC profile to sRGB (nothing when it has none, or one
// that isn't an RGB profile or can't be read).
void to_srgb(Rgb& rgb);

// Turns CMYK rows into sRGB: through the file's own CMYK profile when it has one that lcms2
// can use, else by subtracting the inks from white. `inverted`: values are stored with 0 as
// full ink (Adobe's JPEGs).
class CmykConverter {
 public:
  CmykConverter(std::span<const uint8_t> icc, bool inverted);
  ~CmykConverter();
  CmykConverter(const CmykConverter&) = delete;
  CmykConverter& operator=(const CmykConverter&) = delete;
  bool has_profile() const { return transform_ != nullptr; }
  // w pixels of 4 bytes (C, M, Y, K) into w pixels of 3.
  void row(const uint8_t* cmyk, uint8_t* rgb, uint32_t w) const;

 private:
  void* transform_ = nullptr;
  bool inverted_;
};

// A picture drawn by cairo or poppler (32-bit words of premultiplied alpha, red, green, blue)
// put on white.
Rgb from_argb32(const uint8_t* data, uint32_t w, uint32_t h, size_t stride);

// Puts RGBA rows on white into `rgb` (w pixels).
void flatten_rgba(const uint8_t* rgba, uint32_t w, uint8_t* rgb);

// Turns a picture stored with EXIF orientation `o` (1 to 8) upright.
Rgb orient(Rgb src, uint32_t o);

// A baseline JPEG of the picture at quality 0.0 to 1.0.
Result<Preview> encode_jpeg(const Rgb& rgb, double quality);

// Decodes a JPEG held in memory, at the smallest DCT scale whose longer side still reaches
// `at_least` (0: full size). No orientation is applied.
Result<Rgb> decode_jpeg(std::span<const uint8_t> bytes, uint32_t at_least);

// Decodes a JPEG file at the smallest DCT scale that still covers max_px and fits it there.
Result<Rgb> decode_jpeg_file(FILE* f, uint32_t max_px);

// Mean Rec.709 luma from 0.0 to 1.0 over a sparse grid of samples (every h/64-th row, w/64-th pixel).
double mean_luma(const Rgb& rgb);

// The 16 × 16 mean-luma grid of a picture (drawn at most 64 pixels on its longer side).
std::vector<uint8_t> luma_grid(const Rgb& rgb);

}  // namespace kv::preview
