#pragma once
// Picture preparation: encoded bytes (JPEG or PNG) to the network's planar input.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace kv::semantic {

// One picture ready for the vision tower: 3 × size × size floats, planar (all R values
// row by row from the top-left pixel, then all G, then all B).
struct PreparedImage {
  std::vector<float> values;
};

namespace preprocess {

enum class Resize : uint32_t { ShorterSideThenCrop = 0, Squash = 1 };

// Decoded pictures larger than this many pixels are refused before they are decoded.
inline constexpr uint64_t kMaxPixels = 100'000'000;

// An 8-bit picture, rows top to bottom, `channels` bytes per pixel (3 RGB or 4 RGBA).
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;
  std::vector<uint8_t> bytes;
};

// A picture recipe: how to bring a picture to `size` × `size` and scale its bytes.
struct Pixels {
  Resize resize = Resize::ShorterSideThenCrop;
  uint32_t size = 224;
  float mean[3] = {0, 0, 0};
  float std[3] = {0, 0, 0};

  static Pixels clip(uint32_t size = 224);
  static Pixels siglip(uint32_t size = 224);

  // Decodes, makes 8-bit RGB, resizes (and crops) and scales. Fails only with
  // "couldn't decode the image" (the decoder's error as its cause).
  static Result<PreparedImage> prepare_encoded(const Pixels& recipe, std::string_view bytes);
  // The same from an already decoded 8-bit RGB picture.
  static PreparedImage prepare_rgb(const Pixels& recipe, const Picture& rgb);
};

// Decodes a JPEG or PNG (told by its bytes) to 8-bit RGB, or RGBA when it has alpha.
Result<Picture> decode(std::string_view bytes, uint64_t max_pixels = kMaxPixels);

// RGBA composited over black: each channel becomes (c × a + 127) / 255.
Picture to_rgb(const Picture& rgba);

// Catmull-Rom resampling of an RGB picture to `out_w` × `out_h`, computing only the window
// of `win_w` × `win_h` output pixels starting at (`left`, `top`); the result is that window,
// byte for byte what resizing the whole picture and cutting the window out would give.
Picture resize_window(const Picture& rgb, uint32_t out_w, uint32_t out_h, uint32_t left,
                      uint32_t top, uint32_t win_w, uint32_t win_h);

}  // namespace preprocess
}  // namespace kv::semantic
