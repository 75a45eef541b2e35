#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/src/unicode.h"
#include "index/src/search/catalog.h"
#include "index/src/search/vectors.h"
#include "index/tests/search_fixture.h"

namespace kv::index {
namespace KV_UNITY_ID {

using testing::SearchIndex;

TEST(VectorCacheTable, QuantizeScoresAndTopK) {
  std::vector<int8_t> codes;
  EXPECT_FLOAT_EQ(search::quantize(std::vector<float>{0.5f, -1.0f, 0.25f}, codes), 1.0f / 127);
  EXPECT_EQ(codes, (std::vector<int8_t>{64, -127, 32}));  // 63.5 rounds away from zero
  codes.clear();
  EXPECT_EQ(search::quantize(std::vector<float>{0, 0}, codes), 0.0f);
  EXPECT_EQ(search::quantize(std::vector<float>{INFINITY, 1}, codes), 0.0f);
  EXPECT_FLOAT_EQ(search::quantize(std::vector<float>{NAN, 2}, codes), 2.0f / 127);
  EXPECT_EQ(codes, (std::vector<int8_t>{0, 0, 0, 0, 0, 127}));

  FakeClock clock;
  VectorCache cache(VectorKey{}, clock.now());
  auto unit = [](float a, float b) { return std::vector<float>{a, b}; };
  cache.add(1, -1, unit(0.31f, 0.95f));  // scores 0.31 against (1, 0)
  cache.add(2, -1, unit(0.26f, 0.96f));
  cache.add(3, -1, unit(0.20f, 0.98f));
  cache.add(4, -1, unit(0, 0));          // an all-zero vector scores 0
  cache.add(4, 8000, unit(0.1f, 0.99f));  // ...but its frame scores better
  cache.add(5, -1, unit(0.9f, 0.1f));
  cache.add(5, 1000, unit(0.9f, 0.1f));   // a tie keeps the file's own vector
  cache.add(6, -1, std::vector<float>{1, 0, 0});  // another length: skipped
  auto q = unit(1, 0);
  auto all = cache.nearest(q, 10, nullptr, false, 0.1f);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].file_id, 5);
  EXPECT_FALSE(all[0].moment);
  EXPECT_NEAR(all[1].score, 0.31, 0.01);
  EXPECT_EQ(all[4].file_id, 4);
  EXPECT_EQ(all[4].moment, 8000u);
  auto top = cache.nearest(q, 2, nullptr, false, 0.1f);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[1].file_id, 1);
  std::unordered_set<int64_t> allowed{1, 2, 3};
  auto window = cache.nearest(q, 10, &allowed, true, 0.1f);
  ASSERT_EQ(window.size(), 2u);  // 0.20 is below 0.31 - 0.1
  EXPECT_EQ(window[1].file_id, 2);
  EXPECT_TRUE(cache.nearest(std::vector<float>{1, 0, 0}, 10, nullptr, false, 0.1f).empty());
}

// A table large enough to be scored in parallel, whose scores crowd together (a few
// themes, each with small variations, copies and video frames): the best k of any
// query, with candidates or none, are the first k of every file scored.
TEST(VectorCacheTable, BestOfALargeTableAreThoseOfEveryFileScored) {
  constexpr size_t kDim = 128;
  FakeClock clock;
  VectorCache cache(VectorKey{}, clock.now());
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  auto random_vector = [&](float spread) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = normal(rng) * spread;
    return v;
  };
  std::vector<std::vector<float>> themes;
  for (int t = 0; t < 4; ++t) themes.push_back(random_vector(1));
  // The first value is the same in every vector, so that a query weighing it far above
  // the others ranks by the small ones.
  auto near = [&](size_t theme) {
    auto v = random_vector(0.02f);
    for (size_t i = 0; i < kDim; ++i) v[i] += themes[theme % themes.size()][i];
    v[0] = 0.5f;
    return v;
  };
  constexpr int64_t kFiles = 40000;  // with the frames, 8.5M values
  std::vector<float> previous;
  for (int64_t id = 1; id <= kFiles; ++id) {
    // Every tenth file has the vector of the one before it: equal scores.
    std::vector<float> own = id % 10 == 0 ? previous : near(static_cast<size_t>(id));
    previous = own;
    cache.add(id, -1, own);
    if (id % 3 == 0) {
      cache.add(id, 1000, near(static_cast<size_t>(id) + 1));
      cache.add(id, 2000, near(static_cast<size_t>(id) + 2));
    }
  }
  ASSERT_EQ(cache.size(), kFiles + 2 * (kFiles / 3));
  std::unordered_set<int64_t> odd_ids;
  for (int64_t id = 1; id <= kFiles; id += 2) odd_ids.insert(id);
  const std::unordered_set<int64_t>* odd = &odd_ids;
  std::vector<std::vector<float>> queries = {themes[0], random_vector(1), random_vector(1), std::vector<float>(kDim, 0)};
  queries[1][0] = 1000;
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    for (const auto* candidates : {static_cast<const std::unordered_set<int64_t>*>(nullptr), odd}) {
      const auto every = cache.nearest(queries[qi], kFiles, candidates, false, 0.1f);
      ASSERT_EQ(every.size(), static_cast<size_t>(candidates ? kFiles / 2 : kFiles));
      for (size_t k : {size_t{1}, size_t{17}, size_t{300}, size_t{5000}}) {
        const auto best = cache.nearest(queries[qi], k, candidates, false, 0.1f);
        ASSERT_EQ(best.size(), k);
        for (size_t i = 0; i < k; ++i) {
          ASSERT_EQ(best[i].file_id, every[i].file_id) << "query " << qi << " k " << k << " at " << i;
          ASSERT_EQ(best[i].score, every[i].score);
          ASSERT_EQ(best[i].moment, every[i].moment);
        }
      }
    }
  }
}

class SemanticSearch : public SearchIndex {
 protected:
  void SetUp() override {
    SearchIndex::SetUp();
    model = std::make_shared<FakeEmbedder>(64);
    idx->set_embedder(model);
    embed("red car.jpg", "red car", *model);
    embed("scarlet sedan.jpg", "red car street", *model);
    embed("beach.jpg", "sunny beach", *model);
    embed("holiday.mp4", "family dinner", *model);
    embed_frame("holiday.mp4", 4000, "dog", *model);
    embed_frame("holiday.mp4", 12000, "red car", *model);
  }
  std::shared_ptr<FakeEmbedder> model;
};

TEST_F(SemanticSearch, FindsByMeaningWithMoments) {
  auto r = run("car", SearchMode::Semantic);
  ASSERT_FALSE(r.hits.empty());
  EXPECT_EQ(r.hits[0].matched, MatchReason::Semantic);
  bool found_moment = false;
  for (const auto& h : r.hits) {
    if (h.name == "holiday.mp4") {
      found_moment = true;
      EXPECT_EQ(h.moment_ms, 12000u);
    }
  }
  EXPECT_TRUE(found_moment);
  // Auto: the keyword hit is found both ways.
  auto both = run("red", SearchMode::Auto);
  ASSERT_FALSE(both.hits.empty());
  EXPECT_EQ(both.hits[0].name, "red car.jpg");
  EXPECT_EQ(both.hits[0].matched, MatchReason::Both);
  EXPECT_FALSE(both.semantic_error);
  // Digits alone never ask the model; filters narrow the candidates.
  uint64_t calls = model->calls();
  run("2024", SearchMode::Auto);
  EXPECT_EQ(model->calls(), calls);
  for (const auto& h : run("car is:video", SearchMode::Semantic).hits) EXPECT_EQ(h.name, "holiday.mp4");
  for (const auto& h : run("car -red", SearchMode::Semantic).hits) EXPECT_NE(h.name, "red car.jpg");
  // No words: every file, newest first.
  EXPECT_EQ(run("", SearchMode::Semantic).hits.size(), 11u);
  // sort:name on the fused path loads every fused hit, then sorts.
  auto named = names(run("red sort:name", SearchMode::Auto));
  EXPECT_TRUE(std::is_sorted(named.begin(), named.end(), [](const std::string& a, const std::string& b) {
    return unicode::to_lower(a) < unicode::to_lower(b);
  }));
}

TEST_F(SemanticSearch, CacheIsReusedRebuiltAndTrimmed) {
  run("car", SearchMode::Semantic);
  std::shared_ptr<VectorCache> first;
  {
    std::lock_guard lock(idx->vectors_mutex());
    first = idx->vectors();
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 6u);
  clock.advance(std::chrono::seconds(100));
  run("car", SearchMode::Semantic);
  {
    std::lock_guard lock(idx->vectors_mutex());
    EXPECT_EQ(idx->vectors(), first);
  }
  clock.advance(std::chrono::seconds(119));
  idx->trim_memory();
  {
    std::lock_guard lock(idx->vectors_mutex());
    EXPECT_EQ(idx->vectors(), first);  // 119 s is not enough
  }
  clock.advance(std::chrono::seconds(1));
  idx->trim_memory();
  {
    std::lock_guard lock(idx->vectors_mutex());
    EXPECT_EQ(idx->vectors(), nullptr);
  }
  run("car", SearchMode::Semantic);
  sql("DELETE FROM files WHERE name = 'beach.jpg'");
  run("car", SearchMode::Semantic);
  std::lock_guard lock(idx->vectors_mutex());
  ASSERT_TRUE(idx->vectors());
  EXPECT_EQ(idx->vectors()->size(), 5u);  // the removed file's vector went with it
}

TEST_F(SemanticSearch, APeerIsToldWhenSearchByMeaningFails) {
  IndexCatalog cat(idx);
  model->set_failing(true);
  auto failed = cat.search("red", 10, 0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "search by meaning failed: the fake model is switched off");
  model->set_failing(false);
  EXPECT_TRUE(cat.search("red", 10, 0).ok());
}

TEST_F(SemanticSearch, AFailingHalfLeavesTheKeywordResults) {
  model->set_failing(true);
  auto r = run("red", SearchMode::Auto);
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].matched, MatchReason::Keyword);
  EXPECT_EQ(r.semantic_error, "the fake model is switched off");
  SearchOptions o;
  o.query = "red";
  o.mode = SearchMode::Semantic;
  auto failed = idx->search(o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "the fake model is switched off");

  model->set_failing(false);
  sql("UPDATE embeddings SET vector = 'not a blob' WHERE file_id = (SELECT id FROM files WHERE name = 'beach.jpg')");
  idx->bump_generation();
  auto bad_row = run("red", SearchMode::Auto);
  ASSERT_EQ(bad_row.hits.size(), 1u);
  EXPECT_TRUE(bad_row.semantic_error);
  EXPECT_FALSE(idx->search(o).ok());

  idx->set_embedder(nullptr);
  auto none = idx->search(o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "semantic search needs the on-device model, which isn't installed");
  EXPECT_EQ(run("red", SearchMode::Auto).hits.size(), 1u);
  // A model that is installed but didn't load is said to be so, with its reason, until a
  // model is installed.
  idx->set_model_failure("config.json: missing \"vision_config\"");
  auto unloaded = idx->search(o);
  ASSERT_FALSE(unloaded.ok());
  EXPECT_EQ(unloaded.error().message(),
            "semantic search needs the on-device model, which couldn't be loaded: config.json: missing \"vision_config\"");
  EXPECT_EQ(run("red", SearchMode::Auto).hits.size(), 1u);
  idx->set_embedder(model);
  EXPECT_EQ(idx->model_failure(), std::nullopt);
}

TEST_F(SemanticSearch, ModelThresholdAndOtherDimensions) {
  auto strict = std::make_shared<FakeEmbedder>(64, "fake-embedder-v1", 0.99f);
  idx->set_embedder(strict);
  auto r = run("sunny beach", SearchMode::Auto);
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].name, "beach.jpg");
  auto wide = std::make_shared<FakeEmbedder>(128);  // same id, other length: nothing compares
  idx->set_embedder(wide);
  EXPECT_TRUE(run("car", SearchMode::Semantic).hits.empty());
}

}  // namespace
}  // namespace kv::index
