/*
 * Builds small PNG and JPEG files in memory, so tests can feed a decoder without picture files on
 * disk. pattern() yields tightly packed RGB rows, the layout that jpeg() and the three-channel
 * form of png() take.
 */
#pragma once
// Test helpers: encoding small pictures as PNG and JPEG.

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <string>
#include <vector>

namespace kv::semantic::testing {

// `channels` 3 (RGB) or 4 (RGBA), rows top to bottom.
inline std::string png(uint32_t w, uint32_t h, uint32_t channels, const std::vector<uint8_t>& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // The first call has no buffer and only reports the size needed; the second writes. A row stride
  // of 0 means packed rows, and a failed write gives an empty string.
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, bytes.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, bytes.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

inline std::string jpeg(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates the output itself, hence tjFree.
  tjCompress2(tj, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h), TJPF_RGB, &buf, &size, TJSAMP_444, 95, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// A deterministic RGB pattern.
inline std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &b[(size_t{y} * w + x) * 3];
      // Values wrap at 256: x = 40, y = 0 gives 280, stored as 24.
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 5 + (x ^ y));
      p[2] = static_cast<uint8_t>((x * y) >> 3);
    }
  return b;
}

}  // namespace kv::semantic::testing
