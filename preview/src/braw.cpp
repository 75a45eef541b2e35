#include "preview/src/braw.h"

#include <algorithm>

namespace kv::preview::braw {

std::vector<uint8_t> box_downscale(std::span<const uint8_t> src, uint32_t w, uint32_t h, uint32_t nw, uint32_t nh) {
  std::vector<uint8_t> out(size_t(nw) * nh * 4);
  for (uint32_t y = 0; y < nh; ++y) {
    uint32_t y0 = uint32_t(uint64_t(h) * y / nh);
    uint32_t y1 = std::min<uint32_t>(std::max<uint32_t>(uint32_t(uint64_t(h) * (y + 1) / nh), y0 + 1), h);
    for (uint32_t x = 0; x < nw; ++x) {
      uint32_t x0 = uint32_t(uint64_t(w) * x / nw);
      uint32_t x1 = std::min<uint32_t>(std::max<uint32_t>(uint32_t(uint64_t(w) * (x + 1) / nw), x0 + 1), w);
      uint64_t sum[4] = {};
      uint64_t n = uint64_t(y1 - y0) * (x1 - x0);
      for (uint32_t sy = y0; sy < y1; ++sy) {
        const uint8_t* row = src.data() + (size_t(sy) * w + x0) * 4;
        for (uint32_t sx = 0; sx < x1 - x0; ++sx) {
          for (int c = 0; c < 4; ++c) sum[c] += row[size_t(sx) * 4 + c];
        }
      }
      for (int c = 0; c < 4; ++c) out[(size_t(y) * nw + x) * 4 + c] = uint8_t(n ? (sum[c] + n / 2) / n : 0);
    }
  }
  return out;
}

}  // namespace kv::preview::braw
