#include "index/src/search/vectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "index/src/embed.h"

namespace kv::index {

namespace {

// The dot product of a query with one row of codes, eight lanes at a time (AVX2 where
// the processor has it).
__attribute__((target_clones("avx2", "default"))) float dot_codes(const float* q, const int8_t* c, size_t n) {
  typedef float f8 __attribute__((vector_size(32)));
  typedef int8_t b8 __attribute__((vector_size(8)));
  f8 acc0 = {0, 0, 0, 0, 0, 0, 0, 0};
  f8 acc1 = acc0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    b8 c0, c1;
    f8 q0, q1;
    std::memcpy(&c0, c + i, 8);
    std::memcpy(&c1, c + i + 8, 8);
    std::memcpy(&q0, q + i, 32);
    std::memcpy(&q1, q + i + 8, 32);
    acc0 += q0 * __builtin_convertvector(c0, f8);
    acc1 += q1 * __builtin_convertvector(c1, f8);
  }
  f8 acc = acc0 + acc1;
  float sum = 0;
  for (int j = 0; j < 8; ++j) sum += acc[j];
  for (; i < n; ++i) sum += q[i] * static_cast<float>(c[i]);
  return sum;
}

// Best first: score descending (total order), then file id ascending.
bool better(const Nearest& a, const Nearest& b) {
  // Total order of floats: NaN sorts above +inf (positive NaN) as in IEEE totalOrder.
  auto key = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, 4);
    return i ^ ((i >> 31) & 0x7fffffff);
  };
  int32_t ka = key(a.score), kb = key(b.score);
  if (ka != kb) return ka > kb;
  return a.file_id < b.file_id;
}

}  // namespace

namespace search {

float quantize(std::span<const float> vector, std::vector<int8_t>& codes) {
  float m = 0;
  for (float v : vector) {
    if (!std::isnan(v)) m = std::max(m, std::fabs(v));
  }
  if (m == 0 || !std::isfinite(m)) {
    codes.insert(codes.end(), vector.size(), 0);
    return 0;
  }
  float scale = m / 127.0f;
  for (float v : vector) {
    float r = std::round(v / scale);  // half away from zero
    if (std::isnan(r)) r = 0;
    codes.push_back(static_cast<int8_t>(std::clamp(r, -127.0f, 127.0f)));
  }
  return scale;
}

}  // namespace search

Result<VectorKey> VectorCache::current_key(db::Connection& conn, const std::string& model, uint64_t generation) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                        "SELECT (SELECT count(*) FROM embeddings WHERE model_id = ?1), "
                                        "(SELECT coalesce(sum(file_id), 0) FROM embeddings WHERE model_id = ?1), "
                                        "(SELECT count(*) FROM frame_embeddings WHERE model_id = ?1), "
                                        "(SELECT coalesce(sum(frame_id), 0) FROM frame_embeddings WHERE model_id = ?1)"));
  st.bind(1, model);
  KV_TRY(bool row, st.step());
  VectorKey key;
  key.model = model;
  key.generation = generation;
  if (row) {
    key.files = st.i64(0);
    key.file_sum = st.i64(1);
    key.frames = st.i64(2);
    key.frame_sum = st.i64(3);
  }
  return key;
}

Result<std::shared_ptr<VectorCache>> VectorCache::build(db::Connection& conn, VectorKey key, Clock::TimePoint now) {
  KV_TRY(db::Stmt st, db::Stmt::prepare(conn,
                                        "SELECT file_id, -1, vector FROM embeddings WHERE model_id = ?1 "
                                        "UNION ALL SELECT fr.file_id, fr.t_ms, e.vector FROM frame_embeddings e "
                                        "JOIN frames fr ON fr.id = e.frame_id WHERE e.model_id = ?1 ORDER BY 1, 2"));
  st.bind(1, key.model);
  size_t entries = static_cast<size_t>(std::max<int64_t>(0, key.files) + std::max<int64_t>(0, key.frames));
  auto cache = std::make_shared<VectorCache>(std::move(key), now);
  cache->ids_.reserve(entries);
  cache->times_.reserve(entries);
  cache->scales_.reserve(entries);
  std::vector<float> values;
  for (;;) {
    KV_TRY(bool row, st.step());
    if (!row) break;
    if (st.type(2) != SQLITE_BLOB) return Error("a stored vector isn't a blob");
    std::string_view blob = st.blob(2);
    values.resize(blob.size() / 2);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = embed::from_half(static_cast<uint16_t>(static_cast<unsigned char>(blob[2 * i]) |
                                                         (static_cast<unsigned char>(blob[2 * i + 1]) << 8)));
    }
    if (cache->dim_ == 0 && !values.empty()) {
      cache->dim_ = static_cast<uint32_t>(values.size());
      cache->codes_.reserve(entries * values.size());
    }
    cache->add(st.i64(0), st.i64(1), values);
  }
  return cache;
}

void VectorCache::add(int64_t file_id, int64_t t_ms, std::span<const float> vector) {
  if (vector.empty()) return;
  if (dim_ == 0) dim_ = static_cast<uint32_t>(vector.size());
  if (vector.size() != dim_) return;
  uint32_t t = t_ms < 0 ? kOwnVector
                        : (t_ms >= int64_t{0xFFFFFFFE} ? uint32_t{0xFFFFFFFE} : static_cast<uint32_t>(t_ms));
  ids_.push_back(file_id);
  times_.push_back(t);
  scales_.push_back(search::quantize(vector, codes_));
}

size_t VectorCache::memory_bytes() const {
  return codes_.capacity() + ids_.capacity() * sizeof(int64_t) + times_.capacity() * sizeof(uint32_t) +
         scales_.capacity() * sizeof(float);
}

Clock::TimePoint VectorCache::last_used() const {
  std::lock_guard lock(used_mu_);
  return last_used_;
}

void VectorCache::touch(Clock::TimePoint now) {
  std::lock_guard lock(used_mu_);
  last_used_ = now;
}

std::vector<Nearest> VectorCache::nearest(std::span<const float> query, size_t k,
                                          const std::unordered_set<int64_t>* allowed, bool relative,
                                          float window) const {
  std::vector<Nearest> out;
  if (dim_ == 0 || query.size() != dim_ || ids_.empty()) return out;
  const size_t n = ids_.size();
  // One best entry per run of equal file ids, over a slice of whole runs.
  auto scan = [&](size_t begin, size_t end, std::vector<Nearest>& found) {
    size_t i = begin;
    while (i < end) {
      const int64_t id = ids_[i];
      size_t run_end = i;
      while (run_end < end && ids_[run_end] == id) ++run_end;
      if (!allowed || allowed->count(id)) {
        float best = -std::numeric_limits<float>::infinity();
        size_t best_at = i;
        for (size_t e = i; e < run_end; ++e) {
          float s = dot_codes(query.data(), codes_.data() + e * dim_, dim_) * scales_[e];
          if (s > best) {
            best = s;
            best_at = e;
          }
        }
        Nearest r;
        r.file_id = id;
        r.score = best;
        if (times_[best_at] != kOwnVector) r.moment = times_[best_at];
        found.push_back(r);
      }
      i = run_end;
    }
  };
  // Large tables are scored in parallel, in slices that start at a run's first entry.
  const size_t work = n * dim_;
  size_t threads = work >= (size_t{1} << 22) ? std::min<size_t>(8, std::max(1u, std::thread::hardware_concurrency())) : 1;
  std::vector<std::vector<Nearest>> parts(threads);
  if (threads == 1) {
    scan(0, n, parts[0]);
  } else {
    std::vector<size_t> bounds{0};
    for (size_t t = 1; t < threads; ++t) {
      size_t b = std::max(bounds.back(), n * t / threads);
      while (b < n && b > 0 && ids_[b] == ids_[b - 1]) ++b;
      bounds.push_back(b);
    }
    bounds.push_back(n);
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t)
      pool.emplace_back([&, t] { scan(bounds[t], bounds[t + 1], parts[t]); });
    for (auto& th : pool) th.join();
  }
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  if (out.size() > k) {
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), better);
    out.resize(k);
  }
  std::sort(out.begin(), out.end(), better);
  if (relative && !out.empty()) {
    const float floor = out.front().score - window;
    std::erase_if(out, [&](const Nearest& r) { return r.score < floor; });
  }
  return out;
}

}  // namespace kv::index
