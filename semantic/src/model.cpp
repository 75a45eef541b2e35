/*
 * Loads a CLIP or SigLIP model from its folder and turns texts and pictures into unit vectors that
 * can be compared by dot product. Loading goes from config.json through the tokenizer to the
 * weights; build then joins the network, the scoring constants and a digest of the weights in one
 * Model. Texts are tokenised and run in batches, while pictures are decoded on several threads
 * before their batches run. Tagging compares a vector with label vectors, which come from the text
 * path once and are then kept in memory and in a cache file.
 */
#include "semantic/src/model.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/settings.h"
#include "semantic/src/net.h"
#include "semantic/src/safetensors.h"
#include "semantic/src/tags.h"

namespace kv::semantic {

namespace {

constexpr size_t kTextBatch = 64;
constexpr size_t kTextBatchesAtOnce = 3;
// Pictures per vision call, which also bounds the input buffer: 70 pictures run as 32, 32 and 6.
constexpr size_t kImageBatch = 32;

std::string json_quoted(std::string_view text) { return json::compact(json::Json(std::string(text))); }

// Size, header and 16 evenly spaced 4 KiB samples of the weights file.
uint64_t digest_of(const safetensors::File& file) {
  std::string_view all = file.all();
  uint64_t h = 0xcbf29ce484222325ULL;
  char size[8];
  // The size is hashed as eight bytes, lowest first, so the digest doesn't depend on the machine's
  // byte order. Each hash below continues from the one before, so their order is part of the
  // result.
  for (int i = 0; i < 8; ++i) size[i] = static_cast<char>(file.size() >> (8 * i));
  h = tags::fnv1a(std::string_view(size, 8), h);
  h = tags::fnv1a(all.substr(0, file.header().data_offset), h);
  const uint64_t data = file.header().data_offset, rest = file.size() - data;
  constexpr uint64_t kSample = 4096, kSamples = 16;
  for (uint64_t i = 0; i < kSamples; ++i) {
    // The samples start at sixteenths of the data: with 1,600,000 bytes after the header they
    // begin 100,000 apart, the last at 1,500,000. In a small file they overlap, and the length is
    // cut at the end of the file.
    uint64_t at = data + rest * i / kSamples;
    h = tags::fnv1a(all.substr(at, std::min(kSample, file.size() - at)), h);
  }
  return h;
}

// For /opt/app/bin/tool this gives /opt/app. Where /proc/self/exe can't be read there is no such
// folder, and the caller goes on without it.
std::optional<std::filesystem::path> executable_dir_parent() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path() || !exe.parent_path().has_parent_path()) return std::nullopt;
  return exe.parent_path().parent_path();
}

}  // namespace

// A value other than these three, or an unset variable, leaves the device at its default.
LoadOptions LoadOptions::from_env() {
  LoadOptions o;
  o.precision = PrecisionChoice::HalfOnGpu;
  const char* v = std::getenv("TARVOLK_SEMANTIC_DEVICE");
  if (v != nullptr) {
    std::string_view s(v);
    if (s == "cpu") o.device = DeviceChoice::Cpu;
    else if (s == "gpu" || s == "metal") o.device = DeviceChoice::Gpu;
  }
  return o;
}

// With no device to report, load_with refuses an explicit request for the GPU.
std::optional<GpuDevice> gpu_device() { return std::nullopt; }

// A file that can't be examined counts as missing, so a half-copied folder without one of the
// three is passed over.
bool is_installed(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    if (!std::filesystem::is_regular_file(folder / name, ec)) return false;
  return true;
}

// The order decides: a complete model beside the program is taken before one in the settings
// folder, and an incomplete one doesn't hide the next.
std::optional<std::filesystem::path> model_dir_for(std::string_view name) {
  std::vector<std::filesystem::path> candidates;
  if (auto base = executable_dir_parent()) candidates.push_back(*base / "Resources" / "models" / name);
  if (auto config = settings::config_dir()) candidates.push_back(*config / "models" / name);
  for (const auto& c : candidates)
    if (is_installed(c)) return c;
  return std::nullopt;
}

std::optional<std::filesystem::path> model_dir() { return model_dir_for("siglip-b16-224"); }

Model::Model(Shape shape, Tokenizer tokenizer) : shape_(std::move(shape)), tokenizer_(std::move(tokenizer)) {}
Model::~Model() = default;

Result<std::shared_ptr<Model>> Model::load(const std::filesystem::path& folder) {
  return load_with(folder, LoadOptions::from_env());
}

// The small files are checked before the weights are opened, so an unsupported model or a bad
// tokenizer fails early.
Result<std::shared_ptr<Model>> Model::load_with(const std::filesystem::path& folder, const LoadOptions& options) {
  auto config_path = folder / "config.json";
  auto text = fs::read_file(config_path);
  if (!text.ok()) return text.error().context("couldn't read " + config_path.string());
  auto config = json::parse(*text);
  if (!config.ok()) return config.error().context("config.json isn't valid JSON");
  const json::Node* type = config->is_object() ? config->find("model_type") : nullptr;
  // A missing or non-string type becomes empty text and ends in the unsupported branch below.
  std::string model_type = type != nullptr && type->is_string() ? type->text : "";
  const json::Node* vision = config->is_object() ? config->find("vision_config") : nullptr;
  // A setting that is absent or isn't an unsigned number counts as the fallback. A CLIP config
  // without patch_size is thus taken as patch 32, while one that says 16 is refused.
  auto field = [&](std::string_view key, uint64_t fallback) {
    const json::Node* v = vision != nullptr && vision->is_object() ? vision->find(key) : nullptr;
    return v != nullptr && v->type == json::Node::Type::Unsigned ? v->u64 : fallback;
  };
  Shape shape;
  if (model_type == "clip") {
    uint64_t patch = field("patch_size", 32), width = field("hidden_size", 768);
    if (patch != 32 || width != 768)
      return Error("only CLIP ViT-B/32 is supported (got patch " + std::to_string(patch) + ", width " +
                       std::to_string(width) + ")",
                   ErrorKind::Unsupported);
    shape = Shape::clip();
  } else if (model_type == "siglip") {
    if (field("patch_size", 16) != 16 || field("image_size", 224) != 224)
      return Error("only SigLIP base patch16-224 is supported", ErrorKind::Unsupported);
    shape = Shape::siglip_base();
  } else {
    return Error("unsupported model type " + json_quoted(model_type), ErrorKind::Unsupported);
  }
  auto tokenizer = Tokenizer::from_file(folder / "tokenizer.json");
  if (!tokenizer.ok()) return Error("couldn't load tokenizer.json: " + tokenizer.error().to_string(), tokenizer.error().kind());
  auto weights = folder / "model.safetensors";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(weights, ec))
    return Error("no model.safetensors in " + folder.string(), ErrorKind::NotFound);
  // No GPU back end here: Auto falls to the CPU at once, Gpu has nothing to run on.
  if (options.device == DeviceChoice::Gpu && !gpu_device()) return Error("no usable GPU", ErrorKind::Unsupported);
  return build(shape, std::move(*tokenizer), weights, Device::Cpu, options.precision == PrecisionChoice::Half);
}

Result<std::shared_ptr<Model>> Model::build(const Shape& shape, Tokenizer tokenizer,
                                            const std::filesystem::path& weights, Device, bool) {
  // These ids come from tokenizer.json and the vocabulary from the shape, so files that don't
  // belong together are caught here. Ids start at 0: with a vocabulary of 1000, id 999 passes and
  // id 1000 is refused.
  for (const auto* list : {&tokenizer.prefix_ids(), &tokenizer.suffix_ids()})
    for (uint32_t id : *list)
      if (id >= shape.vocab)
        return Error("tokenizer.json's special token id " + std::to_string(id) +
                         " lies outside the model's vocabulary of " + std::to_string(shape.vocab),
                     ErrorKind::InvalidData);
  KV_TRY(std::shared_ptr<const safetensors::File> file, safetensors::File::open(weights));
  std::shared_ptr<Model> model(new Model(shape, std::move(tokenizer)));
  auto net = Network::build(shape, file);
  if (!net.ok()) return net.error().context("couldn't build the network from " + weights.string());
  model->net_ = std::move(*net);
  // Scoring constants: the first value of each tensor (an empty tensor counts as 0).
  KV_TRY(std::vector<float> scale, file->values("logit_scale"));
  // The file holds the scale as a logarithm; an empty tensor thus gives a scale of exp(0) = 1.
  model->logit_scale_ = std::exp(scale.empty() ? 0.0f : scale[0]);
  if (shape.siglip) {
    KV_TRY(std::vector<float> bias, file->values("logit_bias"));
    model->logit_bias_ = bias.empty() ? 0.0f : bias[0];
  }
  // Both vector_key and the label cache key depend on this digest, so it must be set before the
  // model is handed out.
  model->weights_digest_ = digest_of(*file);
  return model;
}

std::string Model::vector_key() const {
  // Sixteen hex digits and the closing zero byte. The digits are padded, so digest 0xab ends the
  // key in 00000000000000ab.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(weights_digest_));
  return shape_.id + "@" + hex;
}

preprocess::Pixels Model::recipe() const {
  return shape_.siglip ? preprocess::Pixels::siglip(shape_.image_size) : preprocess::Pixels::clip(shape_.image_size);
}

// Counts network batches, not texts: 70 texts in one embed_texts call add 2.
uint64_t Model::text_calls() const { return text_calls_; }
uint64_t Model::image_calls() const { return image_calls_; }

Result<std::vector<uint32_t>> Model::tokens(std::string_view text) const {
  auto ids = tokenizer_.encode(text, true);
  if (!ids.ok()) return Error("couldn't tokenise " + json_quoted(text) + ": " + ids.error().to_string(), ids.error().kind());
  const size_t limit = shape_.positions;
  if (ids->size() > limit) {
    // Too long a text loses its middle, not its last id, which is where a closing special token
    // stands. With a limit of 64, a list of 70 ids keeps the first 63 and the 70th. The limit must
    // be at least 1.
    uint32_t last = ids->back();
    ids->resize(limit - 1);
    ids->push_back(last);
  }
  return std::move(*ids);
}

// Vectors come back in the order of the texts. One text that can't be tokenised fails the whole
// call before the network runs.
Result<std::vector<Vector>> Model::embed_texts(const std::vector<std::string>& texts) const {
  std::vector<std::vector<uint32_t>> lists;
  lists.reserve(texts.size());
  for (const std::string& text : texts) {
    KV_TRY(auto ids, tokens(text));
    lists.push_back(std::move(ids));
  }
  // Texts of like length share a batch, so that few padding tokens are computed: a batch
  // is as wide as its longest text.
  std::vector<size_t> order(texts.size());
  // Sorting moves indices, not the lists: lengths 9, 3, 5 give the order 1, 2, 0, which later
  // leads each vector back to its text.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lists[a].size() < lists[b].size(); });
  std::vector<Vector> out(texts.size());
  // One batch's network call leaves cores idle in its serial stretches, so a few batches
  // run at once, on the workers every network call shares.
  const size_t batches = (texts.size() + kTextBatch - 1) / kTextBatch;
  // Workers draw batch numbers from this counter, so no batch is run twice and a worker that
  // finishes early takes the next one.
  std::atomic<size_t> next{0};
  std::mutex failed_mu;
  std::optional<Error> failed;
  auto work = [&] {
    for (size_t b; (b = next.fetch_add(1)) < batches;) {
      const size_t start = b * kTextBatch;
      const size_t n = std::min(kTextBatch, texts.size() - start);
      size_t width = 0;
      for (size_t i = 0; i < n; ++i) width = std::max(width, lists[order[start + i]].size());
      // SigLIP batches are padded to the full number of positions whatever their longest text, so
      // sorting doesn't narrow them.
      if (shape_.siglip) width = shape_.positions;
      // Keeps the batch from having no columns when its texts gave no ids.
      width = std::max<size_t>(width, 1);
      // One row of width ids per text, padded at the end; lengths tells the network where the real
      // ids stop.
      std::vector<uint32_t> batch(n * width, shape_.pad_id);
      std::vector<size_t> lengths(n);
      for (size_t i = 0; i < n; ++i) {
        const auto& ids = lists[order[start + i]];
        std::copy(ids.begin(), ids.end(), batch.begin() + static_cast<ptrdiff_t>(i * width));
        lengths[i] = ids.size();
      }
      ++text_calls_;
      auto features = net_->text(batch, n, width, lengths);
      if (!features) {
        // The first error is the one reported. Only this worker stops; the others go on drawing
        // batches, and their vectors are dropped with the rest.
        std::lock_guard lock(failed_mu);
        if (!failed) failed = features.error();
        return;
      }
      std::vector<Vector> vectors = to_unit_vectors(features->data(), n, shape_.dim);
      // Each text index occurs once in order, so workers write to different slots and need no lock
      // here.
      for (size_t i = 0; i < n; ++i) out[order[start + i]] = std::move(vectors[i]);
    }
  };
  // 130 texts make 3 batches and so 3 workers, while 65 make 2. The reads of failed and out below
  // take no lock, so they rely on the workers having ended by the time this returns.
  if (batches > 0) together(std::min(batches, kTextBatchesAtOnce), [&](size_t) { work(); });
  if (failed) return std::move(*failed);
  return out;
}

Result<Vector> Model::embed_text(std::string_view text) const {
  KV_TRY(std::vector<Vector> v, embed_texts({std::string(text)}));
  return std::move(v.front());
}

// A picture that can't be prepared gets an error in its own place; the outer error is for a thread
// that couldn't start or a worker that threw.
Result<std::vector<Result<PreparedImage>>> Model::prepare_images(const std::vector<std::string>& encoded) const {
  const size_t n = encoded.size();
  unsigned hw = std::thread::hardware_concurrency();
  const size_t p = hw == 0 ? 4 : hw;
  const size_t k = std::min(std::max<size_t>(n, 1), p);
  // Rounded up so that there are at most k chunks: 10 pictures on 4 cores go as 3, 3, 3 and 1. The
  // minimum of 1 keeps the loop's step from being 0.
  const size_t chunk = std::max<size_t>((n + k - 1) / k, 1);
  const preprocess::Pixels recipe = this->recipe();
  std::vector<std::future<std::vector<Result<PreparedImage>>>> workers;
  bool crashed = false;
  std::optional<Error> no_thread;
  for (size_t start = 0; start < n; start += chunk) {
    const size_t end = std::min(n, start + chunk);
    try {
      // The tasks refer to the caller's list without copying it. That holds because a future from
      // std::async waits for its task when destroyed, so none outlives this call.
      workers.push_back(std::async(std::launch::async, [&encoded, recipe, start, end] {
        std::vector<Result<PreparedImage>> part;
        for (size_t i = start; i < end; ++i) part.push_back(preprocess::Pixels::prepare_encoded(recipe, encoded[i]));
        return part;
      }));
    } catch (const std::system_error& e) {
      // No thread for this chunk: wait for the others, then fail.
      no_thread = Error::from_errno(e.code().value(), "couldn't start a thread to prepare pictures");
      break;
    }
  }
  std::vector<Result<PreparedImage>> out;
  // Chunks are collected in the order they were started, which keeps result i with picture i. A
  // chunk that threw would shift those after it, so the whole call fails in that case.
  for (auto& w : workers) {
    try {
      for (auto& r : w.get()) out.push_back(std::move(r));
    } catch (...) {
      crashed = true;
    }
  }
  if (no_thread) return *no_thread;
  if (crashed) return Error("image decoding panicked");
  return out;
}

Result<std::vector<Vector>> Model::embed_prepared(const std::vector<PreparedImage>& images) const {
  // Three colour values per pixel, 150,528 for a picture of 224 by 224. Sizes are checked before
  // the first batch, since the copies into the buffer below rely on them.
  const size_t per = size_t{3} * shape_.image_size * shape_.image_size;
  for (const PreparedImage& img : images)
    if (img.values.size() != per)
      return Error("a prepared picture holds " + std::to_string(img.values.size()) + " values, not " +
                       std::to_string(per),
                   ErrorKind::InvalidInput);
  std::vector<Vector> out;
  out.reserve(images.size());
  std::vector<float> buffer;
  for (size_t start = 0; start < images.size(); start += kImageBatch) {
    const size_t n = std::min(kImageBatch, images.size() - start);
    // The buffer is reused between batches and shrinks for a shorter last one.
    buffer.resize(n * per);
    for (size_t i = 0; i < n; ++i)
      std::copy(images[start + i].values.begin(), images[start + i].values.end(), buffer.begin() + static_cast<ptrdiff_t>(i * per));
    ++image_calls_;
    std::vector<float> features = net_->vision(buffer.data(), n);
    for (Vector& v : to_unit_vectors(features.data(), n, shape_.dim)) out.push_back(std::move(v));
  }
  return out;
}

Result<Vector> Model::embed_image(std::string_view bytes) const {
  KV_TRY(PreparedImage img, preprocess::Pixels::prepare_encoded(recipe(), bytes));
  std::vector<PreparedImage> one;
  one.push_back(std::move(img));
  KV_TRY(std::vector<Vector> v, embed_prepared(one));
  return std::move(v.front());
}

// The lock is held through the whole computation, so callers that arrive together wait for one
// result instead of each running the prompts. A failure isn't kept, and the next call tries again.
Result<std::shared_ptr<const std::vector<float>>> Model::label_vectors() const {
  std::lock_guard lock(label_mutex_);
  if (label_cache_) return label_cache_;
  std::vector<std::string_view> labels(tags::LABELS.begin(), tags::LABELS.end());
  // The key covers what the vectors depend on: model id, weights, labels and prompt wording. The
  // file name has only the id, so the key must tell apart weights that share it.
  const uint64_t key = tags::cache_key(shape_.id, weights_digest_, labels, tags::kPromptTemplate);
  std::optional<std::filesystem::path> path;
  if (auto config = settings::config_dir()) path = *config / "models" / ("labels-" + shape_.id + ".bin");
  const auto count = static_cast<uint32_t>(labels.size());
  if (path) {
    if (auto values = tags::read_cache(*path, key, count, shape_.dim)) {
      label_cache_ = std::make_shared<const std::vector<float>>(std::move(*values));
      return label_cache_;
    }
  }
  std::vector<std::string> prompts;
  for (std::string_view l : labels) prompts.push_back(tags::label_prompt(l));
  KV_TRY(std::vector<Vector> vectors, embed_texts(prompts));
  std::vector<float> values;
  values.reserve(size_t{count} * shape_.dim);
  // Rows are laid end to end, label i starting at i * dim, which is how tags_for reads them.
  for (const Vector& v : vectors) values.insert(values.end(), v.begin(), v.end());
  if (path) {
    // A failed write costs only a repeat of the work in a later process; the vectors are still
    // used from memory.
    if (auto s = tags::write_cache(*path, key, count, shape_.dim, values); !s.ok())
      std::fprintf(stderr, "tarvolk-semantic: couldn't cache label vectors: %s\n", s.error().to_string().c_str());
  }
  label_cache_ = std::make_shared<const std::vector<float>>(std::move(values));
  return label_cache_;
}

Result<std::vector<Tag>> Model::tags_for(const Vector& vector, uint32_t max) const {
  auto labels = label_vectors();
  if (!labels.ok()) return labels.error().context("no tags");
  const std::vector<float>& lv = **labels;
  // A vector shorter than the model's is compared over the values it has, while the step between
  // label rows stays dim.
  const size_t dim = shape_.dim, n = std::min<size_t>(dim, vector.size());
  std::vector<float> sims(tags::kLabelCount);
  for (size_t i = 0; i < tags::kLabelCount; ++i) {
    float x = 0;
    // The dot product equals the cosine similarity only if both sides have unit length, so the
    // caller's vector should come from the embed methods.
    for (size_t j = 0; j < n; ++j) x += lv[i * dim + j] * vector[j];
    sims[i] = x;
  }
  tags::Thresholds th{0.05f, shape_.siglip ? 0.01f : 0.02f};
  // Sigmoid scores each label by itself, so several can be high at once; softmax makes the labels
  // share a total of 1.
  auto picked = tags::select(sims, shape_.siglip ? tags::Scoring::Sigmoid : tags::Scoring::Softmax, logit_scale_,
                             logit_bias_, th, max);
  std::vector<Tag> out;
  for (auto [i, p] : picked) out.push_back({std::string(tags::LABELS[i]), p});
  return out;
}

// The rows must hold count * dim floats, end to end.
std::vector<Vector> to_unit_vectors(const float* rows, size_t count, size_t dim) {
  std::vector<Vector> out(count);
  for (size_t r = 0; r < count; ++r) {
    Vector v(rows + r * dim, rows + (r + 1) * dim);
    float s = 0;
    for (float x : v) s += x * x;
    // A row of zeros stays as it is, since dividing by its length would give NaN. Otherwise (3, 4)
    // has length 5 and becomes (0.6, 0.8).
    if (s > 0) {
      float n = std::sqrt(s);
      for (float& x : v) x /= n;
    }
    out[r] = std::move(v);
  }
  return out;
}

// Reads four bytes per float, lowest first on any machine: 00 00 80 3f is 0x3f800000, or 1.0.
// Bytes left over at the end are ignored, so 10 bytes give 2 floats.
std::vector<float> vector_from_bytes(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + static_cast<size_t>(b)]);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

// The inverse of vector_from_bytes: the bits of each float are kept exactly, and 1.0 is written as
// 00 00 80 3f.
std::string vector_to_bytes(const std::vector<float>& values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (float f : values) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(bits >> (8 * b)));
  }
  return out;
}

}  // namespace kv::semantic
