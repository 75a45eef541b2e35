#include "index/src/search/vectors.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "index/src/embed.h"

namespace kv::index {

namespace {

// The loader picks a clone through a resolver that runs before ThreadSanitizer's runtime
// is up, so that build keeps the plain one.
#if defined(__SANITIZE_THREAD__)
#define KV_DOT_CLONES
#else
#define KV_DOT_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// The dot product of a query with one row of codes, eight lanes at a time (AVX2 where
// the processor has it).
KV_DOT_CLONES float dot_codes(const float* q, const int8_t* c, size_t n) {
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

// The dot product of a query scaled to 16-bit integers with one row of codes, exact in
// 32 bits for the dimensions Estimate allows.
int32_t dot_scaled_plain(const int16_t* q, const int8_t* c, size_t n) {
  int32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int32_t{q[i]} * c[i];
  return sum;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int32_t dot_scaled_avx2(const int16_t* q, const int8_t* c, size_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
    __m256i c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 16)));
    __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
    __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i + 16));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(c0, q0));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(c1, q1));
  }
  __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i half = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4e));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xb1));
  return _mm_cvtsi128_si32(half) + dot_scaled_plain(q + i, c + i, n - i);
}
#endif

int32_t dot_scaled(const int16_t* q, const int8_t* c, size_t n) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return dot_scaled_avx2(q, c, n);
#endif
  return dot_scaled_plain(q, c, n);
}

// A cheap bound on a row's score: the query rounded to 16-bit integers, whose dot
// product with the codes is exact in integers, and how far the score computed in floats
// may lie from it. Scores can then be passed over in integer arithmetic, at about a third
// of the work of the float products, for rows that can't reach the ones kept.
struct Estimate {
  std::vector<int16_t> scaled;
  double step = 0;   // the value of one unit of `scaled`
  double slack = 0;  // the most a row's score may exceed its estimate, per unit of scale

  // None for a query of non-finite, too large or all-zero values, or of too many
  // dimensions for exact 32-bit sums.
  static std::optional<Estimate> of(std::span<const float> query) {
    const double dim = static_cast<double>(query.size());
    double largest = 0, total = 0;
    for (float v : query) {
      if (!std::isfinite(v)) return std::nullopt;
      largest = std::max(largest, std::fabs(static_cast<double>(v)));
      total += std::fabs(static_cast<double>(v));
    }
    if (largest == 0 || total > 1e30) return std::nullopt;
    const double top = std::min(32767.0, std::floor(2147483647.0 / (127.0 * dim)));
    if (top < 1) return std::nullopt;
    Estimate e;
    e.step = largest / top;
    double off = 0;  // the largest rounding of a value
    e.scaled.reserve(query.size());
    for (float v : query) {
      double units = std::clamp(std::nearbyint(static_cast<double>(v) / e.step), -top, top);
      e.scaled.push_back(static_cast<int16_t>(units));
      off = std::max(off, std::fabs(static_cast<double>(v) - units * e.step));
    }
    // The rounded query misses the exact sum by at most off × 127 per dimension; the
    // float sum misses it by its rounding, at most (n + 16) × 2^-24 of the sum of the
    // products' magnitudes for n terms, and the scale's product rounds once more.
    // Twice both covers the double arithmetic here.
    e.slack = 2 * (off * 127.0 * dim + (dim + 17) * 0x1p-24 * 127.0 * total);
    return e;
  }

  // The most the score of a row may be whose scaled dot product is `dot`.
  double most(int32_t dot, float scale) const {
    return static_cast<double>(scale) * (static_cast<double>(dot) * step + slack);
  }
};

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
  if (dim_ == 0 || query.size() != dim_ || ids_.empty() || k == 0) return out;
  const size_t n = ids_.size();
  const std::optional<Estimate> estimate = Estimate::of(query);
  // Each worker keeps the k best files it scored, worst on top; a file whose estimate
  // can't reach that worst one is passed over unscored.
  struct Best {
    std::vector<Nearest> heap;
  };
  auto score_run = [&](size_t begin, size_t end, Best& best, std::vector<int16_t>* scaled) {
    const int64_t id = ids_[begin];
    if (allowed && !allowed->count(id)) return;
    if (scaled && best.heap.size() == k) {
      const float worst = best.heap.front().score;
      bool reaches = false;
      for (size_t e = begin; e < end && !reaches; ++e) {
        reaches = estimate->most(dot_scaled(scaled->data(), codes_.data() + e * dim_, dim_), scales_[e]) >= worst;
      }
      if (!reaches) return;
    }
    float top = -std::numeric_limits<float>::infinity();
    size_t top_at = begin;
    for (size_t e = begin; e < end; ++e) {
      float s = dot_codes(query.data(), codes_.data() + e * dim_, dim_) * scales_[e];
      if (s > top) {
        top = s;
        top_at = e;
      }
    }
    Nearest r;
    r.file_id = id;
    r.score = top;
    if (times_[top_at] != kOwnVector) r.moment = times_[top_at];
    if (best.heap.size() < k) {
      best.heap.push_back(r);
      std::push_heap(best.heap.begin(), best.heap.end(), better);
    } else if (better(r, best.heap.front())) {
      std::pop_heap(best.heap.begin(), best.heap.end(), better);
      best.heap.back() = r;
      std::push_heap(best.heap.begin(), best.heap.end(), better);
    }
  };
  // The first entry of the run holding entry `at` or, inside a run, of the next one.
  auto run_start = [&](size_t at) {
    while (at < n && at > 0 && ids_[at] == ids_[at - 1]) ++at;
    return std::min(at, n);
  };
  // Slices of whole runs, taken one after another by the workers: a worker slowed by
  // other work on the machine takes fewer of them.
  constexpr size_t kSlice = 8192;
  const size_t slices = (n + kSlice - 1) / kSlice;
  std::atomic<size_t> next_slice{0};
  auto work = [&](Best& best) {
    std::vector<int16_t> scaled;
    if (estimate) scaled = estimate->scaled;
    best.heap.reserve(std::min(k, n));
    for (size_t s; (s = next_slice.fetch_add(1, std::memory_order_relaxed)) < slices;) {
      size_t i = run_start(s * kSlice);
      const size_t end = run_start((s + 1) * kSlice);
      while (i < end) {
        size_t run_end = i + 1;
        while (run_end < end && ids_[run_end] == ids_[i]) ++run_end;
        score_run(i, run_end, best, estimate ? &scaled : nullptr);
        i = run_end;
      }
    }
  };
  // Large tables are scored in parallel.
  const size_t size = n * dim_;
  const size_t threads =
      size >= (size_t{1} << 22) ? std::min<size_t>({8, slices, std::max(1u, std::thread::hardware_concurrency())}) : 1;
  std::vector<Best> parts(threads);
  if (threads == 1) {
    work(parts[0]);
  } else {
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back([&, t] { work(parts[t]); });
    work(parts[0]);
    for (auto& th : pool) th.join();
  }
  for (auto& p : parts) out.insert(out.end(), p.heap.begin(), p.heap.end());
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
