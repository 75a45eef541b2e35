#pragma once
// A small deterministic embedder for tests: a text's vector counts its words, each
// word hashed to one dimension, scaled to unit length. A picture's bytes are read as
// text, so a test picture whose bytes are "red car" embeds like the words red car.

#include <atomic>
#include <string>
#include <vector>

#include "index/src/embed.h"

namespace kv::index {

class FakeEmbedder : public Embedder {
 public:
  explicit FakeEmbedder(uint32_t dim = 32, std::string id = "fake-embedder-v1",
                        std::optional<float> min_similarity = std::nullopt);

  std::string id() const override { return id_; }
  uint32_t dim() const override { return dim_; }
  Result<Vector> embed_image(std::string_view bytes) override;
  Result<Vector> embed_text(std::string_view text) override;
  std::vector<Result<Vector>> embed_images(const std::vector<std::string>& pictures) override;
  std::optional<float> min_similarity() const override { return min_similarity_; }
  // The labels given to `set_labels`, scored by their dot product with `vector`; while
  // tagging is set failing, the error "the fake model can't tag".
  Result<Tags> tags_for(const Vector& vector, uint32_t max) override;

  // The unit vector of `text` (all zeros for a text without words).
  Vector vector_of(std::string_view text) const;
  void set_labels(std::vector<std::string> labels) { labels_ = std::move(labels); }
  // While set, every embedding fails with "the fake model is switched off".
  void set_failing(bool on) { failing_ = on; }
  void set_tagging_failing(bool on) { tagging_failing_ = on; }
  // How many texts and pictures were embedded.
  uint64_t calls() const { return calls_.load(); }

 private:
  uint32_t dim_;
  std::string id_;
  std::optional<float> min_similarity_;
  std::vector<std::string> labels_;
  std::atomic<bool> failing_{false};
  std::atomic<bool> tagging_failing_{false};
  std::atomic<uint64_t> calls_{0};
};

}  // namespace kv::index
