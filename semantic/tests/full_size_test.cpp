// Both published shapes, with random weights generated here: they load through
// Model::load, run, and a wrong or missing tensor is refused by name.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "core/src/fs.h"
#include "core/tests/env_guard.h"
#include "core/tests/temp_dir.h"
#include "semantic/src/model.h"
#include "semantic/tests/clip_tokenizer.h"
#include "semantic/tests/pictures.h"
#include "semantic/tests/weights.h"

namespace kv::semantic {
namespace KV_UNITY_ID {

using kv::testing::TempDir;

void install(const std::filesystem::path& dir, const std::string& type, const std::string& tokenizer) {
  ASSERT_TRUE(fs::write_atomic(dir / "config.json", R"({"model_type": ")" + type + R"("})").ok());
  ASSERT_TRUE(fs::write_atomic(dir / "tokenizer.json", tokenizer).ok());
}

std::string unigram_tokenizer() { return *fs::read_file(std::string(KV_TEST_DATA) + "/unigram_tokenizer.json"); }

double norm(const Vector& v) { return std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0)); }

TEST(FullSize, BothShapesLoadAndRun) {
  kv::testing::EnvGuard env;
  env.set("TARVOLK_SEMANTIC_DEVICE", "cpu");
  struct Case { std::string type; Shape shape; std::string dtype, tokenizer; uint32_t dim; };
  // CLIP's 32-bit weights are used in place from the mapped file, SigLIP's 16-bit ones widened.
  for (const Case& c : {Case{"clip", Shape::clip(), "F32", testing::clip_tokenizer_json({}), 512},
                        Case{"siglip", Shape::siglip_base(), "BF16", unigram_tokenizer(), 768}}) {
    TempDir dir;
    install(dir.path(), c.type, c.tokenizer);
    ASSERT_TRUE(testing::write_weights(dir / "model.safetensors", testing::layout(c.shape, c.dtype)));
    auto m = Model::load(dir.path());
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ((*m)->dim(), c.dim);
    EXPECT_EQ((*m)->siglip(), c.type == "siglip");
    EXPECT_NEAR((*m)->logit_scale(), c.type == "clip" ? 100.0f : 10.0f, 1e-2);
    EXPECT_EQ((*m)->logit_bias(), c.type == "clip" ? 0.0f : -10.0f);
    // SigLIP's vision tower is the costliest pass of all: its architecture is checked on small
    // weights against the reference, and its full shape by loading.
    if (c.type == "clip") {
      auto image = (*m)->embed_image(testing::jpeg(64, 48, testing::pattern(64, 48)));
      ASSERT_TRUE(image.ok()) << image.error().to_string();
      EXPECT_EQ(image->size(), c.dim);
      EXPECT_NEAR(norm(*image), 1.0, 1e-4);
    }
    auto text = (*m)->embed_text("a photo of a dog.");
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(text->size(), c.dim);
    EXPECT_NEAR(norm(*text), 1.0, 1e-4);
  }
}

TEST(FullSize, WrongOrMissingTensorsAreRefusedByName) {
  TempDir dir;
  install(dir.path(), "clip", testing::clip_tokenizer_json({}));
  struct Case { std::string name; std::function<void(std::vector<testing::TensorSpec>&)> change; std::string error; };
  std::vector<Case> cases = {
      {"misshapen",
       [](auto& t) {
         for (auto& s : t)
           if (s.name == "vision_model.encoder.layers.3.mlp.fc1.weight") s.shape = {3072, 512};
       },
       "tensor vision_model.encoder.layers.3.mlp.fc1.weight: has shape [3072, 512], expected [3072, 768]"},
      {"missing",
       [](auto& t) { std::erase_if(t, [](const auto& s) { return s.name == "text_projection.weight"; }); },
       "missing tensor text_projection.weight"},
      {"integer weights",
       [](auto& t) {
         for (auto& s : t)
           if (s.name == "text_model.final_layer_norm.bias") s.dtype = "I64";
       },
       "tensor text_model.final_layer_norm.bias: has dtype I64, not F32, F16 or BF16"},
      {"no logit scale",
       [](auto& t) { std::erase_if(t, [](const auto& s) { return s.name == "logit_scale"; }); },
       "missing tensor logit_scale"},
  };
  for (const Case& c : cases) {
    auto specs = testing::layout(Shape::clip(), "F32");
    c.change(specs);
    // The data is left as a hole: only the header matters here.
    ASSERT_TRUE(testing::write_weights(dir / "model.safetensors", specs, 1, false));
    auto m = Model::load_with(dir.path(), {DeviceChoice::Cpu, PrecisionChoice::HalfOnGpu});
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_NE(m.error().to_string().find(c.error), std::string::npos) << c.name << ": " << m.error().to_string();
  }
}

}  // namespace
}  // namespace kv::semantic
