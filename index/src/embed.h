#pragma once
// The image-text model as the index uses it, and the 16-bit form in which vectors are
// stored in the index.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.h"

namespace kv::index {

using Vector = std::vector<float>;
// Zero-shot labels with their probabilities, best first.
using Tags = std::vector<std::pair<std::string, float>>;

// The semantic embedder: shared between threads, every operation may run at once on
// several of them. All vectors are unit vectors of `dim()` values.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // The model id stored with every vector ("clip-vit-b32-v1", "siglip-b16-224-v1").
  virtual std::string id() const = 0;
  // The vector length.
  virtual uint32_t dim() const = 0;
  // One encoded picture (as a rule a JPEG thumbnail).
  virtual Result<Vector> embed_image(std::string_view bytes) = 0;
  virtual Result<Vector> embed_text(std::string_view text) = 0;
  // One result per picture, in input order.
  virtual std::vector<Result<Vector>> embed_images(const std::vector<std::string>& pictures) = 0;
  // The smallest cosine similarity a semantic search hit may have; none for no cut-off.
  virtual std::optional<float> min_similarity() const = 0;
  // Zero-shot labels for a vector, best first, at most `max`. An error when the model can't
  // score them (it couldn't load, or its label vectors couldn't be made): that is not the
  // same as a picture that matches no label.
  virtual Result<Tags> tags_for(const Vector& vector, uint32_t max) = 0;
};

namespace embed {

// Each value as the nearest IEEE 754 binary16 (ties to even), 2 bytes little-endian.
// Too large values become infinities, any NaN the quiet NaN 0x7E00 with its sign.
std::string to_blob(std::span<const float> values);
// Every 2 bytes as one binary16 value, converted exactly; a final odd byte is ignored.
Vector from_blob(std::string_view bytes);

uint16_t to_half(float value);
float from_half(uint16_t half);

}  // namespace embed

}  // namespace kv::index
