/*
 * Adapts a loaded Model to the media index. A list of pictures is prepared, the usable ones go
 * through the network together, and each vector returns to its picture's place. The model source
 * pairs the folder lookup with a loader that wraps the loaded Model in an embedder.
 */
#include "semantic/src/index_embedder.h"

namespace kv::semantic {

std::vector<Result<index::Vector>> SemanticEmbedder::embed_images(const std::vector<std::string>& pictures) {
  auto prepared = model_->prepare_images(pictures);
  if (!prepared.ok()) return std::vector<Result<index::Vector>>(pictures.size(), Error(prepared.error().to_string()));
  std::vector<Result<index::Vector>> out;
  std::vector<PreparedImage> ready;
  std::vector<size_t> places;
  for (size_t i = 0; i < prepared->size(); ++i) {
    auto& p = (*prepared)[i];
    if (p.ok()) {
      places.push_back(i);
      ready.push_back(std::move(*p));
      // Holds the slot until the vector replaces it in the last loop; if the network returns fewer
      // vectors than pictures, this error stays.
      out.push_back(Error("model returned too few vectors"));
    } else {
      out.push_back(p.error());
    }
  }
  if (ready.empty()) return out;
  auto vectors = model_->embed_prepared(ready);
  if (!vectors.ok()) {
    // A failed run is reported for each prepared picture, while the others keep their own
    // preparation errors.
    for (size_t place : places) out[place] = Error(vectors.error().to_string());
    return out;
  }
  for (size_t i = 0; i < places.size() && i < vectors->size(); ++i) out[places[i]] = std::move((*vectors)[i]);
  return out;
}

std::optional<float> SemanticEmbedder::min_similarity() const {
  if (model_->siglip()) return 0.03f;
  return std::nullopt;
}

Result<index::Tags> SemanticEmbedder::tags_for(const index::Vector& vector, uint32_t max) {
  KV_TRY(auto tags, model_->tags_for(vector, max));
  index::Tags out;
  for (auto& t : tags) out.emplace_back(std::move(t.label), t.probability);
  return out;
}

index::ModelSource model_source() {
  return {[] { return model_dir(); },
          [](const std::filesystem::path& dir) -> Result<std::shared_ptr<index::Embedder>> {
            KV_TRY(auto model, Model::load(dir));
            return std::shared_ptr<index::Embedder>(std::make_shared<SemanticEmbedder>(std::move(model)));
          }};
}

}  // namespace kv::semantic
