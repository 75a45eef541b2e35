#pragma once
// The image-text model: one of two networks (CLIP ViT-B/32 or SigLIP base patch16-224)
// run on the CPU in 32-bit floats, turning pictures and texts into unit vectors of one
// space, and scoring a picture's vector against the built-in tag labels.
//
// A loaded Model is read-only and shared between threads; the only state that changes
// after loading is the label-vector list, filled once behind its own mutex.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "semantic/src/preprocess.h"
#include "semantic/src/shape.h"
#include "semantic/src/tokenizer.h"

namespace kv::semantic {

class Network;

// Where to run. There is no GPU back end on Linux: every choice runs on the CPU, and
// `Gpu` fails with "no usable GPU".
enum class DeviceChoice : uint32_t { Auto = 0, Cpu = 1, Gpu = 2 };
// Weight precision. The CPU runs 32-bit weights unless `Half` is asked for; on this CPU
// back end 16-bit weights are widened to 32-bit when loaded either way.
enum class PrecisionChoice : uint32_t { Single = 0, Half = 1, HalfOnGpu = 2 };

struct LoadOptions {
  DeviceChoice device = DeviceChoice::Auto;
  PrecisionChoice precision = PrecisionChoice::HalfOnGpu;

  // `HalfOnGpu`; the device from TARVOLK_SEMANTIC_DEVICE: exactly "cpu" is Cpu, exactly
  // "gpu" or "metal" is Gpu, anything else (or unset) is Auto.
  static LoadOptions from_env();
};

// The device a model runs on: always the CPU here.
enum class Device : uint32_t { Cpu = 0 };
// The float type the network runs in.
enum class DType : uint32_t { F32 = 0, F16 = 1 };

// A usable GPU device; there never is one on this platform.
struct GpuDevice {};
std::optional<GpuDevice> gpu_device();

// The installed model folder for the default model ("siglip-b16-224").
std::optional<std::filesystem::path> model_dir();
// The first installed folder named `name`: beside the program (its folder's parent joined
// with "Resources/models/{name}"), then the configuration folder's "models/{name}".
std::optional<std::filesystem::path> model_dir_for(std::string_view name);
// True when "config.json", "tokenizer.json" and "model.safetensors" are regular files there.
bool is_installed(const std::filesystem::path& folder);

// A unit vector of `Model::dim()` values.
using Vector = std::vector<float>;

// One zero-shot tag: the label text and its probability.
struct Tag {
  std::string label;
  float probability = 0;
  bool operator==(const Tag&) const = default;
};

class Model {
 public:
  // Loads with LoadOptions::from_env(). The only way the program loads a model.
  static Result<std::shared_ptr<Model>> load(const std::filesystem::path& folder);
  static Result<std::shared_ptr<Model>> load_with(const std::filesystem::path& folder,
                                                  const LoadOptions& options);
  // Builds a network of `shape` from a weights file (the fixed shapes come from `load`;
  // tests build smaller ones). Every tensor is checked against the shape before use.
  static Result<std::shared_ptr<Model>> build(const Shape& shape, Tokenizer tokenizer,
                                              const std::filesystem::path& weights, Device device,
                                              bool half);

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // "clip-vit-b32-v1" or "siglip-b16-224-v1".
  const std::string& id() const { return shape_.id; }
  // A digest of the weights file (its size, its header and a sample of its bytes), so that
  // other weights under the same id are told apart.
  uint64_t weights_digest() const { return weights_digest_; }
  // The id with the weights digest: "{id}@{16 hex digits}". Stored vectors keyed by this
  // never mix vectors of different weights.
  std::string vector_key() const;

  uint32_t dim() const { return shape_.dim; }
  bool siglip() const { return shape_.siglip; }
  Device device() const { return Device::Cpu; }
  DType dtype() const { return DType::F32; }
  float logit_scale() const { return logit_scale_; }
  float logit_bias() const { return logit_bias_; }
  const Shape& shape() const { return shape_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }
  // The model's picture recipe.
  preprocess::Pixels recipe() const;

  // Token ids of one text as the text tower gets it: special tokens added, cut to the
  // context length keeping the end token, not padded.
  Result<std::vector<uint32_t>> tokens(std::string_view text) const;

  // Unit vectors, one per text in input order, in chunks of at most 64 texts.
  Result<std::vector<Vector>> embed_texts(const std::vector<std::string>& texts) const;
  Result<Vector> embed_text(std::string_view text) const;

  // Decodes and prepares pictures on worker threads; one entry per picture in input
  // order, each a prepared picture or that picture's own error. A crash inside a worker
  // fails the whole call with "image decoding panicked".
  Result<std::vector<Result<PreparedImage>>> prepare_images(
      const std::vector<std::string>& encoded) const;
  // Unit vectors, one per picture in input order, in batches of at most 32 pictures.
  Result<std::vector<Vector>> embed_prepared(const std::vector<PreparedImage>& images) const;
  Result<Vector> embed_image(std::string_view bytes) const;

  // The 556 label vectors, label by label (556 × dim values), computed or read from the
  // cache file once per Model.
  Result<std::shared_ptr<const std::vector<float>>> label_vectors() const;
  // The best tags of a picture's vector, best first, at most `max`. A failure to get the
  // label vectors is returned as an error rather than as "no tags".
  Result<std::vector<Tag>> tags_for(const Vector& vector, uint32_t max) const;

  // Counters for tests: network calls of each tower since loading.
  uint64_t text_calls() const;
  uint64_t image_calls() const;

 private:
  Model(Shape shape, Tokenizer tokenizer);

  Shape shape_;
  Tokenizer tokenizer_;
  std::unique_ptr<Network> net_;
  uint64_t weights_digest_ = 0;
  float logit_scale_ = 1;
  float logit_bias_ = 0;
  mutable std::atomic<uint64_t> text_calls_{0};
  mutable std::atomic<uint64_t> image_calls_{0};
  mutable std::mutex label_mutex_;
  mutable std::shared_ptr<const std::vector<float>> label_cache_;
};

// Rows of a feature matrix made unit length; a row whose sum of squares is not above zero
// (all zeros, or not a number) is left as it is.
std::vector<Vector> to_unit_vectors(const float* rows, size_t count, size_t dim);

// Every 4 bytes as one little-endian f32; a remainder of fewer than 4 bytes is ignored.
std::vector<float> vector_from_bytes(std::string_view bytes);
// Every f32 as 4 little-endian bytes.
std::string vector_to_bytes(const std::vector<float>& values);

}  // namespace kv::semantic
