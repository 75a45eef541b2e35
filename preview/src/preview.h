#pragma once
// The preview engine: one JPEG of any supported file no larger than a requested size,
// JPEG frames of a video at requested moments, and the 256-byte luma signatures with
// which near-identical frames are recognised.
//
// `render` and `render_frames` decode outside files in a helper process, so that a
// decoder that crashes or hangs costs only that request. Every function is safe to call
// from any thread at the same time.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "index/src/preview_kind.h"

namespace kv::preview {

// One rendered picture: a complete JPEG file and its pixel size (never 0, neither side
// above the request's max_px).
struct Preview {
  std::vector<uint8_t> jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

// JPEG quality of thumbnails and poster frames, and of video frames.
inline constexpr double kQuality = 0.8;
inline constexpr double kFrameQuality = 0.75;
// How long one platform step may take before it is given up ("{} timed out after 20s").
inline constexpr int kDeadlineSeconds = 20;

// One JPEG of the file, each side at most max_px.
Result<Preview> render(const std::string& path, uint32_t max_px);

// One entry per requested time (milliseconds from the start of the video), in order.
// The call never fails as a whole; an empty list of times gives an empty list.
std::vector<Result<Preview>> render_frames(const std::string& path, std::span<const uint64_t> times_ms,
                                           uint32_t max_px);

// The mean luma of a 16 × 16 grid over an encoded picture, row by row (256 bytes).
Result<std::vector<uint8_t>> luma_signature(std::span<const uint8_t> jpeg);

// From 0.0 (identical) to 1.0; 1.0 when the lengths differ or are 0.
float signature_distance(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The clock that the helper's deadlines read (tests pass a FakeClock; nullptr restores
// the system clock).
void set_clock(Clock* clock);

}  // namespace kv::preview
