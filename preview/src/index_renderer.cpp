#include "preview/src/index_renderer.h"

#include "preview/src/preview.h"

namespace kv::preview {

namespace {

index::Preview to_index(Preview p) {
  return {std::string(p.jpeg.begin(), p.jpeg.end()), p.width, p.height};
}

class Renderer final : public index::PreviewRenderer {
 public:
  Result<index::Preview> render(const std::filesystem::path& path, uint32_t max_px) override {
    KV_TRY(Preview p, preview::render(path.string(), max_px));
    return to_index(std::move(p));
  }
  Result<index::Preview> render_frame(const std::filesystem::path& path, uint64_t t_ms, uint32_t max_px) override {
    uint64_t times[] = {t_ms};
    auto frames = preview::render_frames(path.string(), times, max_px);
    if (!frames.front().ok()) return frames.front().error();
    return to_index(std::move(frames.front()).value());
  }
};

}  // namespace

std::shared_ptr<index::PreviewRenderer> index_renderer() { return std::make_shared<Renderer>(); }

}  // namespace kv::preview
