#pragma once
// Helpers shared by the preview tests: making fixture files and checking what a preview promises.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "preview/src/preview.h"
#include "preview/src/raster.h"

namespace kv::preview {

inline void run(const std::string& cmd) {
  ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

inline std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void write_all(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Checks what every preview promises and gives the decoded picture.
inline Rgb check_preview(const Preview& p, uint32_t max_px) {
  EXPECT_GE(p.width, 1u);
  EXPECT_GE(p.height, 1u);
  EXPECT_LE(std::max(p.width, p.height), max_px);
  auto rgb = decode_jpeg(p.jpeg, 0);
  EXPECT_TRUE(rgb.ok());
  if (!rgb.ok()) return {};
  EXPECT_EQ(rgb->width, p.width);
  EXPECT_EQ(rgb->height, p.height);
  return *rgb;
}

// A file of the media corpus committed with the probing tests.
inline std::string corpus(const std::string& name) {
  std::string here = KV_TEST_DATA;
  return here.substr(0, here.size() - std::string_view("preview/tests/data").size()) + "media/tests/data/" + name;
}

inline const uint8_t* pixel(const Rgb& rgb, uint32_t x, uint32_t y) { return &rgb.px[(size_t(y) * rgb.width + x) * 3]; }

}  // namespace kv::preview
