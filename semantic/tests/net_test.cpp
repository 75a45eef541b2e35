// The forward passes against features computed by an independent implementation of both
// architectures (tests/data/make_reference.py, torch's own layers) from the same weights.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "semantic/src/net.h"
#include "semantic/src/safetensors.h"

namespace kv::semantic {
namespace KV_UNITY_ID {

// Starts from the full-size preset, so whatever isn't overridden, such as pad_id, keeps the
// preset's value. The sizes must agree with the tensors in the *_small.safetensors files, because
// Network::build compares shapes and refuses a mismatch.
Shape small_shape(bool siglip) {
  Shape s = siglip ? Shape::siglip_base() : Shape::clip();
  s.vocab = 64;
  s.positions = 12;
  s.image_size = 32;
  s.patch = 8;
  s.vision = {48, 2, 4, 96};
  s.text = siglip ? Tower{48, 2, 4, 96} : Tower{32, 2, 4, 64};
  s.dim = siglip ? 48 : 24;
  return s;
}

// A failed open is recorded and yields null rather than stopping the test, since gtest's ASSERT
// macros can't be used in a function that returns a value. Callers therefore assert on the pointer
// before using it.
std::shared_ptr<const safetensors::File> open_data(const std::string& name) {
  auto f = safetensors::File::open(std::string(KV_TEST_DATA) + "/" + name);
  EXPECT_TRUE(f.ok()) << f.error().to_string();
  return f.ok() ? *f : nullptr;
}

// The ids are stored as 64-bit integers and narrowed to the 32 bits that text() takes. The tensor
// must exist, as the result of find() is dereferenced directly. memcpy avoids assuming that the
// raw bytes are aligned for int64_t.
std::vector<uint32_t> ids_of(const safetensors::File& f, const std::string& name) {
  const auto* info = f.find(name);
  std::vector<uint32_t> ids;
  std::string_view raw = f.bytes(*info);
  for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
    int64_t v;
    std::memcpy(&v, raw.data() + i, 8);
    ids.push_back(static_cast<uint32_t>(v));
  }
  return ids;
}

// Largest difference relative to the reference's largest magnitude.
double relative_error(const float* got, const std::vector<float>& want) {
  // The tiny starting scale keeps an all-zero reference from dividing by zero. With want {2, -4}
  // and got {2.001, -4} the result is 0.001 / 4 = 0.00025, which the 1e-4 limit below would
  // reject.
  double worst = 0, scale = 1e-12;
  for (size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, static_cast<double>(std::fabs(got[i] - want[i])));
    scale = std::max(scale, static_cast<double>(std::fabs(want[i])));
  }
  return worst / scale;
}

class NetReference : public ::testing::TestWithParam<bool> {};

TEST_P(NetReference, MatchesIndependentImplementation) {
  const bool siglip = GetParam();
  const std::string kind = siglip ? "siglip" : "clip";
  auto weights = open_data(kind + "_small.safetensors");
  auto ref = open_data(kind + "_small_reference.safetensors");
  ASSERT_TRUE(weights && ref);
  auto net = Network::build(small_shape(siglip), weights);
  ASSERT_TRUE(net.ok()) << net.error().to_string();
  const Shape& s = (*net)->shape();

  // Pictures, all three in one batch, then twice over with every product through the BLAS,
  // split by output columns (many threads) and by rows (one thread, over 64 rows).
  auto pixels = ref->values("pixels");
  auto expected = ref->values("image_features");
  ASSERT_TRUE(pixels.ok() && expected.ok());
  std::vector<float> got = (*net)->vision(pixels->data(), 3);
  // Must hold before relative_error, which reads as many values from the bare pointer as the
  // reference has.
  ASSERT_EQ(got.size(), expected->size());
  EXPECT_LT(relative_error(got.data(), *expected), 1e-4);
  // A 32-pixel side in patches of 8 gives 16 patches a picture, so six pictures bring at least 96
  // rows, where three would stay near 50 and miss the split by rows.
  std::vector<float> twice = *pixels;
  twice.insert(twice.end(), pixels->begin(), pixels->end());
  std::vector<float> want_twice = *expected;
  want_twice.insert(want_twice.end(), expected->begin(), expected->end());
  set_small_product(0);
  for (unsigned t : {8u, 1u}) {
    set_max_threads(t);
    EXPECT_LT(relative_error((*net)->vision(twice.data(), 6).data(), want_twice), 1e-4) << t << " threads";
  }
  // These settings belong to no network, so they outlast the loop and would carry over into the
  // text pass and later tests. The loop uses EXPECT, not ASSERT, so a mismatch there can't return
  // before this point.
  set_max_threads(0);
  set_small_product(1 << 22);

  // Texts in one batch: CLIP pads the shorter ones with 0 to the longest, and each must
  // still give the vector it gives alone.
  std::vector<std::vector<uint32_t>> texts;
  std::vector<float> want;
  for (int i = 0; i < 3; ++i) {
    texts.push_back(ids_of(*ref, "text" + std::to_string(i) + ".ids"));
    auto f = ref->values("text" + std::to_string(i) + ".features");
    ASSERT_TRUE(f.ok());
    want.insert(want.end(), f->begin(), f->end());
  }
  size_t width = 0;
  for (const auto& t : texts) width = std::max(width, t.size());
  // Each text fills the start of its own row of `width` ids and the prefilled pad_id stays behind
  // it. With lengths 3 and 5 the width is 5, and the first row ends in two pads that only lengths
  // tells apart from real ids.
  std::vector<uint32_t> batch(3 * width, s.pad_id);
  std::vector<size_t> lengths;
  for (size_t i = 0; i < 3; ++i) {
    std::copy(texts[i].begin(), texts[i].end(), batch.begin() + static_cast<ptrdiff_t>(i * width));
    lengths.push_back(texts[i].size());
  }
  auto features = (*net)->text(batch, 3, width, lengths);
  ASSERT_TRUE(features.ok()) << features.error().to_string();
  EXPECT_LT(relative_error(features->data(), want), 1e-4);
}

// The lambda turns the flag into a readable test name suffix, CLIP for false and SigLIP for true.
INSTANTIATE_TEST_SUITE_P(Both, NetReference, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SigLIP" : "CLIP"; });

TEST(Net, RefusesIdsOutsideTheVocabularyAndTooLongBatches) {
  auto weights = open_data("clip_small.safetensors");
  ASSERT_TRUE(weights);
  auto net = Network::build(small_shape(false), weights);
  ASSERT_TRUE(net.ok());
  // Valid ids run from 0 to 63, so 62 passes and 64 is the first value past the end; the error has
  // to name the offending id, not the first one.
  auto outside = (*net)->text({62, 64}, 1, 2, {2});
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().to_string(), "token id 64 lies outside the vocabulary of 64");
  // One id more than the 12 positions. Id 5 is inside the vocabulary, so only the length can cause
  // the refusal.
  std::vector<uint32_t> long_ids(13, 5);
  EXPECT_FALSE((*net)->text(long_ids, 1, 13, {13}).ok());
}

TEST(Net, MissingOrMisshapenTensorsAreNamed) {
  auto weights = open_data("clip_small.safetensors");
  ASSERT_TRUE(weights);
  Shape wrong = small_shape(false);
  // The small text tower has an mlp size of 64, so this is off by one; the message gives the
  // file's shape first and the requested one second.
  wrong.text.mlp = 65;
  auto net = Network::build(wrong, weights);
  ASSERT_FALSE(net.ok());
  EXPECT_EQ(net.error().to_string(),
            "tensor text_model.encoder.layers.0.mlp.fc1.weight: has shape [64, 32], expected [65, 32]");
  Shape deeper = small_shape(false);
  // The weights hold vision layers 0 and 1, so the third layer, index 2, is the first whose
  // tensors can't be found.
  deeper.vision.layers = 3;
  net = Network::build(deeper, weights);
  ASSERT_FALSE(net.ok());
  EXPECT_EQ(net.error().to_string(), "missing tensor vision_model.encoder.layers.2.layer_norm1.weight");
}

}  // namespace
}  // namespace kv::semantic
