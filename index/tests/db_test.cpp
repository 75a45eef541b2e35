/*
 * Checks the catalogue database from opening to removal of rows: the schema and its migration, the
 * triggers that keep full-text tables and drive totals in step with the files, the table that
 * feeds scanned batches in, planner statistics and the tokenizers. Tests named Db open their own
 * files, because they need one in a particular state. Those on DbRows start from a migrated
 * database with one drive and one file, both with id 1. Most change rows with plain SQL and then
 * query the derived tables, so it is the triggers that are tested and no helper around them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/src/json.h"
#include "core/src/process.h"
#include "core/src/unicode.h"
#include "index/src/db.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace KV_UNITY_ID {

using testing::count;
using testing::TempDir;
using testing::text;

TEST(Db, NewFileMigratesToVersionTwoWithWholeSchema) {
  TempDir dir;
  auto conn = db::open(dir.path() / "catalog.sqlite");
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  ASSERT_TRUE(db::migrate(*conn).ok());
  EXPECT_EQ(count(*conn, "PRAGMA user_version"), 2);
  EXPECT_EQ(text(*conn, "PRAGMA journal_mode"), "wal");
  // SQLite holds this setting per connection, not in the file, so opening has to set it each time.
  // Without it foreign keys would not be enforced.
  EXPECT_EQ(count(*conn, "PRAGMA foreign_keys"), 1);
  // Tables, indexes and triggers alike. The count must be exactly 1, so a name missing from the
  // schema is reported by itself.
  for (const char* name : {"meta", "drives", "dirs", "files", "embeddings", "tags", "fts", "fts_name", "frames",
                           "frame_embeddings", "texts", "fts_text", "dirs_parent", "files_kind", "files_taken",
                           "files_ext", "files_kind_taken", "files_ext_taken", "files_kind_size", "embeddings_model", "tags_tag", "frame_embeddings_model", "texts_file",
                           "files_added", "files_removed", "files_words", "texts_added", "texts_removed",
                           "texts_changed", "drive_totals", "drive_totals_drive", "drive_totals_added",
                           "drive_totals_removed", "drive_totals_changed"}) {
    EXPECT_EQ(count(*conn, std::string("SELECT count(*) FROM sqlite_schema WHERE name = '") + name + "'"), 1)
        << name;
  }
  // Migrating again is a no-op.
  EXPECT_TRUE(db::migrate(*conn).ok());
}

TEST(Db, VersionOneGetsOnlyScriptTwoAndKeepsRows) {
  TempDir dir;
  auto path = dir.path() / "catalog.sqlite";
  {
    // The old layout is made by migrating fully and then taking the newer parts away. Setting
    // `user_version` back to 1 is what tells `migrate` where to go on from.
    auto conn = db::open(path);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(db::migrate(*conn).ok());
    // Take it back to what version 1 looked like, with one file row.
    ASSERT_TRUE(conn->exec("DROP TABLE fts_text; DROP TABLE texts; DROP TABLE frame_embeddings; DROP TABLE frames;"
                           "ALTER TABLE files DROP COLUMN frames_state; ALTER TABLE files DROP COLUMN frames_attempts;"
                           "ALTER TABLE files DROP COLUMN vision_state; ALTER TABLE files DROP COLUMN vision_attempts;"
                           "ALTER TABLE files DROP COLUMN speech_state; ALTER TABLE files DROP COLUMN speech_attempts;"
                           "ALTER TABLE files DROP COLUMN speech_language; PRAGMA user_version = 1;"
                           "INSERT INTO drives (key, name, first_seen, last_seen) VALUES ('k', 'D', 1, 1);"
                           "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, "
                           "probe_state, preview_state, embed_state) VALUES (1, '', 'a.jpg', 'jpg', 'image', 1, 1, "
                           "1, 0, 0, 0);")
                    .ok());
  }
  // A new connection, as after a restart, so nothing remembered by the first one can help.
  auto conn = db::open(path);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(db::migrate(*conn).ok());
  EXPECT_EQ(count(*conn, "PRAGMA user_version"), 2);
  // One count checks two things: the row survived, and its new columns got their starting values,
  // 0 for states and attempts and null for the language.
  EXPECT_EQ(count(*conn,
                  "SELECT count(*) FROM files WHERE frames_state = 0 AND frames_attempts = 0 AND vision_state = 0 "
                  "AND vision_attempts = 0 AND speech_state = 0 AND speech_attempts = 0 AND speech_language IS NULL"),
            1);
}

TEST(Db, NewerAndNegativeVersionsAreRefusedAndLeftAlone) {
  struct Case {
    int version;
    std::string message;
  } cases[] = {
      {3, "the media index was made by a newer Kelvarun (schema 3, this one knows 2)"},
      {-1, "the media index has an unknown schema version (-1)"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so the version written by one can't reach the next.
    TempDir dir;
    auto path = dir.path() / "catalog.sqlite";
    {
      auto conn = db::open(path);
      ASSERT_TRUE(conn->exec("PRAGMA user_version = " + std::to_string(c.version)).ok());
    }
    auto conn = db::open(path);
    auto r = db::migrate(*conn);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
    // The version must stay as found and no table may appear: the refusal has to come before any
    // script runs. Otherwise an index made by a newer program would be changed by an older one.
    EXPECT_EQ(count(*conn, "PRAGMA user_version"), c.version);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM sqlite_schema"), 0);
  }
}

// A migrated database on disk with one drive and one accented file name in an accented folder.
// Tests rely on both ids being 1 and on the file having size 1 and no finished preview.
class DbRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::open(dir.path() / "catalog.sqlite");
    ASSERT_TRUE(c.ok());
    conn = std::move(c).value();
    ASSERT_TRUE(db::migrate(conn).ok());
    ASSERT_TRUE(conn.exec("INSERT INTO drives (key, name, first_seen, last_seen) VALUES ('k', 'D', 1, 1);"
                          "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, "
                          "probe_state, preview_state, embed_state, meta_words) VALUES (1, 'Trips/Été', "
                          "'Crème Brûlée.JPG', 'jpg', 'image', 1, 1, 1, 0, 0, 0, 'photo image picture');")
                    .ok());
  }
  // Declared before `conn`, because members are destroyed in reverse order: the connection closes
  // before the folder object goes.
  TempDir dir;
  db::Connection conn;
};

TEST_F(DbRows, FullTextFollowsTheRowsAndFoldsCaseAndDiacritics) {
  // The word comes from the folder, not the file name, and is found without its accents.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'ete'"), 1);
  // The inner quotes make the text one phrase, which on a trigram index finds it anywhere in the
  // name, across spaces and dots and in the middle of words. It takes at least three characters to
  // form a trigram.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"creme bru\"'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"ÈME\"'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"lee.jpg\"'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"xyz\"'"), 0);

  // Updating the words re-indexes fts only.
  ASSERT_TRUE(conn.exec("UPDATE files SET meta_words = 'sunset' WHERE id = 1").ok());
  // Both directions matter: the new word must be found and the old one must be gone, so the update
  // has to take out the old entry as well as add the new one.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'sunset'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'picture'"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"brû\"'"), 1);
  // FTS5 takes commands as inserts into the column named after the table. This one checks the
  // index's structure and fails when it is damaged.
  EXPECT_TRUE(conn.exec("INSERT INTO fts_name(fts_name) VALUES ('integrity-check')").ok());
}

// scan_batch gives the rows bound to it in their order, texts byte for byte, and the
// full-text triggers index them; without rows it reads nothing, and without its
// argument it can't be planned.
TEST_F(DbRows, BatchTableGivesTheBoundRowsOnly) {
  // 304 bytes in all, so a long name can't pass by luck in a short fixed buffer.
  const std::string long_name = std::string(300, 'x') + ".mov";
  // The rows hold the awkward values: text outside ASCII, empty strings, a time before 1970 and a
  // size of 2 to the power 40, which doesn't fit in 32 bits.
  std::vector<db::BatchFile> rows = {
      {.parent = "Trips/Été", .name = "Zürich 東京.HEIC", .ext = "heic", .kind = "image", .size = 7, .mtime = 9,
       .inode = 11, .probe_state = 0, .preview_state = 3, .meta_words = "photo image picture"},
      {.parent = "", .name = "a", .ext = "", .kind = "other", .size = 0, .mtime = -1, .inode = 0, .probe_state = 3,
       .preview_state = 3, .meta_words = ""},
      {.parent = "Clips", .name = long_name, .ext = "mov", .kind = "video", .size = int64_t{1} << 40, .mtime = 2,
       .inode = 3, .probe_state = 0, .preview_state = 0, .meta_words = "video clip footage"},
  };
  // `preview_state` is selected twice because the embedding stage starts in the same state as the
  // preview. Ordering by rowid makes the new ids follow the order of the batch, which the reading
  // query below depends on.
  auto move = db::Stmt::prepare(conn,
                                "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, inode, "
                                "first_seen, probe_state, preview_state, embed_state, meta_words) "
                                "SELECT 1, parent, name, ext, kind, size, mtime, inode, 5, probe_state, "
                                "preview_state, preview_state, meta_words FROM scan_batch(?1) ORDER BY rowid");
  ASSERT_TRUE(move.ok()) << move.error().to_string();
  db::bind_batch(*move, 1, rows);
  ASSERT_TRUE(move->run().ok());
  // Id 1 is the row from SetUp, so the batch starts after it.
  auto read = db::Stmt::prepare(conn,
                                "SELECT parent, name, ext, kind, size, mtime, inode, probe_state, preview_state, "
                                "meta_words FROM files WHERE id > 1 ORDER BY id");
  ASSERT_TRUE(read.ok());
  for (const auto& r : rows) {
    auto row = read->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(read->text(0), r.parent);
    EXPECT_EQ(read->text(1), r.name);
    EXPECT_EQ(read->text(2), r.ext);
    EXPECT_EQ(read->text(3), r.kind);
    EXPECT_EQ(read->i64(4), r.size);
    EXPECT_EQ(read->i64(5), r.mtime);
    EXPECT_EQ(read->i64(6), r.inode);
    EXPECT_EQ(read->i64(7), r.probe_state);
    EXPECT_EQ(read->i64(8), r.preview_state);
    EXPECT_EQ(read->text(9), r.meta_words);
  }
  // After the three rows there must be no fourth.
  EXPECT_FALSE(*read->step());
  // The triggers have to fire for rows inserted by a select too. The ü is folded, and the two
  // Japanese characters form one word for this tokenizer.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'zurich AND 東京'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"xxx.mov\"'"), 1);
  EXPECT_TRUE(conn.exec("INSERT INTO fts(fts) VALUES ('integrity-check')").ok());

  struct Case {
    const char* what;
    const char* sql;
    bool planned;
  };
  // A plain text or null in place of a bound batch gives no rows and no error. Only leaving the
  // argument out fails, and already when the statement is prepared.
  for (const Case& c : {Case{"a text for the rows", "SELECT count(*) FROM scan_batch('rows')", true},
                        Case{"null for the rows", "SELECT count(*) FROM scan_batch(NULL)", true},
                        Case{"no rows given", "SELECT count(*) FROM scan_batch", false}}) {
    SCOPED_TRACE(c.what);
    auto st = db::Stmt::prepare(conn, c.sql);
    ASSERT_EQ(st.ok(), c.planned);
    // A statement that failed to prepare can't be stepped.
    if (!c.planned) continue;
    auto row = st->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(st->i64(0), 0);
  }
}

// Statistics are gathered once, kept while the table keeps about its size, and gathered
// again when it grows by half; with them a kind or extension filter newest first reads its
// index in order.
TEST_F(DbRows, PlannerStatisticsFollowTheCatalogueSize) {
  // The rows the statistics were gathered over.
  auto stat = [&] { return count(conn, "SELECT CAST(stat AS INTEGER) FROM sqlite_stat1 WHERE idx = 'files_taken'"); };
  // Adds one row per statement, so that count(*) grows each time and gives every file its own name
  // and a later `mtime`. The aggregate without GROUP BY yields exactly one row to insert.
  auto add_files = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(conn.exec("INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, "
                            "probe_state, preview_state, embed_state) SELECT 1, 'p', 'f' || (count(*) + 1), 'mov', "
                            "'video', 1, count(*), 1, 0, 0, 0 FROM files")
                      .ok());
    }
  };
  add_files(9);
  ASSERT_TRUE(db::refresh_statistics(conn).ok());
  // The stat column is text that begins with the number of rows, and the cast keeps just that
  // number. SetUp's file and the nine new ones make 10.
  EXPECT_EQ(stat(), 10);
  add_files(4);
  ASSERT_TRUE(db::refresh_statistics(conn).ok());
  EXPECT_EQ(stat(), 10);  // 40% more: kept
  add_files(2);
  ASSERT_TRUE(db::refresh_statistics(conn).ok());
  // The table went from 10 to 14, which is below the limit of 15, and then to 16, which is past
  // it. Growth is measured from the last gathering, not from the last call.
  EXPECT_EQ(stat(), 16);
  // Sizes walk their index in order and sort only the files of one size by id.
  struct Case {
    const char* where;
    const char* order;
    const char* index;
    const char* sorted;  // the sort the plan may add, or none
  };
  const Case cases[] = {
      {"f.kind IN ('video')", "coalesce(f.captured_at, f.mtime) DESC, f.id DESC", "files_kind_taken", nullptr},
      {"f.ext IN ('mov')", "coalesce(f.captured_at, f.mtime) DESC, f.id DESC", "files_ext_taken", nullptr},
      {"f.kind IN ('video')", "f.size DESC, f.id", "files_kind_size", "RIGHT PART OF ORDER BY"},
      {"f.kind IN ('video')", "f.size, f.id", "files_kind_size", "RIGHT PART OF ORDER BY"},
  };
  for (const auto& c : cases) {
    // Column 3 of EXPLAIN QUERY PLAN is the readable description of each step, so the checks below
    // search that text.
    auto plan = db::Stmt::prepare(conn, std::string("EXPLAIN QUERY PLAN SELECT f.id FROM files f WHERE ") + c.where +
                                            " ORDER BY " + c.order + " LIMIT 50");
    ASSERT_TRUE(plan.ok());
    std::string steps;
    while (*plan->step()) steps += plan->text(3) + "\n";
    EXPECT_NE(steps.find(c.index), std::string::npos) << c.order << "\n" << steps;
    // SQLite names a temporary B-tree when it has to sort for itself. Finding none means the index
    // already delivers the wanted order, and the LIMIT can stop the reading early.
    const size_t sort = steps.find("TEMP B-TREE");
    // Here a sort is allowed, but only of the trailing part of the order. A full sort would read
    // every matching file before giving the first one.
    if (c.sorted) EXPECT_TRUE(sort == std::string::npos || steps.find(c.sorted) != std::string::npos) << steps;
    else EXPECT_EQ(sort, std::string::npos) << c.order << "\n" << steps;
  }
}

// A catalogue made before an index existed gets it on opening, with its planner
// statistics when the catalogue has them, so the planner doesn't take it for a unique key.
TEST_F(DbRows, IndexAddedLaterGetsItsStatistics) {
  // The statistics have to exist before the index is dropped, since a missing index gets its own
  // only in a catalogue that has some. Dropping the index also removes its row from sqlite_stat1.
  ASSERT_TRUE(conn.exec("ANALYZE files; DROP INDEX files_kind_size").ok());
  // The version is already 2, so no script is due, and the missing index must be restored all the
  // same.
  ASSERT_TRUE(db::migrate(conn).ok());
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'files_kind_size'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_stat1 WHERE idx = 'files_kind_size'"), 1);
}

TEST_F(DbRows, DeletingAFileRemovesEverythingHangingOffIt) {
  // One row in each table that depends on the file. The frame embedding hangs off the frame and
  // not the file, so the deletion has to reach two levels down.
  ASSERT_TRUE(conn.exec("INSERT INTO embeddings VALUES (1, 'm', x'0000');"
                        "INSERT INTO tags VALUES (1, 'cat', 0.5, 'clip');"
                        "INSERT INTO frames (file_id, t_ms, width, height) VALUES (1, 0, 1, 1);"
                        "INSERT INTO frame_embeddings VALUES (1, 'm', x'0000');"
                        "INSERT INTO texts (file_id, source, text) VALUES (1, 'ocr', 'hello world');")
                  .ok());
  // Checked before the deletion, so that the zero afterwards proves a removal and not an entry
  // that never existed.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_text WHERE fts_text MATCH 'hello'"), 1);
  ASSERT_TRUE(conn.exec("DELETE FROM files WHERE id = 1").ok());
  for (const char* t : {"embeddings", "tags", "frames", "frame_embeddings", "texts"})
    EXPECT_EQ(count(conn, std::string("SELECT count(*) FROM ") + t), 0) << t;
  // All three full-text tables must forget the file. For `fts_text` that takes a further step,
  // since its entry belongs to the texts row that goes along with the file.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'ete'"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"creme\"'"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_text WHERE fts_text MATCH 'hello'"), 0);
  EXPECT_TRUE(conn.exec("INSERT INTO fts(fts) VALUES ('integrity-check');"
                        "INSERT INTO fts_name(fts_name) VALUES ('integrity-check')")
                  .ok());
}

// The kept per-drive totals against the same figures counted from the files.
std::string kept_totals(db::Connection& c) {
  // Gives one string such as "1:2/8/1 2:2/150/1", for id, files, bytes and finished previews of
  // each drive in order of id. With no drives it is empty instead of null.
  return text(c, "SELECT coalesce(group_concat(v, ' '), '') FROM (SELECT t.drive_id || ':' || t.files || '/' || "
                 "t.bytes || '/' || t.thumbnails AS v FROM drive_totals t ORDER BY t.drive_id)");
}
std::string counted_totals(db::Connection& c) {
  // Writes the same form, so the two strings can be compared directly. The left join keeps drives
  // without files, whose sums would be null and are turned into 0. Only preview state 1 counts as
  // finished.
  return text(c, "SELECT coalesce(group_concat(v, ' '), '') FROM (SELECT d.id || ':' || count(f.id) || '/' || "
                 "coalesce(sum(f.size), 0) || '/' || coalesce(sum(f.preview_state = 1), 0) AS v FROM drives d "
                 "LEFT JOIN files f ON f.drive_id = d.id GROUP BY d.id ORDER BY d.id)");
}

TEST_F(DbRows, DriveTotalsFollowEveryChangeOfTheFiles) {
  // The steps build on one another, so each expected string includes what came before and their
  // order can't be changed. For example, drive 1 holds 8 bytes when the 100-byte file moves in,
  // giving 108, and removing the 7-byte file leaves 101.
  struct Step {
    const char* what;
    const char* sql;
    const char* totals;  // drive id: files / bytes / finished previews
  } steps[] = {
      {"a new drive starts at nothing", "INSERT INTO drives (key, name, first_seen, last_seen) VALUES ('k2', 'E', 1, 1)",
       "1:1/1/0 2:0/0/0"},
      {"files added",
       "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, probe_state, preview_state, "
       "embed_state) VALUES (2, '', 'a', '', 'other', 100, 1, 1, 0, 1, 0), (2, '', 'b', '', 'other', 50, 1, 1, 0, 0, 0),"
       "(1, '', 'c', '', 'other', 7, 1, 1, 0, 1, 0)",
       "1:2/8/1 2:2/150/1"},
      {"a size changes", "UPDATE files SET size = 70 WHERE name = 'b'", "1:2/8/1 2:2/170/1"},
      {"a preview is made, another redone",
       "UPDATE files SET preview_state = 1 WHERE name = 'b'; UPDATE files SET preview_state = 0 WHERE name = 'c'",
       "1:2/8/0 2:2/170/2"},
      {"other columns leave them", "UPDATE files SET mtime = 5, probe_state = 1, meta_words = 'x'", "1:2/8/0 2:2/170/2"},
      {"a file moves to the other drive", "UPDATE files SET drive_id = 1 WHERE name = 'a'", "1:3/108/1 2:1/70/1"},
      {"a file removed", "DELETE FROM files WHERE name = 'c'", "1:2/101/1 2:1/70/1"},
      {"a drive forgotten with its files", "DELETE FROM drives WHERE id = 1", "2:1/70/1"},
      {"its id given to a new drive starts afresh",
       "INSERT INTO drives (id, key, name, first_seen, last_seen) VALUES (1, 'k3', 'F', 1, 1)", "1:0/0/0 2:1/70/1"},
      {"a drive seen again keeps its files",
       "INSERT INTO drives (key, name, first_seen, last_seen) VALUES ('k2', 'E2', 1, 2) "
       "ON CONFLICT (key) DO UPDATE SET name = excluded.name, last_seen = excluded.last_seen",
       "1:0/0/0 2:1/70/1"},
  };
  for (const auto& step : steps) {
    auto done = conn.exec(step.sql);
    ASSERT_TRUE(done.ok()) << step.what << ": " << done.error().to_string();
    // The fixed string and the recount check different things: the string shows that both figures
    // are right, and the recount that the kept ones don't drift from the files.
    EXPECT_EQ(kept_totals(conn), step.totals) << step.what;
    EXPECT_EQ(kept_totals(conn), counted_totals(conn)) << step.what;
  }
}

// An index made before the totals were kept gets them, counted once from its files.
TEST_F(DbRows, DriveTotalsAreCountedForAnIndexWithoutThem) {
  // The triggers must be dropped by name, as they outlive the table they write to. Left in place,
  // they would make the inserts that follow fail.
  ASSERT_TRUE(conn.exec("DROP TABLE drive_totals; DROP TRIGGER drive_totals_drive; DROP TRIGGER drive_totals_added;"
                        "DROP TRIGGER drive_totals_removed; DROP TRIGGER drive_totals_changed;"
                        "INSERT INTO drives (key, name, first_seen, last_seen) VALUES ('k2', 'E', 1, 1);"
                        "INSERT INTO drives (key, name, first_seen, last_seen) VALUES ('k3', 'Empty', 1, 1);"
                        "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, probe_state, "
                        "preview_state, embed_state) VALUES (2, '', 'a', '', 'other', 100, 1, 1, 0, 1, 0),"
                        "(2, '', 'b', '', 'other', 5, 1, 1, 0, 2, 0)")
                  .ok());
  // Makes sure that nothing of the totals is left, so what is found later was made by `migrate`.
  ASSERT_EQ(count(conn, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'drive_totals%'"), 0);
  ASSERT_TRUE(db::migrate(conn).ok());
  // Drive 2 has 100 + 5 bytes, and one finished preview because state 2 doesn't count. The empty
  // drive gets a row of zeros, which later changes can add to.
  EXPECT_EQ(kept_totals(conn), "1:1/1/0 2:2/105/1 3:0/0/0");
  // The triggers have to be back as well as the table: without them the totals would be right once
  // and then stand still. Taking away 100 bytes and the finished preview leaves 5 and 0.
  ASSERT_TRUE(conn.exec("DELETE FROM files WHERE name = 'a'").ok());
  EXPECT_EQ(kept_totals(conn), "1:1/1/0 2:1/5/0 3:0/0/0");
}

TEST_F(DbRows, MetaValuesAndLikeEscape) {
  auto none = db::get_meta(conn, "absent");
  // A missing key is a successful answer without a value; an error is kept for a failing database.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db::set_meta(conn, "embed_model", "a").ok());
  // Setting a key again replaces its value instead of failing on the existing row.
  ASSERT_TRUE(db::set_meta(conn, "embed_model", "b").ok());
  EXPECT_EQ(db::get_meta(conn, "embed_model")->value(), "b");

  // Percent and underscore are wildcards in LIKE, and the backslash has to be escaped too because
  // it is the escape character itself. Everything else passes unchanged.
  EXPECT_EQ(db::like_escape("50%_off\\x"), "50\\%\\_off\\\\x");
  EXPECT_EQ(db::like_escape("Crème brûlée 日本"), "Crème brûlée 日本");
  EXPECT_EQ(db::like_escape(""), "");
}

// The index's tokenizers against a current SQLite's own (better-sqlite3, installed by
// scripts/npm-deps): the trigram gives SQLite's trigram tokens for names in many scripts
// and for every character of the Basic Multilingual Plane, and both tokenizers take
// names in NFC, so decomposed accents give the tokens of the composed name.
TEST(Tokenizers, GiveTheTokensOfSqlitesOwnOnNamesInNfc) {
  const std::string node_dir = (std::filesystem::path(KV_TEST_DATA).parent_path() / "node").string();
  // On a build server a missing module is a failure, so the comparison can't quietly stop running
  // there. Elsewhere the test is skipped.
  if (!std::filesystem::exists(node_dir + "/node_modules/better-sqlite3/build/Release/better_sqlite3.node")) {
    if (std::getenv("CI")) FAIL() << "better-sqlite3 is missing: scripts/npm-deps installs it";
    GTEST_SKIP() << "better-sqlite3 is not installed: run scripts/npm-deps";
  }
  // Some literals are split after a byte because a hex escape swallows every hex digit that
  // follows: \x81 and a directly joined e would be read as a single value too large for a char.
  const std::vector<std::string> names = {
      "IMG_0001.JPG", "Day 3 / Folder 12", "~!@#$%^&*()[]{}|\\ 'quoted' \"x\"", std::string(600, 'A') + "b.JPG",
      "Crème Brûlée.JPG", "Cre\xCC\x80me Bru\xCC\x82le\xCC\x81" "e.jpg",  // decomposed, as some systems write names
      "ÉTÉ été Ångström Øre Łódź Dvořák", "Straße STRASSE ẞ", "İstanbul ıi", "ǅemal ǄǆǇ",
      "Tiê\xCC\x81ng Việt Nguyễn phở", "ǖ ǘ ṏ ṍ ḉ", "Ελλάδα ΑΘΗΝΑ αθήνα ΐΰ ς", "Москва ЁЛКА Йогурт й",
      "ᏣᎳᎩ ꮳꮃꭹ Ꮿ", "Հայաստան ԱԲԳ", "ᲡᲐᲥᲐᲠᲗᲕᲔᲚᲝ საქართველო", "שָׁלוֹם עולם", "مَرْحَبًا بالعالم",
      "नमस्ते दुनिया", "สวัสดีครับ", "한국어 사진", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xAE\xE1\x86\xAF",
      "東京タワー.jpg", "ｶﾞｷﾞ ＡＢＣ ａｂｃ", "ガ\xE3\x82\x99", "𐐀𐐨 Deseret 𐐜", "𝐀𝐁𝐂 𝒜", "Ⅻ ⅻ Ⓐⓑ", "ﬁle ﬂow",
      "photo 📷 👩🏽‍💻 🇫🇷", "\xCC\x81\xCC\x81" "abc", "e\xCC\x81", "Å Ω K", "a\xE2\x80\x8B" "b\xC2\xA0" "c",
  };
  TempDir dir;
  auto list = dir.path() / "names.json";
  // The unnamed stream is destroyed at the end of the statement, which writes the file out before
  // node opens it.
  std::ofstream(list) << json::Json(names).dump();
  auto ran = process::run({.program = "/usr/bin/env",
                           .args = {"node", node_dir + "/tokens.js", list.string()},
                           .time_limit = std::chrono::seconds(120)});
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
  auto sqlite = json::Json::parse(ran->out);

  // Ours, through the tokenizers as the index's connections register them.
  auto conn = db::open(dir.path() / "t.sqlite");
  ASSERT_TRUE(conn.ok()) << conn.error().to_string();
  // Builds a full-text table with the given tokenizer and reads its tokens back per name. The
  // `instance` form of fts5vocab has one row for each occurrence, so sorting by document and
  // offset restores the order in the text, repeats included.
  auto ours = [&](const std::string& table, const std::string& tokenize) {
    EXPECT_TRUE(conn->exec("CREATE VIRTUAL TABLE " + table + " USING fts5(x, tokenize = '" + tokenize + "');" +
                           "CREATE VIRTUAL TABLE " + table + "_v USING fts5vocab(" + table + ", 'instance')")
                    .ok());
    auto insert = *db::Stmt::prepare(*conn, "INSERT INTO " + table + " (rowid, x) VALUES (?, ?)");
    for (size_t i = 0; i < names.size(); ++i) {
      // Row ids start at 1, so they are one above the position in `names`, and reading back
      // subtracts it again.
      insert.bind(1, static_cast<int64_t>(i + 1)).bind(2, names[i]);
      EXPECT_TRUE(insert.run().ok());
      insert.reset();
    }
    // Sized up front so that a name without tokens keeps an empty list. A single composed é, for
    // instance, is too short for a trigram.
    std::vector<std::vector<std::string>> per(names.size());
    auto terms = *db::Stmt::prepare(*conn, "SELECT doc, term FROM " + table + "_v ORDER BY doc, \"offset\"");
    while (*terms.step()) per[static_cast<size_t>(terms.i64(0) - 1)].push_back(terms.text(1));
    return per;
  };
  auto trigram = ours("tri", "trigram remove_diacritics 1");
  auto unicode61 = ours("uni", "unicode61 remove_diacritics 2");
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(trigram[i], sqlite["trigram"][i].get<std::vector<std::string>>()) << names[i];
    EXPECT_EQ(unicode61[i], sqlite["unicode61"][i].get<std::vector<std::string>>()) << names[i];
  }
  // Every character of the plane, three times over.
  size_t k = 0;
  int differ = 0;
  for (char32_t c = 0x80; c <= 0xFFFF; ++c) {
    // Surrogates are no characters of their own and have no valid UTF-8 form. `k` moves on only
    // for the characters tested, so the script's list must leave out the same ones.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string three;
    // Three copies are the least that can make a trigram, so the first window shows how this
    // character is folded.
    for (int n = 0; n < 3; ++n) unicode::append_utf8(three, c);
    auto w = db::trigram_windows(three, false, true);
    const auto& want = sqlite["chars"][k++];
    // A character that yields no window is compared as nothing against null in the script's list,
    // so being dropped must agree as well.
    std::optional<std::string> got = w.empty() ? std::nullopt : std::optional<std::string>(w[0].text);
    std::optional<std::string> expected = want.is_null() ? std::nullopt : std::optional<std::string>(want.get<std::string>());
    // Every difference is counted, but only the first ten are printed, since a wrong folding table
    // could otherwise report thousands.
    if (got != expected && ++differ <= 10) ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(differ, 0);
  // And the byte ranges of a decomposed name's windows are those of its own bytes.
  using W = db::TrigramWindow;
  // The accents take two bytes each, so the name is 8 bytes long: E at 0, its accent at 1, t at 3,
  // e at 4, its accent at 5 and the mark at 7. The first window therefore ends at 7, after the
  // second accent, and the next runs from 3 to 8.
  EXPECT_EQ(db::trigram_windows("E\xCC\x81te\xCC\x81!", false, true),
            (std::vector<W>{{"ete", 0, 7}, {"te!", 3, 8}}));
  // With the flags the other way round case is kept, and four letters give two overlapping
  // windows.
  EXPECT_EQ(db::trigram_windows("AbCd", true, false), (std::vector<W>{{"AbC", 0, 3}, {"bCd", 1, 4}}));
}

TEST(Db, OpenFailsClearlyWhereNoDatabaseCanLive) {
  TempDir dir;
  // Opening creates the database file but not the folder it is to go in.
  auto r = db::open(dir.path() / "missing" / "catalog.sqlite");
  EXPECT_FALSE(r.ok());
  // The length is given so that the zero byte stays in the name. Passed on as a C string the path
  // would end there, and a file called "a" would be opened instead.
  auto nul = db::open(std::string("a\0b", 3));
  EXPECT_FALSE(nul.ok());
}

}  // namespace
}  // namespace kv::index
