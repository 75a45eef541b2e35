/*
 * Embeds text by hashing words, with no model to load. Texts, pictures and batches all pass
 * through `embed_text`, which applies the failure switch before `vector_of` builds the vector.
 * Tagging calls `vector_of` directly on each label, so it bypasses that switch and the call count.
 */
#include "index/src/fake_embedder.h"

#include <algorithm>
#include <cmath>

namespace kv::index {

namespace {

// FNV-1a, so that the same word lands on the same dimension in every run.
uint32_t word_hash(std::string_view word) {
  uint32_t h = 2166136261u;
  for (char c : word) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// A `dim` of 0 becomes 1, because `vector_of` takes hashes modulo `dim_`.
FakeEmbedder::FakeEmbedder(uint32_t dim, std::string id, std::optional<float> min_similarity)
    : dim_(dim == 0 ? 1 : dim), id_(std::move(id)), min_similarity_(min_similarity) {}

Vector FakeEmbedder::vector_of(std::string_view text) const {
  Vector v(dim_, 0.0f);
  std::string word;
  auto flush = [&] {
    if (!word.empty()) v[word_hash(word) % dim_] += 1.0f;
    word.clear();
  };
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as letters, so a multi-byte UTF-8 character doesn't split its word.
    if (std::isalnum(u) || u >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(u)));
    } else {
      flush();
    }
  }
  flush();
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  // Counts of 2 and 1 sum to 5 and become about 0.894 and 0.447; a zero sum can't be divided by.
  if (sum > 0) {
    float inv = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) x *= inv;
  }
  return v;
}

Result<Vector> FakeEmbedder::embed_text(std::string_view text) {
  // Counted before the check, so failed calls count too.
  ++calls_;
  if (failing_) return Error("the fake model is switched off");
  return vector_of(text);
}

Result<Vector> FakeEmbedder::embed_image(std::string_view bytes) { return embed_text(bytes); }

std::vector<Result<Vector>> FakeEmbedder::embed_images(const std::vector<std::string>& pictures) {
  std::vector<Result<Vector>> out;
  out.reserve(pictures.size());
  for (const auto& p : pictures) out.push_back(embed_image(p));
  return out;
}

Result<Tags> FakeEmbedder::tags_for(const Vector& vector, uint32_t max) {
  if (tagging_failing_) return Error("the fake model can't tag");
  Tags out;
  for (const auto& label : labels_) {
    Vector l = vector_of(label);
    float dot = 0;
    for (size_t i = 0; i < l.size() && i < vector.size(); ++i) dot += l[i] * vector[i];
    out.emplace_back(label, dot);
  }
  // Sorting before the cut keeps the best `max`; equal scores stay in label order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > max) out.resize(max);
  return out;
}

}  // namespace kv::index
