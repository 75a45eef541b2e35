/*
 * Checks what the index answers to readers: folder listings, file records, drives, texts,
 * transcripts, original paths, statistics and preview pictures. The tests start from the rows and
 * the card folder of the SearchIndex fixture, bend single rows with `sql`, write thumbnail files
 * where a picture is needed, and then compare the answer of a public call. A recurring distinction
 * is between a failed result and a successful one holding nothing, and callers depend on which of
 * the two they get. The later block installs a fake renderer, so that a picture's text tells
 * whether it came from the store, the cache or a new render.
 */
#include <gtest/gtest.h>

#include "index/src/search/browse.h"
#include "index/src/thumbs.h"
#include "index/tests/search_fixture.h"

namespace kv::index {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;
using testing::SearchIndex;

TEST(BrowsePaths, Normalize) {
  // Repeated, leading and trailing slashes, single dots and backslashes all reduce to one
  // spelling. The drive's root is the empty string, which "", "/" and "." all give.
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/", "a/b"}, {"a\\b", "a/b"}, {"./a/./b", "a/b"}, {"a/b/", "a/b"}, {"", ""}, {"/", ""}, {".", ""}};
  for (const auto& [in, out] : cases) {
    auto r = browse::normalize(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, out) << in;
  }
  // A ".." is refused rather than resolved, even where it would stay inside, as in a/../b. The
  // backslash case shows that it is also recognised between backslashes.
  for (const char* bad : {"a/../b", "..", "a\\..\\b"}) {
    auto r = browse::normalize(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "paths can't contain ..");
  }
}

TEST_F(SearchIndex, ListsFoldersThenFiles) {
  auto root = idx->list_dir("card", "");
  ASSERT_TRUE(root.ok()) << root.error().to_string();
  std::vector<std::string> got;
  // Only files carry a hit, so the slash marks the entries that came back as folders. The expected
  // order ignores case within the folders: by bytes, docs would come after Videos.
  for (const auto& e : *root) got.push_back(e.name + (e.hit ? "" : "/"));
  EXPECT_EQ(got, (std::vector<std::string>{"docs/", "Old/", "Photos/", "raw/", "Videos/", "IMG_0042.JPG", "song.mp3"}));
  // The drive answers to a second identifier besides its name, and the slashes around the path are
  // dropped before the lookup.
  auto photos = idx->list_dir("UUID-CARD", "/Photos/");
  ASSERT_TRUE(photos.ok());
  ASSERT_EQ(photos->size(), 3u);
  EXPECT_EQ((*photos)[0].path, "Photos/2024");
  EXPECT_EQ((*photos)[2].path, "Photos/scarlet sedan.jpg");
  EXPECT_TRUE((*photos)[2].hit->online);
  auto offline = idx->list_dir("Backup", "Archive");
  ASSERT_TRUE(offline.ok());
  ASSERT_EQ(offline->size(), 1u);
  EXPECT_FALSE((*offline)[0].hit->online);
  // Listing a file's path is an error, not an empty list. The message gives the drive's stored
  // name, Card, although the caller wrote card; for an unknown drive there is only the caller's
  // word to repeat.
  auto file = idx->list_dir("card", "song.mp3");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "no folder song.mp3 on Card in the index");
  auto nodrive = idx->list_dir("nowhere", "");
  ASSERT_FALSE(nodrive.ok());
  EXPECT_EQ(nodrive.error().message(), "no indexed drive called nowhere");
  EXPECT_FALSE(idx->list_dir("card", "../x").ok());
}

TEST_F(SearchIndex, FileRecordsAndTheirJson) {
  // The text after the closing brace makes the metadata invalid JSON, which must cost only the
  // `info` part and not the whole record. State 7 is no known state and reads as pending, while 3
  // reads as not applicable.
  sql("UPDATE files SET metadata_json = '{\"format\":\"jpg\"} x', probe_state = 7, vision_state = 3, "
      "error = 'boom' WHERE name = 'song.mp3'");
  auto song = idx->file("Card", "song.mp3");
  ASSERT_TRUE(song.ok()) << song.error().to_string();
  ASSERT_TRUE(*song);
  EXPECT_FALSE((*song)->info);
  EXPECT_EQ((*song)->metadata, StageStatus::Pending);
  EXPECT_EQ((*song)->vision, StageStatus::NotApplicable);
  auto j = to_json(**song);
  EXPECT_TRUE(j["info"].is_null());
  EXPECT_EQ(j["tags"], json::Json::array());
  EXPECT_EQ(j["moments"], json::Json::array());
  EXPECT_EQ(j["error"], "boom");
  EXPECT_EQ(j["metadata"], "pending");
  EXPECT_EQ(j["duration_secs"], 4000.0);
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
  // The keys come out in alphabetical order. The first four with their commas take 7 + 12 + 6 + 6
  // = 31 characters, so 40 reaches nine characters into the fifth, "duration_".
  EXPECT_EQ(keys.substr(0, 40), "camera,captured_at,codec,drive,duration_");

  sql("UPDATE files SET metadata_json = '{\"format\":\"mp4\",\"width\":1920}' WHERE name = 'holiday.mp4'");
  // A negative time can't be held by the unsigned `t_ms` of a moment, so -5 must come back as 0
  // and not wrap round to a huge number.
  sql("INSERT INTO frames (file_id, t_ms, width, height) SELECT id, -5, 320, 180 FROM files WHERE name = 'holiday.mp4'");
  sql("INSERT INTO frames (file_id, t_ms, width, height) SELECT id, 4000, 320, 180 FROM files WHERE name = 'holiday.mp4'");
  // The vision tag gets the lower score on purpose: 0.2 still goes before the model's 0.9, so the
  // source decides before the score does.
  sql("INSERT INTO tags (file_id, tag, score, source) SELECT id, 'dog', 0.2, 'vision' FROM files WHERE name = 'holiday.mp4'");
  sql("INSERT INTO tags (file_id, tag, score, source) SELECT id, 'cat', 0.9, 'model' FROM files WHERE name = 'holiday.mp4'");
  int64_t id = id_of("holiday.mp4");
  auto drive_id = idx->read([&](db::Connection& c) { return browse::drive_id_of(c, id); });
  ASSERT_TRUE(drive_id.ok());
  // Only the frame at 4000 ms gets a picture on disk. Both frames have a row, so `has_thumbnail`
  // has to follow the stored file and not the row.
  ASSERT_TRUE(thumbs::write_thumb(thumbs::frame_thumb_path(idx->root(), *drive_id, id, 4000), "jpeg").ok());
  auto rec = idx->file_by_id(id);
  ASSERT_TRUE(rec.ok() && *rec);
  ASSERT_TRUE((*rec)->info);
  EXPECT_EQ((*rec)->info->width, 1920u);
  ASSERT_EQ((*rec)->moments.size(), 2u);
  EXPECT_EQ((*rec)->moments[0].t_ms, 0u);
  EXPECT_FALSE((*rec)->moments[0].has_thumbnail);
  EXPECT_TRUE((*rec)->moments[1].has_thumbnail);
  ASSERT_EQ((*rec)->tags.size(), 2u);
  EXPECT_EQ((*rec)->tags[0].first, "dog");  // vision labels first
  // A file the index doesn't know is a successful answer holding nothing here, unlike `transcript`
  // and `preview_jpeg`, which fail for one.
  auto none = idx->file("Card", "a/b/photo.jpg");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto nested = idx->file("card", "Photos/2024/red car.jpg");
  ASSERT_TRUE(nested.ok() && *nested);
  EXPECT_EQ((*nested)->hit.camera, "Canon EOS R5");
}

TEST_F(SearchIndex, DrivesTextsAndTranscripts) {
  auto drives = idx->drives();
  ASSERT_TRUE(drives.ok());
  // Drives come sorted by name, so Backup is at 0 and the card at 1 in the checks below.
  ASSERT_EQ(drives->size(), 2u);
  EXPECT_EQ((*drives)[0].name, "Backup");
  EXPECT_FALSE((*drives)[0].online);
  EXPECT_EQ((*drives)[0].files, 1u);
  EXPECT_EQ((*drives)[0].bytes, 2u);
  EXPECT_TRUE((*drives)[1].online);
  EXPECT_EQ((*drives)[1].thumbnails, 1u);
  EXPECT_EQ((*drives)[1].mount_point, (dir.path() / "card").string());
  EXPECT_EQ(to_json((*drives)[0])["online"], false);

  auto texts = idx->texts("card", "Videos/talk.mov");
  ASSERT_TRUE(texts.ok());
  ASSERT_EQ(texts->size(), 2u);
  EXPECT_EQ((*texts)[0].t_ms, 5000u);
  EXPECT_EQ((*texts)[1].end_ms, 8000u);
  // Text read from a still has no place in time, and the JSON says so with null instead of 0,
  // which would mean the start of a recording.
  auto still = idx->texts("card", "IMG_0042.JPG");
  ASSERT_TRUE(still.ok() && still->size() == 1u);
  EXPECT_TRUE(to_json((*still)[0])["t_ms"].is_null());
  // Texts of an unknown file are an empty list, while its transcript below is an error.
  EXPECT_TRUE(idx->texts("card", "missing.jpg")->empty());

  sql("UPDATE files SET speech_language = 'en-US', speech_state = 1 WHERE name = 'talk.mov'");
  auto tr = idx->transcript("card", "Videos/talk.mov");
  ASSERT_TRUE(tr.ok());
  EXPECT_EQ(tr->first, "en-US");
  ASSERT_EQ(tr->second.size(), 2u);
  EXPECT_EQ(tr->second[1].start_ms, 9000u);
  EXPECT_EQ(tr->second[1].end_ms, 9000u);  // an end before the start is the start
  auto missing = idx->transcript("card", "nope.mov");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "nope.mov isn't in the index");
}

// An original's path is handed out only when the file is reachable and really lies on its drive;
// otherwise the result is successful but empty.
TEST_F(SearchIndex, OriginalsStayInsideTheirDrive) {
  auto rec = idx->file("card", "song.mp3");
  ASSERT_TRUE(rec.ok() && *rec);
  auto where = idx->original(**rec);
  ASSERT_TRUE(where.ok());
  EXPECT_EQ(*where, dir.path() / "card" / "song.mp3");
  // The real file has to go first, because a symlink can't be created over an existing name. The
  // link keeps the indexed path but leads out of the drive, so comparing path text alone would let
  // it through.
  fs::remove(dir.path() / "card" / "song.mp3");
  fs::create_symlink("/etc/hostname", dir.path() / "card" / "song.mp3");
  EXPECT_FALSE(*idx->original(**rec));
  auto offline = idx->file("backup", "Archive/beach.jpg");
  ASSERT_TRUE(offline.ok() && *offline);
  EXPECT_FALSE(*idx->original(**offline));
}

TEST_F(SearchIndex, StatisticsCountWhatTheIndexHolds) {
  // All videos are put in the state of having a preview but no frames yet. The next statement
  // gives the picture b.jpg the same two states, so the count of 3 shows that the kind is checked
  // too, and its `probe_state` of 2 supplies the one failure.
  sql("UPDATE files SET preview_state = 1, frames_state = 0 WHERE kind = 'video'");
  sql("UPDATE files SET preview_state = 1, frames_state = 0, probe_state = 2 WHERE name = 'b.jpg'");
  auto s = idx->stats();
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(s->drives, 2u);
  EXPECT_EQ(s->files, 11u);
  EXPECT_EQ(s->texts, 3u);
  EXPECT_EQ(s->tags, 1u);
  EXPECT_EQ(s->frames_pending, 3u);  // the videos, never the picture
  EXPECT_EQ(s->failed, 1u);
  EXPECT_EQ(s->kinds["video"], 3u);
  EXPECT_FALSE(s->embed_model);
  EXPECT_GT(s->db_bytes, 0u);
  // No test step has written a thumbnail, so the store takes no space even though rows claim
  // finished previews.
  EXPECT_EQ(s->thumb_bytes, 0u);
}

TEST_F(SearchIndex, PreviewsComeFromTheThumbnailStore) {
  int64_t id = id_of("red car.jpg");
  auto drive_id = idx->read([&](db::Connection& c) { return browse::drive_id_of(c, id); });
  ASSERT_TRUE(drive_id.ok());
  // These bytes are no real JPEG, so the reported width of 300 can't have been read from them, and
  // getting them back unchanged shows that nothing decodes them on the way.
  ASSERT_TRUE(thumbs::write_thumb(thumbs::thumb_path(idx->root(), *drive_id, id), "stored-jpeg").ok());
  for (uint32_t size : {256u, 512u, 2048u}) {  // the stored picture is only 300 x 200
    auto p = idx->preview_jpeg("card", "Photos/2024/red car.jpg", size);
    ASSERT_TRUE(p.ok() && *p) << size;
    EXPECT_EQ((*p)->jpeg, "stored-jpeg");
    EXPECT_EQ((*p)->width, 300u);
  }
  {
    // The cache is shared state and is only touched under its mutex. The inner block releases the
    // lock before `preview_jpeg` looks into the same cache.
    std::lock_guard lock(idx->renders_mutex());
    // The size is part of the key, so only the request for 1024 below finds this entry.
    idx->renders().put(RenderKey{id_of("song.mp3"), 1024, std::nullopt}, Render{"rendered", 1024, 1024});
  }
  auto cached = idx->preview_jpeg("card", "song.mp3", 1024);
  ASSERT_TRUE(cached.ok() && *cached);
  EXPECT_EQ((*cached)->jpeg, "rendered");
  // Known file, but neither a stored nor a cached picture: empty, not an error. An unknown file,
  // as in the next request, is an error.
  auto none = idx->preview_jpeg("card", "IMG_0042.JPG", 1024);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto missing = idx->preview_jpeg("card", "x.jpg", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "x.jpg isn't in the index");

  int64_t vid = id_of("holiday.mp4");
  sql("INSERT INTO frames (file_id, t_ms, width, height) VALUES (" + std::to_string(vid) + ", 8000, 320, 180), (" +
      std::to_string(vid) + ", 12000, 320, 180)");
  // `drive_id` was looked up for the car picture and serves here because both files are on the
  // card.
  ASSERT_TRUE(thumbs::write_thumb(thumbs::frame_thumb_path(idx->root(), *drive_id, vid, 8000), "f8").ok());
  ASSERT_TRUE(thumbs::write_thumb(thumbs::frame_thumb_path(idx->root(), *drive_id, vid, 12000), "f12").ok());
  // 10000 lies 2000 ms from both frames. The request for 11000 below is 3000 ms from the first and
  // 1000 ms from the second, so it takes the second.
  auto moment = idx->frame_jpeg("card", "Videos/holiday.mp4", 10000, 384);
  ASSERT_TRUE(moment.ok() && *moment);
  EXPECT_EQ((*moment)->jpeg, "f8");  // equally near: the earlier frame
  auto later = idx->frame_jpeg("card", "Videos/holiday.mp4", 11000, 1024);
  ASSERT_TRUE(later.ok() && *later);
  EXPECT_EQ((*later)->jpeg, "f12");
  auto audio = idx->frame_jpeg("card", "song.mp3", 1000, 200);
  ASSERT_TRUE(audio.ok());
  EXPECT_FALSE(*audio);
}

}  // namespace
}  // namespace kv::index

namespace kv::index {
namespace KV_UNITY_ID {

// Stands in for the real renderer. Each picture is a text naming the file, and for frames the
// time, so a test can tell a render from stored bytes; `calls` shows whether one was made at all.
// The height is half the width whatever the source looks like.
class FakeRenderer : public PreviewRenderer {
 public:
  Result<Preview> render(const std::filesystem::path& path, uint32_t max_px) override {
    // Counted before the failure check, so a failed attempt counts as a call too.
    ++calls;
    if (fail) return Error("can't decode");
    return Preview{"render of " + path.filename().string(), max_px, max_px / 2};
  }
  Result<Preview> render_frame(const std::filesystem::path& path, uint64_t t_ms, uint32_t max_px) override {
    ++calls;
    return Preview{"frame " + std::to_string(t_ms) + " of " + path.filename().string(), max_px, max_px / 2};
  }
  std::vector<Result<Preview>> render_frames(const std::filesystem::path&, std::span<const uint64_t>,
                                             uint32_t) override {
    return {};
  }
  Result<std::vector<uint8_t>> luma_signature(std::string_view) override { return Error("no signatures"); }
  int calls = 0;
  bool fail = false;
};

TEST_F(SearchIndex, LargerPicturesAreRenderedOnceThenCached) {
  auto engine = std::make_shared<FakeRenderer>();
  // The test keeps its own reference to the engine so that it can read `calls` and switch `fail`
  // while the index uses it.
  idx->set_renderer(engine);
  sql("UPDATE files SET preview_state = 1, thumb_width = 512, thumb_height = 384 WHERE name = 'scarlet sedan.jpg'");
  int64_t id = id_of("scarlet sedan.jpg");
  auto drive_id = idx->read([&](db::Connection& c) { return browse::drive_id_of(c, id); });
  ASSERT_TRUE(thumbs::write_thumb(thumbs::thumb_path(idx->root(), *drive_id, id), "stored").ok());
  // The stored picture is 512 on its long side, so a request for 512 is met without the engine. At
  // 513 it is one pixel short and a render is needed.
  auto at512 = idx->preview_jpeg("card", "Photos/scarlet sedan.jpg", 512);
  ASSERT_TRUE(at512.ok() && *at512);
  EXPECT_EQ((*at512)->jpeg, "stored");
  EXPECT_EQ(engine->calls, 0);
  // The second round must come from the cache, which leaves the count at 1.
  for (int i = 0; i < 2; ++i) {
    auto at513 = idx->preview_jpeg("card", "Photos/scarlet sedan.jpg", 513);
    ASSERT_TRUE(at513.ok() && *at513);
    EXPECT_EQ((*at513)->jpeg, "render of scarlet sedan.jpg");
  }
  EXPECT_EQ(engine->calls, 1);
  // 1024 is a new size, so the earlier render for 513 can't answer it. The engine is asked and
  // fails, and the smaller stored picture is better than none.
  engine->fail = true;
  auto failed = idx->preview_jpeg("card", "Photos/scarlet sedan.jpg", 1024);
  ASSERT_TRUE(failed.ok() && *failed);
  EXPECT_EQ((*failed)->jpeg, "stored");
  // A file whose thumbnail stage is not done and that can't be rendered: none.
  auto pdf = idx->preview_jpeg("card", "docs/report_100%.pdf", 1024);
  ASSERT_TRUE(pdf.ok());
  EXPECT_FALSE(*pdf);
  // Unplugged: nothing to render.
  auto offline = idx->preview_jpeg("backup", "Archive/beach.jpg", 1024);
  ASSERT_TRUE(offline.ok());
  EXPECT_FALSE(*offline);

  // With an engine the exact moment is rendered. `fail` is still set, but `render_frame` doesn't
  // look at it.
  auto moment = idx->frame_jpeg("card", "Videos/holiday.mp4", 10000, 1024);
  ASSERT_TRUE(moment.ok() && *moment);
  EXPECT_EQ((*moment)->jpeg, "frame 10000 of holiday.mp4");
  // Taken after the first request for this moment, so any rise means that the repeated request
  // missed the cache.
  int before = engine->calls;
  EXPECT_EQ((*idx->frame_jpeg("card", "Videos/holiday.mp4", 10000, 1024))->jpeg, "frame 10000 of holiday.mp4");
  EXPECT_EQ(engine->calls, before);
  auto audio = idx->frame_jpeg("card", "song.mp3", 10000, 1024);
  ASSERT_TRUE(audio.ok());
  EXPECT_FALSE(*audio);
}

}  // namespace
}  // namespace kv::index
