// The enrichment pass over a small drive with a scripted preview engine and the fake
// embedder: stage states, failures, crashes, a vanishing drive, the journal of files in
// flight, and the frames stage's rules.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/src/fs.h"
#include "index/src/enrich/enrich.h"
#include "index/src/enrich/frames.h"
#include "index/src/enrich/inflight.h"
#include "index/src/enrich/stages.h"
#include "index/src/fake_embedder.h"
#include "index/src/index.h"
#include "index/src/thumbs.h"
#include "index/tests/enrich_fixture.h"

namespace kv::index {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;
using testing::count;
using testing::TempDir;
using testing::text;
using testing::write_file;

using testing::Enrichment;
using testing::ScriptedRenderer;

TEST_F(Enrichment, EveryFileGetsItsStagesAndVectorsOfTheModelsLength) {
  write_file(tree() / "Photos/red car.jpg", "red car");
  write_file(tree() / "Photos/sky.png", "blue sky");
  write_file(tree() / "notes.txt", "hello");
  auto r = scan();
  EXPECT_EQ(r.probed, 2u);
  EXPECT_EQ(r.previewed, 2u);
  EXPECT_EQ(r.embedded, 2u);
  EXPECT_EQ(r.failed, 0u);
  // The first group holds stage states and the second attempts. The leading three digits of each
  // are probe, preview and embedding. 0 means owed, 1 done, 2 failed and 3 not applicable, so a
  // text file is 3 throughout.
  EXPECT_EQ(states("red car.jpg"), "1113 000");
  EXPECT_EQ(states("notes.txt"), "3333 000");
  // The scripted renderer hands the source bytes on as the thumbnail, and so what a file was
  // written with can be found again in the store and decides its tags.
  EXPECT_EQ(kv::fs::read_file(thumb("red car.jpg")).value_or(""), "red car");
  EXPECT_EQ(t("SELECT thumb_width || 'x' || thumb_height FROM files WHERE name = 'sky.png'"), "64x48");
  auto blob = t("SELECT hex(vector) FROM embeddings WHERE file_id = " + std::to_string(id_of("red car.jpg")));
  // hex() writes two digits for each byte, so 128 digits are a stored vector of 64 bytes.
  EXPECT_EQ(blob.size(), 32u * 4);
  int64_t car = id_of("red car.jpg");
  auto v = idx->read([&](db::Connection& c) {
    auto st = db::Stmt::prepare(c, "SELECT vector FROM embeddings WHERE file_id = " + std::to_string(car));
    EXPECT_TRUE(*st->step());
    return embed::from_blob(st->blob(0));
  });
  float norm = 0;
  for (float x : v) norm += x * x;
  // Stored vectors have length 1 apart from rounding, which lets a plain dot product serve as the
  // cosine.
  EXPECT_NEAR(std::sqrt(norm), 1.0f, 1e-3);
  EXPECT_EQ(t("SELECT tag || ' ' || source FROM tags WHERE file_id = " + std::to_string(id_of("red car.jpg")) +
              " ORDER BY score DESC LIMIT 1"),
            "red car clip");
  EXPECT_EQ(t("SELECT tag_words FROM files WHERE name = 'sky.png'").find("blue sky") != std::string::npos, true);
  EXPECT_EQ(t("SELECT value FROM meta WHERE key = 'embed_model'"), "fake-embedder-v1");
  // A second pass finds nothing owed.
  auto again = scan();
  EXPECT_EQ(again.probed + again.previewed + again.embedded, 0u);
}

TEST_F(Enrichment, FailuresAndCrashesCostTheirFileAnAttemptUntilTheLimit) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* error;
  } cases[] = {
      {"bad.jpg", "fail", "preview: can't decode"},
      {"crash.jpg", "crash", "crashed: bad huffman table"},
      {"odd.jpg", "throw", "crashed: decoder crashed"},
  };
  for (const auto& c : cases) write_file(tree() / c.name, c.bytes);
  write_file(tree() / "good.jpg", "dog");
  auto first = scan();
  EXPECT_EQ(first.previewed, 1u);
  EXPECT_EQ(first.failed, 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Probe done, preview failed after one attempt. The embedding stays at 0 with no attempt
    // charged, as there is no thumbnail to embed.
    EXPECT_EQ(states(c.name), "1203 010");
    EXPECT_EQ(t(std::string("SELECT error FROM files WHERE name = '") + c.name + "'"), c.error);
  }
  scan();
  scan();
  for (const auto& c : cases) {
    EXPECT_EQ(states(c.name), "1203 020") << c.name;
    // There were three scans but two renders: with two attempts used, the third scan leaves the
    // file alone.
    EXPECT_EQ(engine->rendered.count(c.name), 2u) << c.name;
  }
  EXPECT_EQ(states("good.jpg"), "1113 000");
  // Asked to retry, failed files get their tries again; the others stay untouched.
  opts.retry_failed = true;
  scan();
  // The count starts afresh: the two old attempts are cleared and this scan's failure is the first
  // new one, hence 010 and not 030.
  EXPECT_EQ(states("bad.jpg"), "1203 010");
  EXPECT_EQ(engine->rendered.count("good.jpg"), 1u);
}

TEST_F(Enrichment, ADriveThatGoesAwayMarksNoFileFailed) {
  write_file(tree() / "a.jpg", "unplug", 1'600'000'100);
  write_file(tree() / "b.jpg", "dog", 1'600'000'000);
  // With a single worker the files go one after another, so b.jpg can't be halfway through its
  // preview when a.jpg takes the drive away.
  opts.workers = 1;
  auto r = scan();
  EXPECT_TRUE(r.gone);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(q("SELECT count(*) FROM files WHERE preview_state = 2 OR embed_state = 2"), 0);
  // Both files are still owed, including the one whose render met the loss, so the next scan with
  // the drive present takes them up without an attempt lost.
  EXPECT_EQ(q("SELECT count(*) FROM files WHERE preview_state = 0"), 2);
}

TEST(DriveCheck, OnlyAMissingMountOrAnotherDeviceMeansGone) {
  TempDir dir;
  auto root = dir.path() / "later";
  enrich::DriveCheck unknown(root);  // no device known at the start
  EXPECT_FALSE(unknown.still_there());
  fs::create_directories(root);
  EXPECT_TRUE(unknown.still_there());
  // What the check knows is fixed when it is made. This one is made while the folder exists and so
  // has a device to compare with; the one above has none and accepts the folder as soon as it
  // appears.
  enrich::DriveCheck known(root);
  EXPECT_TRUE(known.still_there());
  fs::remove(root);
  EXPECT_FALSE(known.still_there());
}

TEST_F(Enrichment, EmbeddingFailuresAndAModelChange) {
  write_file(tree() / "a.jpg", "red car");
  write_file(tree() / "b.jpg", "dog");
  // Stopping after the previews leaves the embedding owed, which gives the test time to remove a
  // thumbnail before it is read.
  opts.embeddings = false;
  scan();
  EXPECT_EQ(states("a.jpg"), "1103 000");
  // A thumbnail gone from the store fails its embedding with the system's text.
  fs::remove(thumb("b.jpg"));
  opts.embeddings = true;
  scan();
  EXPECT_EQ(states("a.jpg"), "1113 000");
  EXPECT_EQ(states("b.jpg"), "1123 001");
  // rfind from position 0 tests for a prefix, so whatever follows the system's message is left
  // open.
  EXPECT_EQ(t("SELECT error FROM files WHERE name = 'b.jpg'").rfind("embedding: thumbnail: No such file", 0), 0u);
  // A model of another id and length: every vector goes, every file is embedded again,
  // and vectors of the wrong length fail with both lengths.
  class Short : public FakeEmbedder {
   public:
    // The model announces 16 numbers but returns 3 for each picture. The result must still hold
    // one entry for each path, as results are matched to files by position.
    Short() : FakeEmbedder(16, "other-model") {}
    std::vector<Result<Vector>> embed_images(const std::vector<std::string>& p) override {
      return std::vector<Result<Vector>>(p.size(), Vector(3, 0.5f));
    }
  };
  idx->set_embedder(std::make_shared<Short>());
  scan();
  // Nothing is left: the old model's vectors are removed at the change and the new ones are
  // refused for their length. The tags scored from the old vectors go with them.
  EXPECT_EQ(q("SELECT count(*) FROM embeddings"), 0);
  EXPECT_EQ(q("SELECT count(*) FROM tags WHERE source = 'clip'"), 0);
  EXPECT_EQ(t("SELECT error FROM files WHERE name = 'a.jpg'"), "embedding: got 3 numbers, expected 16");
  // The new id is recorded although no vector was stored under it, so the next scan doesn't see
  // another model change.
  EXPECT_EQ(t("SELECT value FROM meta WHERE key = 'embed_model'"), "other-model");
}

TEST_F(Enrichment, EachTagSourceReplacesOnlyItsOwnTags) {
  write_file(tree() / "a.jpg", "red car");
  scan();
  int64_t id = id_of("a.jpg");
  auto put = [&](const char* source, std::vector<std::pair<std::string, float>> tags) {
    // ASSERT_TRUE returns from the lambda only, so a failed write is reported but the test goes
    // on.
    ASSERT_TRUE(idx->write([&](db::Connection& c) { return enrich::replace_tags(c, id, source, tags); }).ok());
  };
  auto tags = [&] {
    // The model scores its other labels as well; the list of three keeps them out, and the sort
    // makes the joined text fixed.
    return t("SELECT group_concat(tag || ':' || source, ' ') FROM (SELECT * FROM tags WHERE file_id = " +
             std::to_string(id) + " AND tag IN ('red car', 'street', 'dog') ORDER BY tag)");
  };
  ASSERT_EQ(tags(), "dog:clip red car:clip");
  // Vision naming a label the model gave leaves it the model's; dropping it later
  // leaves it too.
  put("vision", {{"red car", 0.9f}, {"street", 0.5f}});
  put("vision", {{"street", 0.4f}});
  EXPECT_EQ(tags(), "dog:clip red car:clip street:vision");
  // The model's new list drops "red car", its own tag, and leaves street, which belongs to vision.
  put("clip", {{"dog", 0.3f}});
  EXPECT_EQ(tags(), "dog:clip street:vision");
}

TEST(InFlight, FilesLeftByADeadProcessCountAnAttempt) {
  // A plus line starts a file in a stage and a minus line ends it. Probe 2 was never ended, and
  // preview 7 was started twice and ended once, so both are left. The last line has no newline and
  // is ignored, since a write cut short may have lost part of the number.
  EXPECT_EQ(enrich::left_in_flight("+probe 1\n+probe 2\n-probe 1\n+preview 7\n+preview 7\n-preview 7\n+embed 9"),
            (std::map<std::string, std::vector<int64_t>>{{"preview", {7}}, {"probe", {2}}}));
  // Unknown text, a number that can't be read and a missing stage name are each skipped without
  // spoiling the rest.
  EXPECT_TRUE(enrich::left_in_flight("garbage\n-probe x\n+ 3\n").empty());
}

TEST(InFlight, AnOrderlyStopChargesNothingStartedBeforeIt) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const enrich::Inflight&)> run;
    std::map<std::string, std::vector<int64_t>> left;
  } cases[] = {
      {"stopped in order while at work", [&](const auto& j) { j.start(5); enrich::note_orderly_stop(dir.path()); }, {}},
      {"stopped in order, then a later run died at work",
       [&](const auto& j) {
         j.start(5);
         enrich::note_orderly_stop(dir.path());
         j.start(6);
       },
       {{"speech", {6}}}},
      {"died at work", [&](const auto& j) { j.start(5); }, {{"speech", {5}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh journal, or entries of the previous case would be counted again.
    std::filesystem::remove(dir.path() / "enrich-inflight");
    {
      // The inner block ends the journal object before the file is read. Files still open must
      // stay open in the file when that happens, or the "died at work" case would find nothing.
      enrich::Inflight journal(dir.path(), "speech");
      c.run(journal);
    }
    EXPECT_EQ(enrich::left_in_flight(*kv::fs::read_file(dir.path() / "enrich-inflight")), c.left);
  }
}

TEST_F(Enrichment, AFileThatKillsTheProgramReachesItsLimitAcrossRestarts) {
  write_file(tree() / "killer.jpg", "dog");
  // This scan only has to list the file and give it an id. With previews off the renderer isn't
  // called, so any attempt counted below comes from the journal.
  opts.previews = false;
  scan();
  int64_t id = id_of("killer.jpg");
  for (int round = 1; round <= 2; ++round) {
    // As a process that died in the renderer leaves it.
    std::string line = "+preview " + std::to_string(id) + "\n";
    // The journal is replaced, not added to, so each round charges exactly one attempt: 010 after
    // the first, 020 after the second.
    ASSERT_TRUE(kv::fs::write_atomic(idx->root() / "enrich-inflight", line).ok());
    opts.previews = false;
    scan();
    EXPECT_EQ(states("killer.jpg"), round < 2 ? "1203 010" : "1203 020") << round;
  }
  EXPECT_EQ(t("SELECT error FROM files WHERE name = 'killer.jpg'"), std::string(enrich::kStoppedIn));
  opts.previews = true;
  scan();
  // Previews are on again, yet the file is at its limit and the renderer never sees it. A file
  // that ends the program can't do so at every start.
  EXPECT_EQ(engine->rendered.count("killer.jpg"), 0u);
}

TEST(Camera, NameFromMakeAndModel) {
  struct Case {
    // The make is put in front unless the model already begins with its first word, whatever the
    // case: "canon inc." with "CANON R6" stays "CANON R6", while "Apple" with "iPhone 12" becomes
    // "Apple iPhone 12".
    std::optional<std::string> make, model, want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"Canon", std::nullopt, "Canon"},
      {std::nullopt, "EOS R5", "EOS R5"},
      {"Canon", "Canon EOS R5", "Canon EOS R5"},
      {"Canon", "EOS R5", "Canon EOS R5"},
      {"canon inc.", "CANON R6", "CANON R6"},
      {"NIKON CORPORATION", "NIKON D850", "NIKON D850"},
      {"Apple", "iPhone 12", "Apple iPhone 12"},
  };
  for (const auto& c : cases) {
    media::MediaInfo info;
    info.camera_make = c.make;
    info.camera_model = c.model;
    EXPECT_EQ(enrich::camera_name(info), c.want) << c.make.value_or("-") << "/" << c.model.value_or("-");
  }
  media::MediaInfo empty;
  EXPECT_EQ(enrich::compact_json(empty), "{}");
  EXPECT_EQ(enrich::meta_words(media::MediaKind::Image, empty), "photo image picture");
  media::MediaInfo some;
  some.format = "JPEG";
  some.width = 4;
  some.extra["zz"] = "last";
  some.extra["aa"] = "first";
  // Unset fields are left out and keys are in alphabetical order, at the top and inside extra,
  // although zz was set before aa. Equal information thus always gives equal text.
  EXPECT_EQ(enrich::compact_json(some), R"({"extra":{"aa":"first","zz":"last"},"format":"JPEG","width":4})");
  // The words are those of the kind, the format and the values of extra in key order. The width is
  // a number and isn't included.
  EXPECT_EQ(enrich::meta_words(media::MediaKind::Video, some), "video clip footage JPEG first last");
}

// Frames.

TEST(Frames, MomentsAndAnchors) {
  EXPECT_EQ(enrich::frames::moments(0.8), std::vector<uint64_t>{400});
  EXPECT_EQ(enrich::frames::moments(1.0), std::vector<uint64_t>{500});
  EXPECT_EQ(enrich::frames::moments(1.5), std::vector<uint64_t>{750});
  // The numbers fit half a second cut off at each end and the middles of equal slices, rounded
  // down: 59 s / 6 is 9833.3 ms, so the first moment is 500 + 4916.7 = 5416 and the second 500 +
  // 14750 = 15250.
  EXPECT_EQ(enrich::frames::moments(60), (std::vector<uint64_t>{5416, 15250, 25083, 34916, 44750, 54583}));
  EXPECT_EQ(enrich::frames::moments(600).size(), 36u);
  auto two_hours = enrich::frames::moments(7200);
  // Sixty is the cap for long videos. 7199 s / 60 is 119983.3 ms, and rounding each moment down
  // makes the gaps differ by one.
  ASSERT_EQ(two_hours.size(), 60u);
  for (size_t i = 1; i < two_hours.size(); ++i) {
    uint64_t gap = two_hours[i] - two_hours[i - 1];
    EXPECT_TRUE(gap == 119'983 || gap == 119'984) << gap;
  }
  // A length of zero or one that isn't a number gives no moments, so a caller must expect an empty
  // list.
  EXPECT_TRUE(enrich::frames::moments(0).empty());
  EXPECT_TRUE(enrich::frames::moments(std::nan("")).empty());
  EXPECT_EQ(enrich::frames::anchors(1), std::vector<size_t>{0});
  EXPECT_EQ(enrich::frames::anchors(3), (std::vector<size_t>{0, 1, 2}));
  // At most four anchors, spread from the first moment to the last: with 10 moments the steps are
  // 9 / 3 = 3. Up to four moments, every one is an anchor.
  EXPECT_EQ(enrich::frames::anchors(10), (std::vector<size_t>{0, 3, 6, 9}));
}

TEST(Frames, NearDuplicatesAreDropped) {
  using enrich::frames::keep;
  auto sig = [](int total) {
    std::vector<uint8_t> s(256, 100);
    for (int i = 0; total > 0; ++i, total -= 255) s[size_t(i)] = uint8_t(100 + std::min(total, 155));
    return s;
  };
  // Five moments, anchors 0, 1, 2 and 4: only moment 3 can go.
  std::vector<uint64_t> times = {0, 1000, 2000, 3000, 4000};
  // Gives all five moments the same flat signature and replaces that of moment 3. No vectors are
  // passed, so the signature alone decides.
  auto with = [&](std::vector<uint8_t> other_sig) {
    std::vector<std::vector<uint8_t>> sigs(5, sig(0));
    sigs[3] = std::move(other_sig);
    return keep(times, sigs, std::vector<std::optional<Vector>>(5));
  };
  EXPECT_FALSE(with(sig(0))[3]);
  // 2,284 apart is still alike at 0.035; the 32-bit float makes 2,285 different.
  auto s2284 = sig(0), s2285 = sig(0);
  // Spreads the total difference over the bytes in steps of 100: 22 bytes rise to 200 and one to
  // 184, which adds up to 2284. Over 256 bytes of range 255 that is 2284 / 65280 = 0.03499; with
  // 2285 it is 0.03500.
  for (int i = 0, left = 2284; left > 0; ++i, left -= 100) s2284[size_t(i)] = uint8_t(100 + std::min(left, 100));
  for (int i = 0, left = 2285; left > 0; ++i, left -= 100) s2285[size_t(i)] = uint8_t(100 + std::min(left, 100));
  EXPECT_FALSE(with(s2284)[3]);
  EXPECT_TRUE(with(s2285)[3]);
  // Vectors decide when a signature is missing; a gap of two minutes always keeps.
  std::vector<std::optional<Vector>> vecs(5, Vector{1, 0});
  // Against {1, 0} the first number is the cosine, near enough: 0.96 counts as the same picture
  // and 0.95 as a different one. The empty signatures are what makes keep turn to the vectors.
  vecs[3] = Vector{0.96f, 0.28f};
  EXPECT_FALSE(keep(times, std::vector<std::vector<uint8_t>>(5), vecs)[3]);
  vecs[3] = Vector{0.95f, 0.312f};
  EXPECT_TRUE(keep(times, std::vector<std::vector<uint8_t>>(5), vecs)[3]);
  // From 2000 to 122000 is exactly 120000 ms, so the limit itself already keeps the moment, even
  // with an identical signature.
  std::vector<uint64_t> far = {0, 1000, 2000, 122'000, 123'000};
  EXPECT_TRUE(keep(far, std::vector<std::vector<uint8_t>>(5, sig(0)), std::vector<std::optional<Vector>>(5))[3]);
  // All alike: exactly the anchors stay.
  for (size_t k = 1; k <= 6; ++k) {
    std::vector<uint64_t> ts(k);
    for (size_t i = 0; i < k; ++i) ts[i] = i * 1000;
    auto kept = keep(ts, std::vector<std::vector<uint8_t>>(k, sig(0)), std::vector<std::optional<Vector>>(k));
    EXPECT_EQ(size_t(std::count(kept.begin(), kept.end(), true)), std::min<size_t>(k, 4)) << k;
  }
}

TEST(Frames, VideoTagsKeepEachLabelsBestScore) {
  // Nine labels come in and eight go out, so g with 0.06 is lost. beach keeps 0.7, the better of
  // its two scores, and a comes before b at 0.5 by name, although b was met first.
  auto tags = enrich::frames::aggregate_tags({{{"beach", 0.4f}, {"b", 0.5f}},
                                              {{"beach", 0.7f}, {"a", 0.5f}, {"n", std::nanf("")}},
                                              {{"c", 0.1f}, {"d", 0.09f}, {"e", 0.08f}, {"f", 0.07f}, {"g", 0.06f}}});
  ASSERT_EQ(tags.size(), 8u);
  EXPECT_EQ(tags[0].first, "n");  // NaN sorts above every number in the total order
  EXPECT_EQ(tags[1], (std::pair<std::string, float>{"beach", 0.7f}));
  EXPECT_EQ(tags[2].first, "a");
  EXPECT_EQ(tags[3].first, "b");
  EXPECT_EQ(tags.back().first, "f");
}

TEST_F(Enrichment, VideosGetMomentsAndOldPicturesGoOnlyAfterTheNewRowsCommit) {
  write_file(tree() / "scene.mp4", "scene");
  write_file(tree() / "broken.mp4", "fail");
  ready_videos({"scene.mp4", "broken.mp4"});
  int64_t id = id_of("scene.mp4");
  // A picture and a row at 777, a moment the new sampling doesn't pick, stand for an earlier run
  // of the stage.
  ASSERT_TRUE(thumbs::write_thumb(thumbs::frame_thumb_path(idx->root(), 1, id, 777), "old").ok());
  exec("INSERT INTO frames (file_id, t_ms, width, height) VALUES (" + std::to_string(id) + ", 777, 1, 1)");
  ScanControl control;
  const ScanReport report = frames_pass(control);
  EXPECT_EQ(report.sampled, 1u);
  EXPECT_EQ(report.failed, 1u);
  // All six moments look alike: the four anchors stay, each with a picture and a vector.
  EXPECT_EQ(t("SELECT group_concat(t_ms, ' ') FROM (SELECT t_ms FROM frames WHERE file_id = " + std::to_string(id) +
              " ORDER BY t_ms)"),
            "5416 15250 34916 54583");
  EXPECT_EQ(q("SELECT count(*) FROM frame_embeddings"), 4);
  // The old picture's row is replaced by the new ones, and its file must go as well or it would
  // stay in the store with nothing pointing to it.
  EXPECT_FALSE(fs::exists(thumbs::frame_thumb_path(idx->root(), 1, id, 777)));
  EXPECT_EQ(kv::fs::read_file(thumbs::frame_thumb_path(idx->root(), 1, id, 5416)).value_or(""), "scene");
  EXPECT_EQ(t("SELECT frames_state || ' ' || error FROM files WHERE name = 'broken.mp4'"),
            "2 frames: no frame at 5416");
  // A model change leaves the moments without vectors; the next pass embeds them again.
  idx->set_embedder(std::make_shared<FakeEmbedder>(8, "second-model"));
  frames_pass(control);
  EXPECT_EQ(q("SELECT count(*) FROM frame_embeddings WHERE model_id = 'second-model'"), 4);
  // The moments themselves are kept and only their vectors are made again, from the pictures
  // already stored.
  EXPECT_EQ(q("SELECT count(*) FROM frames WHERE file_id = " + std::to_string(id)), 4);
}

// Tags the model can't score are a failure, never a video (or picture) that matches no label.
TEST_F(Enrichment, TagsThatCantBeScoredFailRatherThanStoreNone) {
  write_file(tree() / "a.jpg", "red car");
  write_file(tree() / "scene.mp4", "scene");
  embedder->set_tagging_failing(true);
  scan();
  // The embed stage: the picture fails like one that couldn't be embedded.
  EXPECT_EQ(states("a.jpg"), "1123 001");
  EXPECT_EQ(t("SELECT error FROM files WHERE name = 'a.jpg'"), "embedding: the fake model can't tag");
  // The vector isn't stored without its tags. A stored one would make the picture look finished
  // and its missing tags would never be made up.
  EXPECT_EQ(q("SELECT count(*) FROM embeddings"), 0);

  // Storing a video's moments: the video fails as a whole and keeps the tags it had.
  ready_videos({"scene.mp4"});
  const std::string video = std::to_string(id_of("scene.mp4"));
  // A tag from before the failure. It can survive only if the failed video's changes are dropped
  // together, tags as well as moments.
  exec("INSERT INTO tags (file_id, tag, score, source) VALUES (" + video + ", 'earlier', 0.5, 'clip')");
  ScanControl control;
  const ScanReport first = frames_pass(control);
  EXPECT_EQ(first.sampled, 0u);
  EXPECT_EQ(first.failed, 1u);
  EXPECT_EQ(t("SELECT frames_state || ' ' || error FROM files WHERE id = " + video),
            "2 frames: the fake model can't tag");
  EXPECT_EQ(q("SELECT count(*) FROM frames"), 0);
  EXPECT_EQ(t("SELECT group_concat(tag) FROM tags WHERE source = 'clip' AND file_id = " + video), "earlier");
  embedder->set_tagging_failing(false);
  const ScanReport second = frames_pass(control);
  // The first failure used one attempt, so the video is still under the limit and is taken up
  // again.
  EXPECT_EQ(second.sampled, 1u);
  EXPECT_EQ(q("SELECT count(*) FROM frames WHERE file_id = " + video), 4);

  // Giving stored moments a new model's vectors: they stay without them, so the next pass
  // comes back to the video, and it counts as failed.
  auto next = std::make_shared<FakeEmbedder>(32, "next-model");
  next->set_labels({"scene"});
  next->set_tagging_failing(true);
  idx->set_embedder(next);
  // A control of its own for this pass, since the checks below read its progress and must not
  // include videos counted earlier.
  ScanControl third_control;
  frames_pass(third_control);
  EXPECT_EQ(q("SELECT count(*) FROM frame_embeddings WHERE model_id = 'next-model'"), 0);
  EXPECT_EQ(third_control.progress().frames_failed, 1u);
  EXPECT_EQ(third_control.progress().frames_done, 0u);
  next->set_tagging_failing(false);
  ScanControl fourth_control;
  frames_pass(fourth_control);
  EXPECT_EQ(q("SELECT count(*) FROM frame_embeddings WHERE model_id = 'next-model'"), 4);
  // The new model knows the one label "scene", so the old tags, "earlier" among them, have been
  // replaced and not added to.
  EXPECT_EQ(t("SELECT group_concat(tag) FROM tags WHERE source = 'clip' AND file_id = " + video), "scene");
  EXPECT_EQ(fourth_control.progress().frames_done, 1u);
}

}  // namespace
}  // namespace kv::index
