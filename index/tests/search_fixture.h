/*
 * Builds a fresh catalogue of eleven small files in a temporary directory for each test and gives
 * the test short calls to change and query it. SetUp writes the files, scans both drives and then
 * fills in columns and rows with plain SQL, as the files hold only filler bytes. The scan has to
 * come first, because the statements find their files by name. Tests then search through run and
 * reduce the result with names or name_set.
 */
#pragma once
// A small real index for the search and browsing tests: two drives catalogued by a
// scan of a fixture tree ("Card" plugged in, "Backup" unplugged), plus the rows the
// enrichment stages would write (media facts, tags, texts, frames and vectors).

#include <gtest/gtest.h>

#include <set>

#include "index/src/fake_embedder.h"
#include "index/src/index.h"
#include "index/tests/test_util.h"

namespace kv::index::testing {

// GoogleTest makes a new object for each test, so rows changed by one test never reach another.
// File names are unique across both drives; id_of and the SQL below depend on that.
class SearchIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, time_t> card[] = {
        {"Photos/2024/red car.jpg", 1'700'000'100},    {"Photos/2024-old/b.jpg", 1'700'000'200},
        {"Old/Photos/2024/c.jpg", 1'700'000'300},      {"Videos/holiday.mp4", 1'700'000'400},
        {"Videos/talk.mov", 1'700'000'500},            {"docs/report_100%.pdf", 1'700'000'600},
        {"IMG_0042.JPG", 1'700'000'700},               {"song.mp3", 1'700'000'800},
        {"raw/clip.braw", 1'700'000'900},              {"Photos/scarlet sedan.jpg", 1'700'001'000},
    };
    for (const auto& [p, t] : card) write_file(dir.path() / "card" / p, std::string(100, 'x'), t);
    write_file(dir.path() / "backup" / "Archive" / "beach.jpg", "yy", 1'600'000'000);
    // The callback reads plugged through this at call time, so changing the member later changes
    // the answer. It is still empty here.
    auto i = Index::open(dir.path() / "index", [this] { return plugged; }, clock);
    ASSERT_TRUE(i.ok()) << i.error().to_string();
    idx = *i;
    // The drive roots are ordinary subdirectories of the temporary directory, not mount points.
    idx->set_require_mount_roots(false);
    card_drive = make_drive("Card", dir.path() / "card", "ext4", std::string("UUID-CARD"), 1000);
    auto backup = make_drive("Backup", dir.path() / "backup", "ext4", std::string("UUID-BACKUP"), 2000);
    PassOptions opts;
    opts.background = false;
    for (const auto& d : {card_drive, backup}) {
      ScanControl control;
      auto r = idx->scan(d, opts, control);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
    // Set only after both scans, so that Backup is catalogued first and then missing from the
    // plugged drives.
    plugged = {card_drive};
    idx->refresh_drives();
    // The capture time falls on 1 January 2024 (UTC) but the mtime in November 2023, so date
    // filters and sorts show which of the two they use.
    sql("UPDATE files SET camera = 'Canon EOS R5', width = 6000, height = 4000, captured_at = 1704100000, "
        "meta_words = 'Canon EOS R5', preview_state = 1, thumb_width = 300, thumb_height = 200 "
        "WHERE name = 'red car.jpg'");
    sql("UPDATE files SET width = 1920, height = 1080, duration = 75.4, frame_rate = 29.97, video_codec = 'h264', "
        "format = 'mp4' WHERE name = 'holiday.mp4'");
    sql("UPDATE files SET width = 3840, height = 2160, duration = 10, frame_rate = 24, video_codec = 'hevc', "
        "camera = 'Sony' WHERE name = 'talk.mov'");
    sql("UPDATE files SET audio_codec = 'mp3', duration = 4000 WHERE name = 'song.mp3'");
    sql("UPDATE files SET tag_words = 'sunset' WHERE name = 'beach.jpg'");
    sql("INSERT INTO tags (file_id, tag, score, source) SELECT id, 'sunset', 0.9, 'model' FROM files "
        "WHERE name = 'beach.jpg'");
    sql("INSERT INTO texts (file_id, source, t_ms, end_ms, text) SELECT id, 'speech', 5000, 7000, "
        "'welcome to the quarterly budget meeting' FROM files WHERE name = 'talk.mov'");
    // Ends before it starts, and is shorter than the speech row above; a search for "budget" still
    // has to report its start, 9000.
    sql("INSERT INTO texts (file_id, source, t_ms, end_ms, text) SELECT id, 'speech', 9000, 8000, "
        "'the budget is approved' FROM files WHERE name = 'talk.mov'");
    sql("INSERT INTO texts (file_id, source, t_ms, end_ms, text) SELECT id, 'ocr', NULL, NULL, "
        "'STOP sign on a budget street' FROM files WHERE name = 'IMG_0042.JPG'");
  }

  // A failed ASSERT leaves only this helper, not the calling test. During SetUp it still keeps the
  // test body from running.
  void sql(const std::string& text) {
    auto s = idx->write([&](db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(s.ok()) << s.error().to_string() << " in " << text;
  }
  // The name is pasted into the statement, so it must not contain a single quote.
  int64_t id_of(const std::string& name) {
    return idx->read([&](db::Connection& c) { return count(c, "SELECT id FROM files WHERE name = '" + name + "'"); });
  }
  // Stores the fake model's vector of `words` for the file (and frames at the times).
  void embed(const std::string& name, const std::string& words, const FakeEmbedder& model) {
    auto blob = embed::to_blob(model.vector_of(words));
    auto s = idx->write([&](db::Connection& c) -> Status {
      KV_TRY(auto st, db::Stmt::prepare(c, "INSERT OR REPLACE INTO embeddings (file_id, model_id, vector) "
                                           "VALUES (?, ?, ?)"));
      // id_of starts a read while this write callback is still running, so the index has to allow
      // that nesting.
      st.bind(1, id_of(name)).bind(2, model.id()).bind_blob(3, blob);
      return st.run();
    });
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    idx->bump_generation();
  }
  void embed_frame(const std::string& name, int64_t t_ms, const std::string& words, const FakeEmbedder& model) {
    auto blob = embed::to_blob(model.vector_of(words));
    auto s = idx->write([&](db::Connection& c) -> Status {
      KV_TRY(auto st, db::Stmt::prepare(c, "INSERT INTO frames (file_id, t_ms, width, height) VALUES (?, ?, 320, 180)"));
      st.bind(1, id_of(name)).bind(2, t_ms);
      // The frame must be inserted before last_insert_rowid is read below, on the same connection,
      // or the vector would be tied to another row.
      KV_CHECK(st.run());
      KV_TRY(auto e, db::Stmt::prepare(c, "INSERT INTO frame_embeddings (frame_id, model_id, vector) VALUES (?, ?, ?)"));
      e.bind(1, c.last_insert_rowid()).bind(2, model.id()).bind_blob(3, blob);
      return e.run();
    });
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    idx->bump_generation();
  }

  SearchResults run(const std::string& query, SearchMode mode = SearchMode::Keyword, uint64_t limit = 50,
                    uint64_t offset = 0, Sort sort = Sort::Relevance) {
    SearchOptions o;
    o.query = query;
    o.mode = mode;
    o.limit = limit;
    o.offset = offset;
    o.sort = sort;
    auto r = idx->search(o);
    // A failed search is recorded but doesn't stop the test: the caller gets empty results.
    EXPECT_TRUE(r.ok()) << query << ": " << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : SearchResults{};
  }
  static std::vector<std::string> names(const SearchResults& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hits) out.push_back(h.name);
    return out;
  }
  std::set<std::string> name_set(const std::string& query) {
    auto n = names(run(query));
    return {n.begin(), n.end()};
  }

  // Members are destroyed in reverse order, so idx lets go of the index while plugged and the
  // directory still exist.
  TempDir dir;
  FakeClock clock;
  std::vector<Drive> plugged;
  Drive card_drive;
  std::shared_ptr<Index> idx;
};

}  // namespace kv::index::testing
