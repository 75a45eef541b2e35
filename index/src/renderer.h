#pragma once
// What the index asks of the preview engine when a stored picture is not enough: a
// picture of a file, or of a video at one moment, rendered on demand. The program
// installs the engine (preview/) with `Index::set_renderer`; without one the stored
// pictures stand in.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/src/error.h"
#include "index/src/thumbs.h"

namespace kv::index {

class PreviewRenderer {
 public:
  virtual ~PreviewRenderer() = default;
  // A JPEG of the file, each side at most `max_px`.
  virtual Result<Preview> render(const std::filesystem::path& path, uint32_t max_px) = 0;
  // A JPEG of the video at `t_ms`, each side at most `max_px`.
  virtual Result<Preview> render_frame(const std::filesystem::path& path, uint64_t t_ms, uint32_t max_px) = 0;
  // JPEGs of the video at each of `times_ms`, one entry per time in order.
  virtual std::vector<Result<Preview>> render_frames(const std::filesystem::path& path,
                                                     std::span<const uint64_t> times_ms, uint32_t max_px) = 0;
  // The mean luma of a 16 × 16 grid over an encoded picture, row by row (256 bytes).
  virtual Result<std::vector<uint8_t>> luma_signature(std::string_view jpeg) = 0;
};

}  // namespace kv::index
