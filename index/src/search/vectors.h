#pragma once
// Search by meaning: the stored vectors of one model held in memory as 8-bit codes
// with one scale each (the vector cache), reused while nothing has changed, and the
// nearest files to a query vector with the video moment that matched best.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "index/src/db.h"

namespace kv::index {

// What a cache was built for; a different key means it is stale.
struct VectorKey {
  std::string model;
  uint64_t generation = 0;
  int64_t files = 0, file_sum = 0, frames = 0, frame_sum = 0;
  bool operator==(const VectorKey&) const = default;
};

struct Nearest {
  std::optional<uint32_t> moment;
  int64_t file_id = 0;
  float score = 0;
};

class VectorCache {
 public:
  static constexpr uint32_t kOwnVector = 0xFFFFFFFF;

  // Reads every vector of the key's model; a vector column that is not a blob fails.
  static Result<std::shared_ptr<VectorCache>> build(db::Connection& conn, VectorKey key, Clock::TimePoint now);
  // The current key of `model` (four aggregates over the vector tables).
  static Result<VectorKey> current_key(db::Connection& conn, const std::string& model, uint64_t generation);

  VectorCache(VectorKey key, Clock::TimePoint now) : key_(std::move(key)), last_used_(now) {}

  // Appends one vector (the first fixes the dimension; other lengths are skipped).
  void add(int64_t file_id, int64_t t_ms, std::span<const float> vector);

  // The best files for `query`, best first, at most k; only files in `allowed` when
  // given. With `relative`, results below the best score minus `window` are dropped.
  std::vector<Nearest> nearest(std::span<const float> query, size_t k, const std::unordered_set<int64_t>* allowed,
                               bool relative, float window) const;

  const VectorKey& key() const { return key_; }
  uint32_t dim() const { return dim_; }
  size_t size() const { return ids_.size(); }
  // Bytes held by the table.
  size_t memory_bytes() const;
  Clock::TimePoint last_used() const;
  void touch(Clock::TimePoint now);

 private:
  VectorKey key_;
  uint32_t dim_ = 0;
  std::vector<int64_t> ids_;
  std::vector<uint32_t> times_;
  std::vector<float> scales_;
  std::vector<int8_t> codes_;
  mutable std::mutex used_mu_;
  Clock::TimePoint last_used_;
};

namespace search {

// Appends one code per value (value / scale, rounded half away from zero, clamped to
// -127..127) and gives the scale (the largest magnitude / 127; 0 for an all-zero,
// infinite or NaN vector, whose codes are all 0).
float quantize(std::span<const float> vector, std::vector<int8_t>& codes);

}  // namespace search

}  // namespace kv::index
