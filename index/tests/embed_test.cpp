/*
 * Checks half-float conversion, the index's embedder slot and the fake embedder the tests use in
 * place of a model. The conversion is tested first on chosen edge values, then through byte blobs,
 * then over the whole 16-bit range. The slot test plants a vector cache by hand and swaps the
 * embedder to see it dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "index/src/embed.h"
#include "index/src/fake_embedder.h"
#include "index/src/index.h"
#include "index/src/search/vectors.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace KV_UNITY_ID {

TEST(HalfFloats, RoundTripsAndEdges) {
  struct Case {
    float in;
    uint16_t half;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // 65504 is the largest finite half; 65520 lies midway to 65536, and that tie rounds up to
  // infinity. 1e-8 is under half the smallest subnormal, so it becomes zero but keeps its sign.
  const Case cases[] = {
      {0.5f, 0x3800},     {-2.0f, 0xC000},   {1024.0f, 0x6400}, {65504.0f, 0x7BFF}, {65520.0f, 0x7C00},
      {-65520.0f, 0xFC00}, {1e-8f, 0x0000},  {-1e-8f, 0x8000},  {inf, 0x7C00},      {-inf, 0xFC00},
      {5.960464477539063e-8f, 0x0001},  // the smallest subnormal
      {2.98023223876953125e-8f, 0x0000},  // half of it: a tie, to the even zero
      {1.0009765625f, 0x3C01},            // exactly representable
      {1.00048828125f, 0x3C00},           // half-way between 1 and the next: to even
      {1.00146484375f, 0x3C02},           // half-way between 0x3C01 and 0x3C02: to even
      {6.097555160522461e-05f, 0x03FF},   // the largest subnormal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embed::to_half(c.in), c.half) << c.in;
  }
  EXPECT_EQ(embed::to_half(std::numeric_limits<float>::quiet_NaN()), 0x7E00);
  EXPECT_EQ(embed::to_half(-std::numeric_limits<float>::quiet_NaN()), 0xFE00);
  // An all-ones exponent with a nonzero mantissa is NaN; 0x7C00, one less, is infinity.
  EXPECT_TRUE(std::isnan(embed::from_half(0x7C01)));
  EXPECT_EQ(embed::from_half(0x0001), 5.960464477539063e-8f);
  EXPECT_EQ(embed::from_half(0x03FF), 6.097555160522461e-05f);

  std::vector<float> v{0.5f, -2.0f, 1024.0f, 65520.0f, 1e-8f};
  std::string blob = embed::to_blob(v);
  ASSERT_EQ(blob.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(blob[0]), 0x00);  // little-endian 0x3800
  EXPECT_EQ(static_cast<unsigned char>(blob[1]), 0x38);
  auto back = embed::from_blob(blob);
  ASSERT_EQ(back.size(), 5u);
  EXPECT_EQ(back[0], 0.5f);
  EXPECT_EQ(back[1], -2.0f);
  EXPECT_EQ(back[2], 1024.0f);
  EXPECT_EQ(back[3], inf);
  EXPECT_EQ(back[4], 0.0f);
  // Five bytes hold two whole halves; the odd last byte is dropped.
  EXPECT_EQ(embed::from_blob(blob.substr(0, 5)).size(), 2u);
}

TEST(HalfFloats, EveryHalfSurvivesTheRoundTrip) {
  // The counter is wider than 16 bits because a uint16_t would wrap after 0xFFFF and the loop
  // would never end.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    float f = embed::from_half(static_cast<uint16_t>(h));
    // NaNs have many bit patterns, so they are not held to an exact round trip.
    if (std::isnan(f)) continue;
    ASSERT_EQ(embed::to_half(f), h) << h;
  }
}

TEST(EmbedderSlot, SettingTheEmbedderEmptiesTheVectorCache) {
  testing::TempDir dir;
  FakeClock clock;
  auto idx = Index::open(dir.path(), {}, clock);
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ((*idx)->embedder(), nullptr);
  auto model = std::make_shared<FakeEmbedder>();
  (*idx)->set_embedder(model);
  EXPECT_EQ((*idx)->embedder(), model);
  {
    std::lock_guard lock((*idx)->vectors_mutex());
    (*idx)->vectors() = std::make_shared<VectorCache>(VectorKey{}, clock.now());
  }
  (*idx)->set_embedder(nullptr);
  EXPECT_EQ((*idx)->embedder(), nullptr);
  std::lock_guard lock((*idx)->vectors_mutex());
  EXPECT_EQ((*idx)->vectors(), nullptr);
}

TEST(FakeEmbedder, IsDeterministicUnitLengthAndCanFail) {
  FakeEmbedder model(16);
  auto a = model.embed_text("Red car");
  // Case, repeated spaces and the text or image entry point make no difference to the vector.
  auto b = model.embed_image("red  car");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  double sum = 0;
  for (float x : *a) sum += x * x;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  model.set_labels({"car", "tree"});
  auto tags = model.tags_for(model.vector_of("car"), 1);
  ASSERT_TRUE(tags.ok());
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ((*tags)[0].first, "car");
  model.set_failing(true);
  EXPECT_FALSE(model.embed_text("car").ok());
  // A failing batch still returns one result per input, each with its own error.
  auto many = model.embed_images({"a", "b"});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_FALSE(many[1].ok());
}

}  // namespace
}  // namespace kv::index
