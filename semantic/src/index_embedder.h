#pragma once
// The image-text model as the media index uses it: an embedder over one loaded Model,
// and the installed model folder as the index's lazily loading embedder finds it.

#include <memory>

#include "index/src/embed.h"
#include "index/src/enrich/lazy_embedder.h"
#include "semantic/src/model.h"

namespace kv::semantic {

// The embedder over one loaded model; `embed_images` prepares every picture, then runs
// the network once over all that could be prepared.
class SemanticEmbedder final : public index::Embedder {
 public:
  explicit SemanticEmbedder(std::shared_ptr<Model> model) : model_(std::move(model)) {}
  // The model id with a digest of its weights: other weights under the same id never
  // reuse the vectors stored for these.
  std::string id() const override { return model_->vector_key(); }
  uint32_t dim() const override { return model_->dim(); }
  Result<index::Vector> embed_image(std::string_view bytes) override { return model_->embed_image(bytes); }
  Result<index::Vector> embed_text(std::string_view text) override { return model_->embed_text(text); }
  std::vector<Result<index::Vector>> embed_images(const std::vector<std::string>& pictures) override;
  std::optional<float> min_similarity() const override;
  Result<index::Tags> tags_for(const index::Vector& vector, uint32_t max) override;

 private:
  std::shared_ptr<Model> model_;
};

// The installed model folder ("siglip-b16-224") and its loading.
index::ModelSource model_source();

}  // namespace kv::semantic
