/*
 * Checks thumbnail files on disk, the in-memory cache of rendered previews and the choice of a
 * preview kind from a file name. The disk test writes a thumbnail below a temporary folder,
 * removes it and measures what is left, so its later numbers rest on the earlier steps. The cache
 * test moves a fake clock by hand to reach the idle limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "index/src/preview_kind.h"
#include "index/src/thumbs.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace KV_UNITY_ID {

using testing::TempDir;

TEST(Thumbs, PathsUseTheLowByteOfTheFileId) {
  // The folder is the id's low byte as two hex digits: 255 is 0xff, 256 is 0x100 and gives 00,
  // 4660 is 0x1234 and gives 34.
  EXPECT_EQ(thumbs::thumb_path("/r", 1, 255), "/r/thumbs/1/ff/255.jpg");
  EXPECT_EQ(thumbs::thumb_path("/r", 1, 256), "/r/thumbs/1/00/256.jpg");
  EXPECT_EQ(thumbs::thumb_path("/r", 3, 4660), "/r/thumbs/3/34/4660.jpg");
  EXPECT_EQ(thumbs::frame_thumb_path("/r", 3, 4660, 15000), "/r/thumbs/3/34/4660-15000.jpg");
}

TEST(Thumbs, WriteIsPrivateAndRemoveTakesTheMomentsAlong) {
  TempDir dir;
  auto path = thumbs::thumb_path(dir.path(), 1, 42);
  ASSERT_TRUE(thumbs::write_thumb(path, "jpeg").ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  auto folder = path.parent_path();
  // 420-1.jpg has another id, 42-x.jpg has no digits after the dash and 42.jpg.tmp has no dash, so
  // these three must outlive the removal of 42.
  for (const char* n : {"42-0.jpg", "42-15000.jpg", "42-15000.jpg.tmp", "420-1.jpg", "42-x.jpg", "42.jpg.tmp"})
    testing::write_file(folder / n, "x");
  thumbs::remove_thumb(path);
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"420-1.jpg", "42-x.jpg", "42.jpg.tmp"}));

  auto usage = thumbs::dir_usage(dir.path() / "thumbs");
  // The three files left hold one byte each.
  EXPECT_EQ(usage.files, 3u);
  EXPECT_EQ(usage.bytes, 3u);
  auto none = thumbs::dir_usage(dir.path() / "missing");
  EXPECT_EQ(none.files, 0u);
  EXPECT_EQ(none.bytes, 0u);
}

TEST(RenderCacheTest, KeepsSixteenMostRecentAndEmptiesWhenIdle) {
  FakeClock clock;
  RenderCache cache(clock);
  for (int i = 0; i < 16; ++i) cache.put({i, 512, {}}, Render{"j", 1, 1});
  ASSERT_TRUE(cache.get({0, 512, {}}).has_value());  // 0 becomes the most recent
  // Reading 0 left 1 as the oldest entry, so the seventeenth key pushes out 1.
  cache.put({16, 512, {}}, Render{"j", 1, 1});
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_FALSE(cache.get({1, 512, {}}).has_value());
  EXPECT_TRUE(cache.get({0, 512, {}}).has_value());
  cache.put({16, 512, {}}, Render{"k", 2, 2});
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_EQ(cache.get({16, 512, {}})->jpeg, "k");
  // A third key field of 0 is not the same key as one left empty.
  EXPECT_FALSE(cache.get({16, 512, uint64_t{0}}).has_value());

  cache.put({5, 256, uint64_t{100}}, Render{"m", 1, 1});
  cache.forget(5);
  EXPECT_FALSE(cache.get({5, 256, uint64_t{100}}).has_value());
  EXPECT_FALSE(cache.get({5, 512, {}}).has_value());

  clock.advance(std::chrono::seconds(119));
  cache.trim(std::chrono::seconds(120));
  EXPECT_GT(cache.size(), 0u);
  clock.advance(std::chrono::seconds(1));
  // Idle for exactly the limit is enough to empty the cache; 119 s was not.
  cache.trim(std::chrono::seconds(120));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(PreviewKinds, ByExtensionOnly) {
  using preview::PreviewKind;
  struct Case {
    std::string path;
    std::optional<PreviewKind> kind;
  } cases[] = {
      {"Photo.JPG", PreviewKind::Image}, {"clip.MOV", PreviewKind::Video}, {"Report.Pages", PreviewKind::Document},
      {"A.BRAW", PreviewKind::Braw},     {"x/IMG.cr3", PreviewKind::Image}, {"movie.webm", {}},
      {"song.mp3", {}},                  {"README", {}},                    {"bad.\xff\xfe", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview::kind(c.path), c.kind) << c.path;
    EXPECT_EQ(preview::can_render(c.path), c.kind.has_value()) << c.path;
  }
}

}  // namespace
}  // namespace kv::index
