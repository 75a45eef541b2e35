#include "index/src/enrich/lazy_embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "index/src/fake_embedder.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

struct Source {
  std::string id = "siglip-b16-224-v1";
  std::optional<std::string> failure;
  std::atomic<int> loads{0};
  ModelSource make(std::optional<std::filesystem::path> dir) {
    return {[dir] { return dir; },
            [this](const std::filesystem::path&) -> Result<std::shared_ptr<Embedder>> {
              ++loads;
              if (failure) return Error(*failure);
              return std::shared_ptr<Embedder>(std::make_shared<FakeEmbedder>(8, id));
            }};
  }
};

// Waits (in real time, for the idle thread to act) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(LazyEmbedder, NoModelMeansNoEmbedder) {
  Source src;
  auto none = LazyEmbedder::load(src.make(std::nullopt), 60s);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  auto vanished = LazyEmbedder::load(src.make("/nonexistent/model"), 60s);
  ASSERT_TRUE(vanished.ok());
  EXPECT_EQ(*vanished, nullptr);
  EXPECT_EQ(src.loads.load(), 0);
}

TEST(LazyEmbedder, UnloadsWhenIdleAndReloadsOnUse) {
  testing::TempDir dir;
  FakeClock clock;
  Source src;
  auto lazy = LazyEmbedder::load(src.make(dir.path()), 60s, clock);
  ASSERT_TRUE(lazy.ok() && *lazy);
  auto& e = **lazy;
  EXPECT_EQ(e.id(), "siglip-b16-224-v1");
  EXPECT_EQ(e.dim(), 8u);
  EXPECT_EQ(e.min_similarity(), 0.03f);
  clock.advance(59s);
  EXPECT_TRUE(e.embed_text("red car").ok());  // used: the idle time starts again
  clock.advance(59s);
  EXPECT_TRUE(e.loaded());
  // The idle thread looks every 15 s: within one look after 60 s unused, it's gone.
  clock.advance(16s);
  EXPECT_TRUE(eventually([&] { return !e.loaded(); }));
  // The fields answer without loading; an operation loads again.
  EXPECT_EQ(e.dim(), 8u);
  EXPECT_EQ(src.loads.load(), 1);
  EXPECT_TRUE(e.embed_image("dog").ok());
  EXPECT_EQ(src.loads.load(), 2);

  // A folder that now holds another model fails every operation that needs it.
  src.id = "clip-vit-b32-v1";
  clock.advance(76s);
  ASSERT_TRUE(eventually([&] { return !e.loaded(); }));
  auto v = e.embed_text("x");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().to_string(), "the search model changed on disk (siglip-b16-224-v1 → clip-vit-b32-v1)");
  auto pics = e.embed_images({"a", "b"});
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[1].error().to_string(), v.error().to_string());
  // Tagging too: a model that can't load gives no tags as an error, not as an empty list.
  auto tags = e.tags_for(Vector(8, 0.1f), 5);
  ASSERT_FALSE(tags.ok());
  EXPECT_EQ(tags.error().to_string(), v.error().to_string());
  // Dropping the embedder ends (and joins) its idle thread.
  lazy->reset();
}

TEST(LazyEmbedder, ALoadFailureAtStartIsAnError) {
  testing::TempDir dir;
  Source src;
  src.failure = "weights are damaged";
  auto lazy = LazyEmbedder::load(src.make(dir.path()), 60s);
  ASSERT_FALSE(lazy.ok());
  EXPECT_EQ(lazy.error().to_string(), "weights are damaged");
}

}  // namespace
}  // namespace kv::index
