#pragma once
// Zero-shot tags: the built-in labels, the label-vector cache file and the selection.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.h"

namespace kv::semantic::tags {

inline constexpr size_t kLabelCount = 556;
extern const std::array<std::string_view, kLabelCount> LABELS;

inline constexpr std::string_view kPromptTemplate = "a photo of {}.";
inline constexpr std::string_view kCacheMagic = "TVLKLBL1";

// "a photo of {label}."
std::string label_prompt(std::string_view label);

// The cache key of a model's label vectors: FNV-1a over the model id, 0xFF, the prompt
// template, 0xFF, every label followed by 0xFF, then the weights digest (8 bytes,
// little-endian), so that other weights under the same id never share vectors.
uint64_t cache_key(std::string_view model_id, uint64_t weights_digest,
                   const std::vector<std::string_view>& labels, std::string_view prompt_template);
uint64_t fnv1a(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ULL);

// The label vectors in a cache file, or none when it is absent, unreadable, of another
// length or header. Lengths are checked against the file's size before anything is kept.
std::optional<std::vector<float>> read_cache(const std::filesystem::path& path, uint64_t key,
                                             uint32_t count, uint32_t dim);
// Writes under "labels-{}.tmp", flushes, then renames over the file.
Status write_cache(const std::filesystem::path& path, uint64_t key, uint32_t count, uint32_t dim,
                   const std::vector<float>& values);

enum class Scoring : uint32_t { Softmax = 0, Sigmoid = 1 };

struct Thresholds {
  float keep = 0.05f;   // always taken at or above
  float lower = 0.02f;  // taken at or above while fewer than 3 are taken
};

// (label index, probability), best first, at most `max`.
std::vector<std::pair<size_t, float>> select(const std::vector<float>& similarities,
                                             Scoring scoring, float logit_scale, float logit_bias,
                                             Thresholds thresholds, uint32_t max);

}  // namespace kv::semantic::tags
