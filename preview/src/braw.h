#pragma once
// Blackmagic RAW clips, decoded by the vendor's runtime loaded at run time.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/src/error.h"
#include "preview/src/engine.h"
#include "preview/src/preview.h"

namespace kv::preview::braw {

// The poster frame (3 s in, no later than a tenth of the clip) at quality 0.8.
// `watch` hears of each frame wait (30 s each).
Result<Preview> render(const std::string& path, uint32_t max_px, const local::Watch* watch = nullptr);
// One picture or error per time (milliseconds), in order.
std::vector<Result<Preview>> render_frames(const std::string& path, std::span<const uint64_t> times_ms,
                                           uint32_t max_px, double quality, const local::Watch* watch = nullptr);

// Output column x covers source columns ⌊w·x/nw⌋ up to max(⌊w·(x+1)/nw⌋, start + 1); each
// RGBA channel is the rounded mean of its box.
std::vector<uint8_t> box_downscale(std::span<const uint8_t> rgba, uint32_t w, uint32_t h, uint32_t nw, uint32_t nh);

}  // namespace kv::preview::braw
