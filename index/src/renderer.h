#pragma once
// What the index asks of the preview engine when a stored picture is not enough: a
// picture of a file, or of a video at one moment, rendered on demand. The program
// installs the engine (preview/) with `Index::set_renderer`; without one the stored
// pictures stand in.

#include <cstdint>
#include <filesystem>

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
};

}  // namespace kv::index
