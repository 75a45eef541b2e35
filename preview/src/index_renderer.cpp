/*
 * Adapts the preview functions to the indexer's PreviewRenderer interface by forwarding each call
 * with the path as a string and repacking the resulting image, while errors pass through as Result
 * values.
 */
#include "preview/src/index_renderer.h"

#include "preview/src/preview.h"

namespace kv::preview {

namespace {

index::Preview to_index(Preview p) {
  // The index type holds the JPEG as a string, so the bytes are copied here even when the caller
  // moved p in.
  return {std::string(p.jpeg.begin(), p.jpeg.end()), p.width, p.height};
}

class Renderer final : public index::PreviewRenderer {
 public:
  Result<index::Preview> render(const std::filesystem::path& path, uint32_t max_px) override {
    KV_TRY(Preview p, preview::render(path.string(), max_px));
    return to_index(std::move(p));
  }
  Result<index::Preview> render_frame(const std::filesystem::path& path, uint64_t t_ms, uint32_t max_px) override {
    // A single frame goes through the batch call as a one-element list, so its outcome is read
    // from front().
    uint64_t times[] = {t_ms};
    auto frames = preview::render_frames(path.string(), times, max_px);
    if (!frames.front().ok()) return frames.front().error();
    return to_index(std::move(frames.front()).value());
  }
  std::vector<Result<index::Preview>> render_frames(const std::filesystem::path& path,
                                                    std::span<const uint64_t> times_ms, uint32_t max_px) override {
    std::vector<Result<index::Preview>> out;
    for (auto& f : preview::render_frames(path.string(), times_ms, max_px)) {
      if (f.ok()) out.push_back(to_index(std::move(f).value()));
      else out.push_back(f.error());
    }
    return out;
  }
  Result<std::vector<uint8_t>> luma_signature(std::string_view jpeg) override {
    // The span borrows the caller's bytes without copying them.
    return preview::luma_signature(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()));
  }
};

}  // namespace

std::shared_ptr<index::PreviewRenderer> index_renderer() { return std::make_shared<Renderer>(); }

}  // namespace kv::preview
