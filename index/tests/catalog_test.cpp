/*
 * Checks the wording shown for a file and the catalog built on top of the index. The text tests
 * fill a hit or a media info by hand and compare finished strings, so they need no database. The
 * last test runs IndexCatalog over the fixture's index and follows searches, listings, details,
 * transcripts and frame pictures through it.
 */
#include <gtest/gtest.h>

#include "index/src/search/catalog.h"
#include "index/tests/search_fixture.h"

namespace kv::index {
namespace KV_UNITY_ID {

using testing::SearchIndex;

// The least a summary can be made from. The size counts in millions of bytes, so 2,500,000 shows
// as 2.5 MB, and it appears only when the hit has nothing better to show.
SearchHit hit_of(media::MediaKind kind) {
  SearchHit h;
  h.kind = kind;
  h.size = 2'500'000;
  return h;
}

TEST(CatalogText, SummaryLines) {
  auto video = hit_of(media::MediaKind::Video);
  video.width = 1920;
  video.height = 1080;
  // Durations drop the fraction: 75.4 s is 1:15. From an hour on, the minutes get two digits: 4000
  // s is 1 h, 6 min and 40 s, or 1:06:40.
  video.duration_secs = 75.4;
  video.codec = "h264";
  EXPECT_EQ(catalog::summary_line(video), "1920\u00D71080 \u00B7 1:15 \u00B7 h264");
  EXPECT_EQ(catalog::summary_line(hit_of(media::MediaKind::Image)), "2.5 MB");
  auto audio = hit_of(media::MediaKind::Audio);
  audio.duration_secs = 4000;
  // Without a codec the format takes its place in the line.
  audio.format = "mp3";
  audio.camera = "Zoom";
  EXPECT_EQ(catalog::summary_line(audio), "1:06:40 \u00B7 mp3 \u00B7 Zoom");
  auto still = hit_of(media::MediaKind::Image);
  still.duration_secs = 3;  // only videos and audio show a duration
  EXPECT_EQ(catalog::summary_line(still), "2.5 MB");
  for (auto [x, text] : std::vector<std::pair<double, const char*>>{{29.97, "29.97"}, {30, "30"}, {0.5, "0.5"}})
    EXPECT_EQ(catalog::trim_float(x), text);
}

TEST(CatalogText, DetailLines) {
  media::MediaInfo info;
  info.format = "mov";
  info.width = 3840;
  info.height = 2160;
  info.duration_secs = 4000;
  info.frame_rate = 29.97;
  info.audio_codec = "aac";
  info.audio_channels = 2;
  info.sample_rate = 44100;
  // Zero is a real time, the start of 1970, and must not be taken for a missing one.
  info.captured_at = 0;
  info.camera_make = "Canon";
  info.camera_model = "Canon EOS R5";
  info.iso = 800;
  info.gps = std::make_pair(38.7223, -9.1393);
  // Extra entries get a readable label, may replace a built-in line (QuickTime wins over mov) and
  // are left out when their value is empty.
  info.extra = {{"color_space", "bt709"}, {"Format", "QuickTime"}, {"empty", ""}};
  auto d = catalog::details(info);
  std::map<std::string, std::string> want = {
      {"Format", "QuickTime"},      {"Dimensions", "3840\u00D72160"},
      {"Duration", "1:06:40"},      {"Frame rate", "29.97 fps"},
      {"Audio", "aac \u00B7 2 ch \u00B7 44.1 kHz"},
      {"Captured", "1970-01-01 00:00 UTC"},
      {"Camera", "Canon EOS R5"},   {"ISO", "800"},
      {"Location", "38.72230, -9.13930"},
      {"Color space", "bt709"},
  };
  // The whole map is compared, so an unexpected extra line fails as well as a missing one.
  EXPECT_EQ(d, want);
  info.sample_rate = 48000;
  // 365 days before 1970 is the start of 1969, and 60 seconds less is 23:59 on the last day of
  // 1968. Times before 1970 have to round down to the right day.
  info.captured_at = -86400 * 365 - 60;
  info.camera_make = "Sony";
  info.camera_model = "A7";
  d = catalog::details(info);
  EXPECT_EQ(d["Audio"], "aac \u00B7 2 ch \u00B7 48 kHz");
  EXPECT_EQ(d["Captured"], "1968-12-31 23:59 UTC");
  EXPECT_EQ(d["Camera"], "Sony A7");
}

// A model that already starts with the brand is shown alone, whatever the case of the make or the
// words after it; otherwise the make goes in front. The spelling shown is the model's.
TEST(CatalogDetails, TheCameraIsNamedAsTheIndexStoresIt) {
  struct Case {
    const char* make;
    const char* model;
    const char* shown;
  } cases[] = {
      {"NIKON CORPORATION", "NIKON D850", "NIKON D850"},
      {"canon inc.", "CANON R6", "CANON R6"},
      {"Canon", "EOS R5", "Canon EOS R5"},
  };
  for (const auto& c : cases) {
    media::MediaInfo info;
    info.camera_make = c.make;
    info.camera_model = c.model;
    EXPECT_EQ(catalog::details(info)["Camera"], c.shown) << c.make;
  }
}

TEST_F(SearchIndex, CatalogAnswersFromTheIndex) {
  IndexCatalog cat(idx);
  auto found = cat.search("holiday", 10, 0);
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_EQ(found->size(), 1u);
  const auto& item = (*found)[0];
  EXPECT_EQ(item.path, "Videos/holiday.mp4");
  // The index keeps seconds and the catalog gives milliseconds: 75.4 becomes 75400.
  EXPECT_EQ(item.duration_ms, 75400u);
  EXPECT_EQ(item.summary, "1920\u00D71080 \u00B7 1:15 \u00B7 h264");
  EXPECT_EQ(item.modified, 1'700'000'400u);
  EXPECT_TRUE(item.online);

  auto drives = cat.drives();
  ASSERT_TRUE(drives.ok());
  ASSERT_EQ(drives->size(), 2u);
  EXPECT_EQ((*drives)[0].name, "Backup");
  EXPECT_TRUE((*drives)[0].last_scanned);

  auto offline = cat.list("backup", "", [](const auto&) { return true; });
  ASSERT_TRUE(offline.ok());
  ASSERT_EQ(offline->size(), 1u);
  EXPECT_TRUE((*offline)[0].is_dir);
  EXPECT_FALSE((*offline)[0].online);
  // The entry repeats the drive as the caller wrote it, not the stored name Backup.
  EXPECT_EQ((*offline)[0].drive, "backup");
  auto online = cat.list("uuid-card", "Videos", [](const auto&) { return true; });
  ASSERT_TRUE(online.ok());
  EXPECT_EQ(online->size(), 2u);

  sql("INSERT INTO frames (file_id, t_ms, width, height) SELECT id, 100, 10, 10 FROM files WHERE name = 'holiday.mp4'");
  sql("UPDATE files SET metadata_json = '{\"format\":\"mp4\"}' WHERE name = 'holiday.mp4'");
  auto info = cat.file_info("Card", "Videos/holiday.mp4");
  ASSERT_TRUE(info.ok());
  // This line is counted from the frames table, while the format comes from the metadata, so both
  // sources meet in one map.
  EXPECT_EQ(info->details["Moments"], "1");
  EXPECT_EQ(info->details["Format"], "mp4");
  auto missing = cat.file_info("Card", "nope.jpg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "nope.jpg isn't in the index");
  auto t = cat.transcript("card", "Videos/talk.mov");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->segments.size(), 2u);
  // The segments exist without a recorded language, which stays empty rather than guessed.
  EXPECT_FALSE(t->language);
  // The largest possible time is far past the only frame, at 100 ms, and must still give a normal
  // answer instead of an error.
  auto pic = cat.frame_thumbnail("card", "Videos/holiday.mp4", UINT64_MAX, 100);
  ASSERT_TRUE(pic.ok());
  EXPECT_FALSE(*pic);  // no stored picture of the frame
}

}  // namespace
}  // namespace kv::index
