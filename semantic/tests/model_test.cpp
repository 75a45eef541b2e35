/*
 * Checks loading, embedding and tagging on small CLIP models with random weights, run on the CPU.
 * The embedding tests and most tag tests go through build_small, which writes a weights file,
 * makes a matching tokenizer and builds the model from both. The models' call counters then show
 * how inputs were batched and whether label vectors came from the cache. The loading tests use
 * empty or dummy files instead, since they stop before any weights are needed. Tests that depend
 * on the configuration folder set its environment variable first, as the lookup follows it.
 */
#include "semantic/src/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>

#include "core/src/fs.h"
#include "core/tests/env_guard.h"
#include "core/tests/temp_dir.h"
#include "semantic/src/index_embedder.h"
#include "semantic/src/tags.h"
#include "semantic/tests/clip_tokenizer.h"
#include "semantic/tests/pictures.h"
#include "semantic/tests/weights.h"

namespace kv::semantic {
namespace KV_UNITY_ID {

using kv::testing::EnvGuard;
using kv::testing::TempDir;

// A failed ASSERT leaves only this helper, so the calling test records the failure and carries on.
void write(const std::filesystem::path& p, const std::string& text) { ASSERT_TRUE(fs::write_atomic(p, text).ok()); }

// The 0.0 start value makes the sum accumulate in double rather than float.
double norm(const Vector& v) { return std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0)); }

// A small CLIP of the published layout with the test tokenizer's 522 ids and 77 positions.
Shape small_clip() {
  // Fields not set below keep the values of the full CLIP shape.
  Shape s = Shape::clip();
  // The tokenizer's ids must stay below this; FailureToScoreIsAnError lowers it to make scoring
  // fail.
  s.vocab = 522;
  s.text = {32, 2, 4, 64};
  // A prepared picture then holds 3 * 32 * 32 = 3072 values, the number Pictures expects in its
  // error.
  s.image_size = 32;
  s.patch = 8;
  s.vision = {48, 2, 4, 96};
  // Tests that pass a hand-made vector or compute the cache size rely on this 24.
  s.dim = 24;
  return s;
}

// The seed decides the weights, so equal seeds give equal vector keys whatever the file is called.
// Models sharing a folder need different names, because 32-bit weights are used in place from the
// mapped file. Returns null when the build fails; it uses EXPECT because ASSERT can't be used in a
// function that returns a value.
std::shared_ptr<Model> build_small(const TempDir& dir, uint64_t seed = 1, const std::string& name = "w.safetensors") {
  Shape s = small_clip();
  EXPECT_TRUE(testing::write_weights(dir / name, testing::layout(s, "F32"), seed));
  auto tok = Tokenizer::from_json(testing::clip_tokenizer_json({"h e", "he l"}));
  EXPECT_TRUE(tok.ok());
  auto m = Model::build(s, *tok, dir / name, Device::Cpu, false);
  EXPECT_TRUE(m.ok()) << m.error().to_string();
  return m.ok() ? *m : nullptr;
}

// Each case gets one step further than the checks before it: reading the config, parsing it, model
// type, sizes, tokenizer, then the presence of the weights. A case expects the error of the first
// step that fails, even where a later one would fail too.
TEST(ModelLoad, ConfigAndFilesAreCheckedInOrder) {
  TempDir dir;
  auto folder = dir.path();
  std::string tokenizer = testing::clip_tokenizer_json({});
  struct Case { std::string name, config, tokenizer; bool weights; std::string error; };
  std::vector<Case> cases = {
      {"no config", "", tokenizer, true, "couldn't read " + (folder / "config.json").string()},
      {"bad json", "{", tokenizer, true, "config.json isn't valid JSON"},
      {"upper case", R"({"model_type": "CLIP"})", tokenizer, true, R"(unsupported model type "CLIP")"},
      {"no type", R"({"vision_config": {}})", tokenizer, true, R"(unsupported model type "")"},
      {"clip patch 16", R"({"model_type": "clip", "vision_config": {"patch_size": 16}})", tokenizer, true,
       "only CLIP ViT-B/32 is supported (got patch 16, width 768)"},
      {"siglip 384", R"({"model_type": "siglip", "vision_config": {"image_size": 384}})", tokenizer, true,
       "only SigLIP base patch16-224 is supported"},
      {"bad tokenizer", R"({"model_type": "clip", "vision_config": {"hidden_size": -5}})", "{}", true,
       "couldn't load tokenizer.json: no model"},
      {"no weights", R"({"model_type": "clip"})", tokenizer, false, "no model.safetensors in " + folder.string()},
  };
  for (const Case& c : cases) {
    // Files left by the case before would hide a missing one, so both go first. An empty config
    // string means no config.json at all, while the tokenizer is rewritten every time.
    std::filesystem::remove(folder / "config.json");
    std::filesystem::remove(folder / "model.safetensors");
    if (!c.config.empty()) write(folder / "config.json", c.config);
    write(folder / "tokenizer.json", c.tokenizer);
    // An empty file is enough here: these cases end before the weights are read.
    if (c.weights) write(folder / "model.safetensors", "");
    auto m = Model::load_with(folder, {DeviceChoice::Cpu, PrecisionChoice::HalfOnGpu});
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().message(), c.error) << c.name;
  }
  // The last case left a valid tokenizer in place, so only the device can fail next. The weights
  // are still empty, so this error also shows that the device is chosen before they are read. It
  // expects a run where no GPU is usable.
  write(folder / "config.json", R"({"model_type": "clip"})");
  write(folder / "model.safetensors", "");
  auto gpu = Model::load_with(folder, {DeviceChoice::Gpu, PrecisionChoice::HalfOnGpu});
  ASSERT_FALSE(gpu.ok());
  EXPECT_EQ(gpu.error().to_string(), "no usable GPU");
}

// Values are matched exactly: "CPU" and " cpu" fall back to Auto just as an unset variable does,
// and "metal" means the same as "gpu".
TEST(ModelLoad, DeviceFromEnvironment) {
  EnvGuard env;
  struct Case { const char* value; DeviceChoice want; };
  for (Case c : {Case{"cpu", DeviceChoice::Cpu}, Case{"gpu", DeviceChoice::Gpu}, Case{"metal", DeviceChoice::Gpu},
                 Case{"CPU", DeviceChoice::Auto}, Case{" cpu", DeviceChoice::Auto}, Case{nullptr, DeviceChoice::Auto}}) {
    if (c.value) env.set("TARVOLK_SEMANTIC_DEVICE", c.value);
    else env.unset("TARVOLK_SEMANTIC_DEVICE");
    LoadOptions o = LoadOptions::from_env();
    EXPECT_EQ(o.device, c.want) << (c.value ? c.value : "unset");
    EXPECT_EQ(o.precision, PrecisionChoice::HalfOnGpu);
  }
}

// The folder beside the program wins over the one in the configuration folder, and a folder counts
// only when all three files are there.
TEST(ModelLoad, FolderLookup) {
  TempDir config;
  EnvGuard env;
  env.set("TARVOLK_CONFIG_DIR", config.path().string());
  // Beside the program: its folder's parent joined with Resources/models.
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  // The folder beside the program is outside the temporary one, so the process id keeps parallel
  // runs from sharing it.
  const std::string name = "test-model-" + std::to_string(::getpid());
  auto beside = exe.parent_path().parent_path() / "Resources" / "models" / name;
  auto in_config = config.path() / "models" / name;
  // An incomplete install lacks tokenizer.json. The contents are just "{}", as the lookup goes by
  // the presence of the files.
  auto install = [](const std::filesystem::path& dir, bool complete) {
    std::filesystem::create_directories(dir);
    for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
      if (complete || std::string(f) != "tokenizer.json") std::ofstream(dir / f) << "{}";
  };
  EXPECT_FALSE(model_dir_for(name));
  install(in_config, false);
  EXPECT_FALSE(is_installed(in_config));
  EXPECT_FALSE(model_dir_for(name));
  install(in_config, true);
  EXPECT_EQ(model_dir_for(name), in_config);
  // The copy in the configuration folder is still complete, so this checks precedence and not just
  // presence.
  install(beside, true);
  EXPECT_EQ(model_dir_for(name), beside);
  // TempDir doesn't cover this folder, so it is removed by hand. The checks above are EXPECT so
  // that a failed one still gets here.
  std::filesystem::remove_all(beside);
  std::filesystem::remove(beside.parent_path());  // only when empty
  std::filesystem::remove(beside.parent_path().parent_path());
}

TEST(Embedding, TextsAreUnitVectorsIndependentOfTheirBatch) {
  TempDir dir;
  auto m = build_small(dir);
  ASSERT_TRUE(m);
  auto a = m->embed_text("hello");
  auto b = m->embed_text("hello");
  ASSERT_TRUE(a.ok() && b.ok());
  // The same text in the same batch shape must give identical floats; across batch shapes only
  // closeness is asked for.
  EXPECT_EQ(*a, *b);
  EXPECT_NEAR(norm(*a), 1.0, 1e-5);
  // Beside a longer text the short one is padded with id 0, and must not change.
  auto batch = m->embed_texts({"a much longer text than the other one", "hello"});
  ASSERT_TRUE(batch.ok());
  for (size_t i = 0; i < a->size(); ++i) EXPECT_NEAR((*batch)[1][i], (*a)[i], 1e-5);
  // A text of 200 words keeps 76 ids and its end token.
  std::string words;
  for (int i = 0; i < 200; ++i) words += "word ";
  auto ids = m->tokens(words);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 77u);
  EXPECT_EQ(ids->back(), *m->tokenizer().token_to_id("<|endoftext|>"));
  EXPECT_TRUE(m->embed_text(words).ok());
  // 65 texts make two network calls.
  uint64_t before = m->text_calls();
  // With 64 texts to a call this is 64 + 1. The counter runs over the model's life, so the
  // difference is what counts.
  auto many = m->embed_texts(std::vector<std::string>(65, "x"));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 65u);
  EXPECT_EQ(m->text_calls() - before, 2u);
  EXPECT_TRUE(m->embed_texts({})->empty());
  // Texts of mixed lengths, more than one call's worth: batched by length inside, each
  // vector still comes back in its text's place.
  std::vector<std::string> mixed;
  // Lengths run 1, 6, 11, 5 and so on up to 11, so sorting by length really moves the texts.
  // Length and letter together don't repeat within 70 texts, so a vector put back in the wrong
  // place shows up.
  for (int i = 0; i < 70; ++i) mixed.push_back(std::string(size_t((i * 5) % 11 + 1), char('a' + i % 26)));
  auto together = m->embed_texts(mixed);
  ASSERT_TRUE(together.ok());
  ASSERT_EQ(together->size(), mixed.size());
  for (size_t t = 0; t < mixed.size(); ++t) {
    auto alone = m->embed_text(mixed[t]);
    ASSERT_TRUE(alone.ok());
    for (size_t i = 0; i < alone->size(); ++i) ASSERT_NEAR((*together)[t][i], (*alone)[i], 1e-5) << mixed[t];
  }
}

TEST(Embedding, Pictures) {
  TempDir dir;
  auto m = build_small(dir);
  ASSERT_TRUE(m);
  std::string good = testing::png(40, 30, 3, testing::pattern(40, 30));
  // A picture that can't be decoded puts an error in its own slot; the call succeeds and the
  // others keep their places.
  auto prepared = m->prepare_images({good, good, "not a picture", testing::jpeg(32, 32, testing::pattern(32, 32)), good});
  ASSERT_TRUE(prepared.ok());
  ASSERT_EQ(prepared->size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*prepared)[i].ok(), i != 2) << i;
  EXPECT_EQ((*prepared)[2].error().message(), "couldn't decode the image");
  // 33 pictures make two calls; each vector is the one the picture gets alone, wherever
  // it sits in its call (a call's halves are worked on at once).
  std::vector<PreparedImage> images(33, *(*prepared)[0]);
  // With 32 pictures to a call, 20 lies in the second half of the first call and 32 is alone in
  // the second. The checks at 5 and 25 cover the other picture in both halves.
  images[20] = *(*prepared)[3];
  images[32] = *(*prepared)[3];
  uint64_t before = m->image_calls();
  auto vectors = m->embed_prepared(images);
  ASSERT_TRUE(vectors.ok());
  EXPECT_EQ(m->image_calls() - before, 2u);
  auto alone = m->embed_image(testing::jpeg(32, 32, testing::pattern(32, 32)));
  ASSERT_TRUE(alone.ok());
  EXPECT_NEAR(norm(*alone), 1.0, 1e-5);
  auto good_alone = m->embed_image(good);
  ASSERT_TRUE(good_alone.ok());
  for (size_t i = 0; i < alone->size(); ++i) {
    EXPECT_NEAR((*vectors)[20][i], (*alone)[i], 1e-5);
    EXPECT_NEAR((*vectors)[32][i], (*alone)[i], 1e-5);
    EXPECT_NEAR((*vectors)[5][i], (*good_alone)[i], 1e-5);
    EXPECT_NEAR((*vectors)[25][i], (*good_alone)[i], 1e-5);
  }
  // The size is checked before the network runs, since a wrong one would not fill its input.
  auto wrong = m->embed_prepared({PreparedImage{std::vector<float>(10)}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "a prepared picture holds 10 values, not 3072");
}

TEST(Embedding, UnitVectorsAndBytes) {
  // Three rows of two: (3, 4) has length 5 and gives (0.6, 0.8), the zero row stays zero instead
  // of being divided by 0, and NaN is passed on rather than hidden.
  std::vector<float> rows = {3, 4, 0, 0, NAN, 1};
  auto v = to_unit_vectors(rows.data(), 3, 2);
  EXPECT_EQ(v[0], (Vector{0.6f, 0.8f}));
  EXPECT_EQ(v[1], (Vector{0, 0}));
  EXPECT_TRUE(std::isnan(v[2][0]));
  std::string bytes = vector_to_bytes({1.0f, -2.5f});
  // Floats are stored low byte first. The explicit length 8 is needed because the literal starts
  // with a zero byte, which would otherwise end the string.
  EXPECT_EQ(bytes, std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  // The three trailing bytes don't make up a float and are dropped.
  EXPECT_EQ(vector_from_bytes(bytes + "xyz"), (std::vector<float>{1.0f, -2.5f}));
}

TEST(Tags, LabelVectorsAreCachedPerModelAndWeights) {
  TempDir dir, config;
  EnvGuard env;
  env.set("TARVOLK_CONFIG_DIR", config.path().string());
  auto m = build_small(dir);
  ASSERT_TRUE(m);
  auto tags = m->tags_for(*m->embed_text("a photo of a dog."), 5);
  ASSERT_TRUE(tags.ok()) << tags.error().to_string();
  // At 64 prompts a call, 556 make eight full calls and one of 44.
  EXPECT_EQ(m->text_calls(), 10u);  // one for the text, nine for the 556 prompts
  auto file = config.path() / "models" / "labels-clip-vit-b32-v1.bin";
  ASSERT_TRUE(std::filesystem::exists(file));
  // A 24-byte header, then 556 vectors of 24 four-byte floats: 53,400 bytes in all.
  EXPECT_EQ(std::filesystem::file_size(file), 24u + 4u * 556 * 24);
  EXPECT_EQ(*m->tags_for(*m->embed_text("a photo of a dog."), 5), *tags);

  // The same weights loaded again read the file; other weights under the same id don't.
  auto again = build_small(dir, 1, "copy.safetensors");
  // Each model has its own counter, so 0 here means that every label vector came from the file.
  ASSERT_TRUE(again->label_vectors().ok());
  EXPECT_EQ(again->text_calls(), 0u);
  EXPECT_EQ(again->vector_key(), m->vector_key());
  auto other = build_small(dir, 2, "other.safetensors");
  EXPECT_NE(other->vector_key(), m->vector_key());
  // The index keys its stored vectors by the embedder's id, so other weights re-embed.
  EXPECT_EQ(SemanticEmbedder(again).id(), SemanticEmbedder(m).id());
  EXPECT_NE(SemanticEmbedder(other).id(), SemanticEmbedder(m).id());
  // The id is the model id, "@", then a part that differs with the weights.
  EXPECT_EQ(SemanticEmbedder(m).id().rfind("clip-vit-b32-v1@", 0), 0u);
  ASSERT_TRUE(other->label_vectors().ok());
  // The file present was written for other weights, so all label prompts are embedded again.
  EXPECT_EQ(other->text_calls(), 9u);

  // Without a configuration folder tags still work and nothing is written.
  env.unset("TARVOLK_CONFIG_DIR");
  // Both fallbacks are closed off as well: HOME names a folder that doesn't exist, and a relative
  // XDG path is not valid. This also keeps the test away from the user's real configuration.
  env.set("HOME", (config.path() / "nowhere").string());
  env.set("XDG_CONFIG_HOME", "relative");
  auto bare = build_small(dir, 3, "bare.safetensors");
  EXPECT_TRUE(bare->tags_for(*bare->embed_text("x"), 3).ok());
  EXPECT_EQ(bare->text_calls(), 10u);
}

TEST(Tags, FailureToScoreIsAnError) {
  // Label prompts whose ids the network can't take: the failure reaches the caller.
  TempDir dir;
  Shape s = small_clip();
  // The last character of a word has id 256 + byte, so "a" at a word's end is 353, beyond these
  // 300 rows. Building still succeeds; the failure comes only when the label prompts are embedded.
  s.vocab = 300;
  ASSERT_TRUE(testing::write_weights(dir / "w.safetensors", testing::layout(s, "F32")));
  auto doc = nlohmann::json::parse(testing::clip_tokenizer_json({}));
  // Without a post-processor no start or end id is added, so the words alone bring the ids that
  // are out of range.
  doc["post_processor"] = nullptr;
  auto m = Model::build(s, *Tokenizer::from_json(doc.dump()), dir / "w.safetensors", Device::Cpu, false);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  // The vector has the model's 24 dimensions, so its size can't be the cause of the error.
  auto tags = (*m)->tags_for(Vector(24, 0.2f), 5);
  ASSERT_FALSE(tags.ok());
  EXPECT_EQ(tags.error().message(), "no tags");
  // The index's view of the model passes the failure on rather than an empty list.
  auto through_index = SemanticEmbedder(*m).tags_for(Vector(24, 0.2f), 5);
  ASSERT_FALSE(through_index.ok());
  EXPECT_EQ(through_index.error().to_string(), tags.error().to_string());
}

TEST(Tags, CacheFileIsCheckedBeforeUse) {
  TempDir dir;
  auto path = dir / "labels-x.bin";
  std::vector<float> values(6, 0.5f);
  ASSERT_TRUE(tags::write_cache(path, 42, 3, 2, values).ok());
  // No temporary file may be left behind after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir / "labels-x.tmp"));
  EXPECT_EQ(tags::read_cache(path, 42, 3, 2), values);
  struct Case { const char* name; uint64_t key; uint32_t count, dim; };
  // The "count" case asks for 2 * 3 values where 3 * 2 are stored: the size is the same, so only
  // the header can tell them apart.
  for (Case c : {Case{"key", 43, 3, 2}, Case{"count", 42, 2, 3}, Case{"dim", 42, 3, 3}})
    EXPECT_FALSE(tags::read_cache(path, c.key, c.count, c.dim)) << c.name;
  std::string bytes = *fs::read_file(path);
  // One byte too many, one too few, and a changed start of the header: each must be refused whole,
  // with no partial result.
  for (std::string broken : {bytes + "x", bytes.substr(0, bytes.size() - 1), "XXXXXXXX" + bytes.substr(8)}) {
    write(path, broken);
    EXPECT_FALSE(tags::read_cache(path, 42, 3, 2));
  }
  // A header claiming a huge count is refused by its size, not allocated.
  EXPECT_FALSE(tags::read_cache(path, 42, 0xFFFFFFFF, 0xFFFFFFFF));
  // A missing file is an ordinary miss, not a failure.
  EXPECT_FALSE(tags::read_cache(dir / "absent.bin", 42, 3, 2));
  // The key changes with the template, a label, the model id and the weights.
  std::vector<std::string_view> labels(tags::LABELS.begin(), tags::LABELS.end());
  uint64_t key = tags::cache_key("clip-vit-b32-v1", 1, labels, tags::kPromptTemplate);
  EXPECT_NE(key, tags::cache_key("clip-vit-b32-v1", 1, labels, "a picture of {}."));
  EXPECT_NE(key, tags::cache_key("clip-vit-b32-v1", 2, labels, tags::kPromptTemplate));
  EXPECT_NE(key, tags::cache_key("siglip-b16-224-v1", 1, labels, tags::kPromptTemplate));
  // The vector is a copy of the views, so the shared label table stays as it is. Changing one
  // label without changing the count must be enough to give a new key.
  labels[5] = "infant";
  EXPECT_NE(key, tags::cache_key("clip-vit-b32-v1", 1, labels, tags::kPromptTemplate));
}

TEST(Tags, Selection) {
  using tags::Scoring;
  // The first number is the bar for a strong match, the second the lower bar for weak ones that
  // may fill up a short list.
  const tags::Thresholds siglip{0.05f, 0.01f}, clip{0.05f, 0.02f};
  // SigLIP with s = 1, b = 0: a logit gives its probability directly.
  auto logit = [](float p) { return std::log(p / (1 - p)); };
  // Turns each probability into the logit that select maps back to it: 0.2 becomes ln(0.25), about
  // -1.39. Only the indexes are kept, in the order picked.
  auto run = [&](std::vector<float> probs, uint32_t max) {
    std::vector<float> x;
    for (float p : probs) x.push_back(logit(p));
    std::vector<size_t> picked;
    for (auto [i, p] : tags::select(x, Scoring::Sigmoid, 1, 0, siglip, max)) picked.push_back(i);
    return picked;
  };
  struct Case { const char* name; std::vector<float> probs; uint32_t max; std::vector<size_t> want; };
  // Results come in falling order of probability. Weak matches join only until there are three
  // tags: with 0.2 as the one strong match, 0.03 and 0.012 join and 0.011 is left out. Five strong
  // matches leave no room for 0.04. The maximum cuts the list last, so 0 gives nothing.
  std::vector<Case> cases = {
      {"four weak: three", {0.02f, 0.03f, 0.011f, 0.015f, 0.001f}, 10, {1, 0, 3}},
      {"five strong, sixth 0.04", {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.04f}, 10, {0, 1, 2, 3, 4}},
      {"one strong, two weak join", {0.001f, 0.2f, 0.012f, 0.03f, 0.011f}, 10, {1, 3, 2}},
      {"max", {0.9f, 0.8f, 0.7f}, 2, {0, 1}},
      {"max 0", {0.9f}, 0, {}},
      {"ties keep label order", {0.5f, 0.7f, 0.5f, 0.5f}, 10, {1, 0, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.probs, c.max), c.want) << c.name;
  // CLIP's softmax over all labels sums to 1: many weak matches give no tag at all.
  std::vector<float> flat(556, 0.2f);
  // Zero thresholds and a maximum of 556 let every label through, so the sum covers the whole
  // distribution.
  auto all = tags::select(flat, Scoring::Softmax, 100, 0, {0, 0}, 556);
  double sum = 0;
  for (auto [i, p] : all) sum += p;
  EXPECT_NEAR(sum, 1.0, 1e-4);
  // Equal scores give each label 1/556, about 0.0018, which is below even the weak bar of 0.02.
  EXPECT_TRUE(tags::select(flat, Scoring::Softmax, 100, 0, clip, 10).empty());
  // The lead of 0.3 times the scale of 100 is 30 in the exponent, so this label takes nearly all
  // the probability. The rest fall under the weak bar, and the list stays at one tag instead of
  // being filled to three.
  flat[7] = 0.5f;
  auto one = tags::select(flat, Scoring::Softmax, 100, 0, clip, 10);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, 7u);
}

TEST(Tags, LabelsAndPrompt) {
  // Other tests rely on this count: the cache size uses it directly, and the nine label calls hold
  // only up to 576 labels.
  EXPECT_EQ(tags::LABELS.size(), 556u);
  EXPECT_EQ(tags::LABELS.front(), "person");
  EXPECT_EQ(tags::LABELS.back(), "luxury");
  // The label goes in as it is, with its apostrophe and spaces.
  EXPECT_EQ(tags::label_prompt("bird's eye view"), "a photo of bird's eye view.");
  // Counts the two characters of the placeholder: 11 before it, 2 for "{}" and the full stop.
  EXPECT_EQ(tags::kPromptTemplate.size(), 14u);
}

}  // namespace
}  // namespace kv::semantic
