/*
 * Turns token ids or prepared pixels into one feature vector per text or picture, by running
 * transformer layers on the CPU. Network::build reads tensors through Loader into the raw pointers
 * of Impl, which also holds the mapped file and the converted buffers those pointers refer to. A
 * batch is one matrix with its sequences stacked row after row; it passes through an Encoder, is
 * pooled to one row per sequence and then projected. Large products and attention heads are split
 * by parallel_for over the process-wide Pool. The thread limit and the small-product threshold are
 * atomics shared by the whole process, and the results are not scaled to unit length here.
 */
#include "semantic/src/net.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <Eigen/Dense>
#include <cblas.h>

namespace kv::semantic {

namespace {

using Mat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMap = Eigen::Map<const Mat>;
using VecMap = Eigen::Map<const Eigen::RowVectorXf>;

// 0 means no limit was set, so thread_count() asks the hardware. It is read afresh for each
// product, so a change takes effect without rebuilding a network.
std::atomic<unsigned> g_max_threads{0};

// hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps the
// divisions and the "minus one helper" arithmetic below valid.
unsigned thread_count() {
  unsigned t = g_max_threads.load();
  if (t == 0) t = std::thread::hardware_concurrency();
  return std::max(1u, t);
}

// The BLAS's own threads would spin beside ours: it runs on the caller's thread.
void blas_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Worker threads shared by every network call of the process, started on first use and
// kept for its life. A call's parts are claimed one by one by its own thread and by idle
// workers, so concurrent calls share the workers without waiting on each other.
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool();  // never destroyed: workers may outlive static destructors
    return *pool;
  }

  // Calls fn once for each index in [0, parts) and returns only when all calls have finished, so
  // fn may capture the caller's locals by reference. It may be called from inside another part:
  // the caller claims parts itself and so makes progress even when no worker is free.
  void run(size_t parts, const std::function<void(size_t)>& fn) {
    struct Job {
      std::atomic<size_t> next{0};
      std::atomic<size_t> done{0};
      size_t parts = 0;
      const std::function<void(size_t)>* fn = nullptr;
      std::mutex mu;
      std::condition_variable finished;
    };
    // Shared ownership is needed because a queue entry can be picked up after run() has returned.
    // Such a latecomer finds `next` at or past `parts` and leaves without touching `fn`, which by
    // then may be gone.
    auto job = std::make_shared<Job>();
    job->parts = parts;
    job->fn = &fn;
    auto work = [job] {
      for (size_t i; (i = job->next++) < job->parts;) {
        (*job->fn)(i);
        // Counted after the call, so reaching `parts` means that every part has finished, not
        // merely been claimed. Notifying under the mutex keeps the wake-up from falling between
        // the waiter's check and its sleep.
        if (++job->done == job->parts) {
          std::lock_guard lock(job->mu);
          job->finished.notify_all();
        }
      }
    };
    {
      std::lock_guard lock(mu_);
      // The caller is one of the threads, hence the two subtractions: with 8 threads, 4 parts ask
      // for 3 helpers and 12 parts for 7. Workers are added when a call needs more and are not
      // removed when the limit drops; a lower limit only queues fewer entries.
      size_t helpers = std::min(parts - 1, static_cast<size_t>(std::max(1u, thread_count()) - 1));
      while (workers_.size() < helpers) workers_.emplace_back([this] { loop(); });
      for (size_t i = 0; i < helpers; ++i) queue_.push_back(work);
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(job->mu);
    // The caller has run out of parts to claim, but workers may still be inside theirs, using `fn`
    // and the data it refers to.
    job->finished.wait(lock, [&] { return job->done.load() == job->parts; });
  }

 private:
  // The task runs after the lock is released; holding it would let only one worker compute at a
  // time and would block new calls from queueing.
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
};

// Runs fn(begin, end) over [0, n) split into at most thread_count() ranges of at least
// `grain` items.
template <class Fn>
void parallel_for(size_t n, size_t grain, const Fn& fn) {
  // With n = 200, grain = 64 and 8 threads this gives 3 parts of step 67: [0, 67), [67, 134) and
  // [134, 200). A single part skips the pool altogether.
  size_t parts = std::min<size_t>(thread_count(), std::max<size_t>(1, n / std::max<size_t>(grain, 1)));
  if (parts <= 1) {
    fn(size_t{0}, n);
    return;
  }
  size_t step = (n + parts - 1) / parts;
  // Rounding the step up can leave fewer ranges than planned. With n = 10 and 8 parts the step is
  // 2, so 5 parts cover everything; without this line part 6 would begin at 12, past the end.
  parts = (n + step - 1) / step;
  std::function<void(size_t)> part = [&](size_t p) { fn(p * step, std::min(n, p * step + step)); };
  Pool::get().run(parts, part);
}

// Everything read from the file stays mapped; converted tensors are kept here.
class Loader {
 public:
  explicit Loader(const safetensors::File& file) : file_(file) {}

  // The returned pointer refers to `storage` when the tensor had to be converted, and then the
  // buffer is kept. Only the unique_ptrs move when owned_ grows, so pointers handed out earlier
  // stay valid.
  Result<const float*> get(const std::string& name, std::vector<uint64_t> shape) {
    auto storage = std::make_unique<std::vector<float>>();
    KV_TRY(const float* p, file_.floats(name, shape, *storage));
    if (!storage->empty()) owned_.push_back(std::move(storage));
    return p;
  }
  // Must be called after the last get(), and its result must live as long as the pointers that
  // get() returned.
  std::vector<std::unique_ptr<std::vector<float>>> take() { return std::move(owned_); }

 private:
  const safetensors::File& file_;
  std::vector<std::unique_ptr<std::vector<float>>> owned_;
};

// Products below this many multiply-adds run on the calling thread.
std::atomic<uint64_t> g_small_product{1 << 22};

// A view of a weight matrix and optional bias: it owns neither, so it can also point into the
// middle of a larger tensor, as the SigLIP head does.
struct Linear {
  const float* w = nullptr;  // out × in, row-major
  const float* b = nullptr;  // out, or null
  uint32_t in = 0, out = 0;

  Status load(Loader& l, const std::string& name, uint32_t in_, uint32_t out_, bool bias = true) {
    in = in_;
    out = out_;
    KV_TRY(w, l.get(name + ".weight", {out, in}));
    if (bias) {
      KV_TRY(b, l.get(name + ".bias", {out}));
    }
    return ok();
  }

  // y = x Wᵀ + b.
  Mat apply(const Mat& x) const {
    Mat y(x.rows(), out);
    // With in = out = 768, 7 rows cost 4,128,768 multiply-adds and stay below the default
    // threshold of 4,194,304, while 8 rows go to the BLAS.
    if (static_cast<uint64_t>(x.rows()) * in * out < g_small_product.load()) {  // not worth the BLAS's threads
      y.noalias() = x * ConstMap(w, out, in).transpose();
      if (b != nullptr) y.rowwise() += VecMap(b, out);
      return y;
    }
    // The BLAS runs single-threaded under our pool, so one set of threads does all the work.
    // Many rows are split by rows (each part writes whole rows); few rows by output columns,
    // so that no part packs the whole weight matrix for a handful of rows.
    blas_single_threaded();
    const auto rows = static_cast<size_t>(x.rows());
    const auto ld = static_cast<blasint>(in);
    // The row split is taken only if each thread can get at least 64 rows, which is 512 rows for 8
    // threads.
    if (rows >= 64 * size_t{thread_count()}) {
      parallel_for(rows, 64, [&](size_t r0, size_t r1) {
        // Beta is 0, so the uninitialised contents of y are overwritten rather than added to. Each
        // part starts r0 rows into both x and y.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(r1 - r0), static_cast<blasint>(out),
                    ld, 1.0f, x.data() + r0 * in, ld, w, ld, 0.0f, y.data() + r0 * out, static_cast<blasint>(out));
      });
    } else {
      // Output columns c0 to c1 depend only on rows c0 to c1 of the weights, hence w + c0 * in.
      // The parts write separate columns of the same rows, so y keeps its full row stride `out`.
      // For out = 768 and 8 threads, each part computes 96 columns.
      parallel_for(out, 32, [&](size_t c0, size_t c1) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows), static_cast<blasint>(c1 - c0),
                    ld, 1.0f, x.data(), ld, w + c0 * in, ld, 0.0f, y.data() + c0, static_cast<blasint>(out));
      });
    }
    if (b != nullptr) y.rowwise() += VecMap(b, out);
    return y;
  }
};

// Normalises each row on its own, so applying it to a few selected rows gives the same values as
// applying it to the whole matrix and selecting afterwards.
struct LayerNorm {
  const float* g = nullptr;
  const float* b = nullptr;
  uint32_t n = 0;
  float eps = 1e-5f;

  Status load(Loader& l, const std::string& name, uint32_t n_, float eps_) {
    n = n_;
    eps = eps_;
    KV_TRY(g, l.get(name + ".weight", {n}));
    KV_TRY(b, l.get(name + ".bias", {n}));
    return ok();
  }

  Mat apply(const Mat& x) const {
    Mat y(x.rows(), x.cols());
    for (Eigen::Index r = 0; r < x.rows(); ++r) {
      auto row = x.row(r);
      float mean = row.mean();
      float var = (row.array() - mean).square().mean();
      // The variance divides by the row length, not by one less. With eps inside the root, a
      // constant row gives zeros before gain and bias instead of dividing by zero; the row (1, 3)
      // has mean 2 and variance 1 and becomes about (-1, 1).
      float inv = 1.0f / std::sqrt(var + eps);
      y.row(r) = ((row.array() - mean) * inv) * VecMap(g, n).array() + VecMap(b, n).array();
    }
    return y;
  }
};

enum class Act { QuickGelu, GeluTanh };

// Works in place, element by element. The network's family decides the formula, and weights
// trained with one give wrong features with the other.
void activate(Mat& x, Act act) {
  if (act == Act::QuickGelu) {
    // This is x times the sigmoid of 1.702x: large positive values pass almost unchanged and large
    // negative ones go to zero.
    x = x.array() * (1.0f / (1.0f + (-1.702f * x.array()).exp()));
  } else {
    // The tanh approximation of GELU, with k = sqrt(2/π), about 0.798.
    const float k = std::sqrt(2.0f / static_cast<float>(M_PI));
    x = 0.5f * x.array() * (1.0f + (k * (x.array() + 0.044715f * x.array().cube())).tanh());
  }
}

// Subtracting the row's maximum makes the largest exponent 0, so exp() can't overflow and the sum
// is at least 1. The row (1, 3) becomes (0.135, 1) and then about (0.119, 0.881). A score of minus
// infinity ends as weight 0, provided the row has some finite score.
void softmax_rows(Mat& s) {
  for (Eigen::Index r = 0; r < s.rows(); ++r) {
    float m = s.row(r).maxCoeff();
    s.row(r) = (s.row(r).array() - m).exp();
    s.row(r) /= s.row(r).sum();
  }
}

// Multi-head attention of `count` sequences of `q_len` queries over `kv_len` keys each
// (rows of q, k and v stacked sequence by sequence).
Mat attend(const Mat& q, const Mat& k, const Mat& v, size_t count, Eigen::Index q_len, Eigen::Index kv_len,
           uint32_t heads, bool causal) {
  // `heads` must divide the width evenly, as each head takes its own slice of hd columns: width
  // 768 with 12 heads gives 64 columns and a scale of 0.125.
  const Eigen::Index width = q.cols(), hd = width / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  Mat out(q.rows(), width);
  // Estimates the multiply-adds of one head's score matrix, to avoid waking workers for tiny jobs.
  // For 50 queries, 50 keys and hd = 64 that is 160,000, and a quarter of the default threshold
  // holds 6 such jobs, so the grain is 6.
  const auto per_job = static_cast<uint64_t>(q_len * kv_len * hd);
  const size_t grain = static_cast<size_t>(std::max<uint64_t>(1, (g_small_product.load() / 4) / std::max<uint64_t>(per_job, 1)));
  parallel_for(count * heads, grain, [&](size_t b, size_t e) {
    for (size_t job = b; job < e; ++job) {
      // One job is one head of one sequence: with 12 heads, job 14 is head 2 of sequence 1. Each
      // job writes its own block of `out`, so the threads need no lock.
      auto s = static_cast<Eigen::Index>(job / heads), h = static_cast<Eigen::Index>(job % heads);
      auto Q = q.block(s * q_len, h * hd, q_len, hd);
      auto K = k.block(s * kv_len, h * hd, kv_len, hd);
      auto V = v.block(s * kv_len, h * hd, kv_len, hd);
      Mat scores = (Q * K.transpose()) * scale;
      // Position i may look only at positions 0 to i; later scores become minus infinity before
      // the softmax and so get weight 0.
      if (causal)
        for (Eigen::Index i = 0; i < q_len; ++i)
          for (Eigen::Index j = i + 1; j < kv_len; ++j) scores(i, j) = -INFINITY;
      softmax_rows(scores);
      out.block(s * q_len, h * hd, q_len, hd).noalias() = scores * V;
    }
  });
  return out;
}

struct Block {
  LayerNorm ln1, ln2;
  Linear q, k, v, o, fc1, fc2;

  Status load(Loader& l, const std::string& p, const Tower& t, float eps) {
    KV_CHECK(ln1.load(l, p + ".layer_norm1", t.width, eps));
    KV_CHECK(ln2.load(l, p + ".layer_norm2", t.width, eps));
    KV_CHECK(q.load(l, p + ".self_attn.q_proj", t.width, t.width));
    KV_CHECK(k.load(l, p + ".self_attn.k_proj", t.width, t.width));
    KV_CHECK(v.load(l, p + ".self_attn.v_proj", t.width, t.width));
    KV_CHECK(o.load(l, p + ".self_attn.out_proj", t.width, t.width));
    KV_CHECK(fc1.load(l, p + ".mlp.fc1", t.width, t.mlp));
    KV_CHECK(fc2.load(l, p + ".mlp.fc2", t.mlp, t.width));
    return ok();
  }

  // Pre-norm block over `count` sequences of `len` rows each.
  void apply(Mat& x, size_t count, Eigen::Index len, uint32_t heads, bool causal, Act act) const {
    // The input x is kept unnormalised and changed in place; only the copy h is normalised, so
    // each half adds its result to the running sum.
    Mat h = ln1.apply(x);
    Mat a = attend(q.apply(h), k.apply(h), v.apply(h), count, len, len, heads, causal);
    x += o.apply(a);
    // Must come after the attention result was added, since the second half works on the updated
    // x.
    h = ln2.apply(x);
    Mat m = fc1.apply(h);
    activate(m, act);
    x += fc2.apply(m);
  }
};

struct Encoder {
  std::vector<Block> blocks;
  uint32_t heads = 0;

  // Keeps the head count because apply() no longer has the Tower. Layers are looked up by number
  // from 0, and the first missing or misshapen one ends the load with its error.
  Status load(Loader& l, const std::string& p, const Tower& t, float eps) {
    heads = t.heads;
    blocks.resize(t.layers);
    for (uint32_t i = 0; i < t.layers; ++i)
      KV_CHECK(blocks[i].load(l, p + ".encoder.layers." + std::to_string(i), t, eps));
    return ok();
  }
  void apply(Mat& x, size_t count, Eigen::Index len, bool causal, Act act) const {
    for (const Block& b : blocks) b.apply(x, count, len, heads, causal, act);
  }
};

}  // namespace

struct Network::Impl {
  // Keeps the mapping alive: tensors that needed no conversion are read straight from it for as
  // long as the network exists.
  std::shared_ptr<const safetensors::File> file;
  // Buffers of the converted tensors, which the raw pointers below may refer to.
  std::vector<std::unique_ptr<std::vector<float>>> owned;
  Act act = Act::QuickGelu;
  // Text tower.
  const float* tok_emb = nullptr;
  const float* text_pos = nullptr;
  Encoder text_enc;
  LayerNorm text_final;
  Linear text_proj;  // CLIP text_projection (no bias) or SigLIP head
  // Vision tower.
  Linear patch;  // conv as a matrix over flattened (channel, y, x) patches
  // Stays null for SigLIP, whose sequences hold patches only.
  const float* class_emb = nullptr;
  const float* vision_pos = nullptr;
  LayerNorm pre_norm;  // CLIP only
  Encoder vision_enc;
  LayerNorm post_norm;
  Linear vision_proj;  // CLIP only
  // SigLIP attention-pooling head.
  const float* probe = nullptr;
  Linear head_q, head_k, head_v, head_o, head_fc1, head_fc2;
  LayerNorm head_norm;
};

Network::Network(Shape shape, std::unique_ptr<Impl> impl) : shape_(std::move(shape)), impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because deleting it through the unique_ptr needs its full
// type.
Network::~Network() = default;

// Passing 0 goes back to the hardware's thread count.
void set_max_threads(unsigned threads) { g_max_threads = threads; }
void together(size_t parts, const std::function<void(size_t)>& fn) { Pool::get().run(parts, fn); }
unsigned max_threads() { return thread_count(); }
void set_small_product(uint64_t multiply_adds) { g_small_product = multiply_adds; }

// Reads each tensor with the exact shape that follows from `s`, so later code can index the raw
// pointers without checks of its own. Any failure returns early and frees what was built so far.
Result<std::unique_ptr<Network>> Network::build(const Shape& s, std::shared_ptr<const safetensors::File> weights) {
  auto m = std::make_unique<Impl>();
  m->file = weights;
  Loader l(*weights);
  const uint32_t tw = s.text.width, vw = s.vision.width, p = s.patch;
  m->act = s.siglip ? Act::GeluTanh : Act::QuickGelu;

  KV_TRY(m->tok_emb, l.get("text_model.embeddings.token_embedding.weight", {s.vocab, tw}));
  KV_TRY(m->text_pos, l.get("text_model.embeddings.position_embedding.weight", {s.positions, tw}));
  KV_CHECK(m->text_enc.load(l, "text_model", s.text, s.eps));
  KV_CHECK(m->text_final.load(l, "text_model.final_layer_norm", tw, s.eps));
  // The convolution's weight (out, channels, p, p) is used as a matrix over flattened patches.
  m->patch.in = s.channels * p * p;
  m->patch.out = vw;
  // Checked as four dimensions but used as vw rows of channels * p * p values. With 3 channels and
  // p = 32, a row has 3,072 values.
  KV_TRY(m->patch.w, l.get("vision_model.embeddings.patch_embedding.weight", {vw, s.channels, p, p}));
  if (s.siglip) {
    KV_TRY(m->patch.b, l.get("vision_model.embeddings.patch_embedding.bias", {vw}));
  }
  KV_TRY(m->vision_pos, l.get("vision_model.embeddings.position_embedding.weight", {s.vision_tokens(), vw}));
  KV_CHECK(m->vision_enc.load(l, "vision_model", s.vision, s.eps));
  KV_CHECK(m->post_norm.load(l, "vision_model.post_layernorm", vw, s.eps));
  if (s.siglip) {
    KV_CHECK(m->text_proj.load(l, "text_model.head", tw, s.dim));
    KV_TRY(m->probe, l.get("vision_model.head.probe", {1, 1, vw}));
    // Query, key and value weights are stacked in one tensor of 3 * vw rows, in that order.
    KV_TRY(const float* in_w, l.get("vision_model.head.attention.in_proj_weight", {3ull * vw, vw}));
    KV_TRY(const float* in_b, l.get("vision_model.head.attention.in_proj_bias", {3ull * vw}));
    // The three projections are views into the stacked tensor, each starting vw rows of weights
    // and vw biases after the one before.
    m->head_q = {in_w, in_b, vw, vw};
    m->head_k = {in_w + size_t{vw} * vw, in_b + vw, vw, vw};
    m->head_v = {in_w + 2 * size_t{vw} * vw, in_b + 2 * vw, vw, vw};
    KV_CHECK(m->head_o.load(l, "vision_model.head.attention.out_proj", vw, vw));
    KV_CHECK(m->head_norm.load(l, "vision_model.head.layernorm", vw, s.eps));
    KV_CHECK(m->head_fc1.load(l, "vision_model.head.mlp.fc1", vw, s.vision.mlp));
    KV_CHECK(m->head_fc2.load(l, "vision_model.head.mlp.fc2", s.vision.mlp, vw));
    // No projection follows the SigLIP pooling head, so its output is vw wide and has to be the
    // final vector as it stands.
    if (s.dim != vw) return Error("the SigLIP vector length must equal the vision width");
  } else {
    KV_CHECK(m->text_proj.load(l, "text_projection", tw, s.dim, false));
    KV_TRY(m->class_emb, l.get("vision_model.embeddings.class_embedding", {vw}));
    KV_CHECK(m->pre_norm.load(l, "vision_model.pre_layrnorm", vw, s.eps));
    KV_CHECK(m->vision_proj.load(l, "visual_projection", vw, s.dim, false));
  }
  // Must follow the last load: buffers left in the Loader would be freed on return, leaving
  // pointers in Impl dangling.
  m->owned = l.take();
  return std::unique_ptr<Network>(new Network(s, std::move(m)));
}

// Takes `rows` texts padded to `width` ids each, stored one after another, with the unpadded
// length of each in `lengths`. Returns rows * dim values in the same order.
Result<std::vector<float>> Network::text(const std::vector<uint32_t>& ids, size_t rows, size_t width,
                                         const std::vector<size_t>& lengths) const {
  const Shape& s = shape_;
  const Impl& m = *impl_;
  const uint32_t tw = s.text.width;
  // Position vectors are looked up by token index and ids by row, so a wider batch or a wrong
  // count would read past the tables or the input.
  if (width > s.positions || ids.size() != rows * width || lengths.size() != rows)
    return Error("a text batch of " + std::to_string(width) + " tokens doesn't fit the " +
                 std::to_string(s.positions) + " positions of the text tower");
  // An id is used directly as a row number of the embedding table, so all are checked before the
  // first lookup.
  for (uint32_t id : ids)
    if (id >= s.vocab)
      return Error("token id " + std::to_string(id) + " lies outside the vocabulary of " + std::to_string(s.vocab));
  const auto len = static_cast<Eigen::Index>(width);
  Mat x(static_cast<Eigen::Index>(rows * width), tw);
  for (size_t r = 0; r < rows; ++r)
    for (size_t t = 0; t < width; ++t)
      x.row(static_cast<Eigen::Index>(r * width + t)) =
          VecMap(m.tok_emb + size_t{ids[r * width + t]} * tw, tw) + VecMap(m.text_pos + t * tw, tw);
  // Only CLIP runs with the causal mask. It lets texts of different lengths share a batch: in a
  // text of 5 ids padded to 9, row 4 sees rows 0 to 4 and no padding.
  m.text_enc.apply(x, rows, len, !s.siglip, m.act);
  // CLIP pools at the end token (the last real id, the mask being causal); SigLIP at the
  // last position of its fixed-width input.
  Mat pooled(static_cast<Eigen::Index>(rows), tw);
  for (size_t r = 0; r < rows; ++r) {
    // The clamp keeps the index inside the text's own rows: length 0 picks row 0, and a length
    // above `width` picks the last one.
    size_t at = s.siglip ? width - 1 : std::clamp<size_t>(lengths[r], 1, width) - 1;
    pooled.row(static_cast<Eigen::Index>(r)) = x.row(static_cast<Eigen::Index>(r * width + at));
  }
  // Normalising after pooling handles one row per text instead of all `width` rows, with the same
  // result.
  Mat out = m.text_proj.apply(m.text_final.apply(pooled));
  return std::vector<float>(out.data(), out.data() + out.size());
}

std::vector<float> Network::vision(const float* pixels, size_t count) const {
  // Two halves of a batch run at once on the shared workers: one half's serial stretches
  // (norms, attention per picture) leave cores the other half's products take up.
  if (count < 8 || thread_count() < 2) return vision_rows(pixels, count);
  // `per` is the number of floats in one picture, 3 * 224 * 224 = 150,528 for a 224-pixel RGB
  // input. An odd count gives the second half the extra picture: 9 splits into 4 and 5.
  const size_t half = count / 2, per = size_t{shape_.channels} * shape_.image_size * shape_.image_size;
  std::vector<float> parts[2];
  // Each half fills its own slot and makes further pool calls from inside its part, which run()
  // allows.
  together(2, [&](size_t i) {
    parts[i] = i == 0 ? vision_rows(pixels, half) : vision_rows(pixels + half * per, count - half);
  });
  // Appending the second half after the first restores the input order, whichever finished first.
  parts[0].insert(parts[0].end(), parts[1].begin(), parts[1].end());
  return std::move(parts[0]);
}

// Handles one batch from pixels to features. The pixels are stored picture by picture, then
// channel by channel, each a full plane of size * size values.
std::vector<float> Network::vision_rows(const float* pixels, size_t count) const {
  const Shape& s = shape_;
  const Impl& m = *impl_;
  const uint32_t vw = s.vision.width, p = s.patch, grid = s.grid(), size = s.image_size;
  const size_t np = s.patches(), seq = s.vision_tokens(), plane = size_t{size} * size;
  const size_t patch_len = size_t{s.channels} * p * p;
  // Unfold the pictures into one row per patch, values in (channel, y, x) order.
  Mat cols(static_cast<Eigen::Index>(count * np), static_cast<Eigen::Index>(patch_len));
  for (size_t i = 0; i < count; ++i)
    for (uint32_t gy = 0; gy < grid; ++gy)
      for (uint32_t gx = 0; gx < grid; ++gx) {
        float* row = cols.row(static_cast<Eigen::Index>(i * np + gy * grid + gx)).data();
        for (uint32_t c = 0; c < s.channels; ++c)
          for (uint32_t y = 0; y < p; ++y) {
            // Skips to the picture's channel plane, then to the pixel row, then to the patch's
            // left edge. With size 224 and p = 32, line y = 3 of the patch at gy = 1, gx = 2
            // starts at 35 * 224 + 64 = 7,904 within the plane.
            const float* src = pixels + (i * s.channels + c) * plane + size_t{gy * p + y} * size + gx * p;
            std::copy(src, src + p, row + (size_t{c} * p + y) * p);
          }
      }
  // Since patches don't overlap, the convolution is a plain matrix product with one output row per
  // patch.
  Mat emb = m.patch.apply(cols);
  Mat x(static_cast<Eigen::Index>(count * seq), vw);
  for (size_t i = 0; i < count; ++i) {
    size_t first = i * seq;
    // The class vector takes row 0 of each CLIP sequence and moves the patches down by one.
    if (!s.siglip) x.row(static_cast<Eigen::Index>(first++)) = VecMap(m.class_emb, vw);
    x.middleRows(static_cast<Eigen::Index>(first), static_cast<Eigen::Index>(np)) =
        emb.middleRows(static_cast<Eigen::Index>(i * np), static_cast<Eigen::Index>(np));
    // Added after the rows are in place, because the position table covers the class row too.
    x.middleRows(static_cast<Eigen::Index>(i * seq), static_cast<Eigen::Index>(seq)) +=
        ConstMap(m.vision_pos, static_cast<Eigen::Index>(seq), vw);
  }
  if (!s.siglip) x = m.pre_norm.apply(x);
  m.vision_enc.apply(x, count, static_cast<Eigen::Index>(seq), false, m.act);
  Mat out;
  if (!s.siglip) {
    Mat cls(static_cast<Eigen::Index>(count), vw);
    // CLIP's picture feature is the class row, the first of each sequence; the patch rows matter
    // only through attention.
    for (size_t i = 0; i < count; ++i) cls.row(static_cast<Eigen::Index>(i)) = x.row(static_cast<Eigen::Index>(i * seq));
    out = m.vision_proj.apply(m.post_norm.apply(cls));
  } else {
    // Here all rows are normalised, not just one, because the pooling attention below reads every
    // patch.
    x = m.post_norm.apply(x);
    Mat probe(1, vw);
    probe.row(0) = VecMap(m.probe, vw);
    // The learned query is the same for every picture, so it is projected once and then repeated
    // for each.
    Mat q = m.head_q.apply(probe);
    Mat qs(static_cast<Eigen::Index>(count), vw);
    qs.rowwise() = q.row(0);
    // One query per picture over its `seq` patch rows, so attend() returns a single pooled row per
    // picture.
    Mat a = m.head_o.apply(attend(qs, m.head_k.apply(x), m.head_v.apply(x), count, 1,
                                  static_cast<Eigen::Index>(seq), s.vision.heads, false));
    Mat h = m.head_fc1.apply(m.head_norm.apply(a));
    activate(h, m.act);
    // The sum takes `a` as it was before head_norm; the probe itself is not added back.
    out = a + m.head_fc2.apply(h);
  }
  return std::vector<float>(out.data(), out.data() + out.size());
}

}  // namespace kv::semantic
