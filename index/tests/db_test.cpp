#include <gtest/gtest.h>

#include "index/src/db.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace {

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
  EXPECT_EQ(count(*conn, "PRAGMA foreign_keys"), 1);
  for (const char* name : {"meta", "drives", "dirs", "files", "embeddings", "tags", "fts", "fts_name", "frames",
                           "frame_embeddings", "texts", "fts_text", "dirs_parent", "files_kind", "files_taken",
                           "files_ext", "embeddings_model", "tags_tag", "frame_embeddings_model", "texts_file",
                           "files_added", "files_removed", "files_words", "texts_added", "texts_removed",
                           "texts_changed"}) {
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
  auto conn = db::open(path);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(db::migrate(*conn).ok());
  EXPECT_EQ(count(*conn, "PRAGMA user_version"), 2);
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
    EXPECT_EQ(count(*conn, "PRAGMA user_version"), c.version);
    EXPECT_EQ(count(*conn, "SELECT count(*) FROM sqlite_schema"), 0);
  }
}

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
  TempDir dir;
  db::Connection conn;
};

TEST_F(DbRows, FullTextFollowsTheRowsAndFoldsCaseAndDiacritics) {
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'ete'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"creme bru\"'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"ÈME\"'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"lee.jpg\"'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"xyz\"'"), 0);

  // Updating the words re-indexes fts only.
  ASSERT_TRUE(conn.exec("UPDATE files SET meta_words = 'sunset' WHERE id = 1").ok());
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'sunset'"), 1);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'picture'"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"brû\"'"), 1);
  EXPECT_TRUE(conn.exec("INSERT INTO fts_name(fts_name) VALUES ('integrity-check')").ok());
}

TEST_F(DbRows, DeletingAFileRemovesEverythingHangingOffIt) {
  ASSERT_TRUE(conn.exec("INSERT INTO embeddings VALUES (1, 'm', x'0000');"
                        "INSERT INTO tags VALUES (1, 'cat', 0.5, 'clip');"
                        "INSERT INTO frames (file_id, t_ms, width, height) VALUES (1, 0, 1, 1);"
                        "INSERT INTO frame_embeddings VALUES (1, 'm', x'0000');"
                        "INSERT INTO texts (file_id, source, text) VALUES (1, 'ocr', 'hello world');")
                  .ok());
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_text WHERE fts_text MATCH 'hello'"), 1);
  ASSERT_TRUE(conn.exec("DELETE FROM files WHERE id = 1").ok());
  for (const char* t : {"embeddings", "tags", "frames", "frame_embeddings", "texts"})
    EXPECT_EQ(count(conn, std::string("SELECT count(*) FROM ") + t), 0) << t;
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts WHERE fts MATCH 'ete'"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"creme\"'"), 0);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM fts_text WHERE fts_text MATCH 'hello'"), 0);
  EXPECT_TRUE(conn.exec("INSERT INTO fts(fts) VALUES ('integrity-check');"
                        "INSERT INTO fts_name(fts_name) VALUES ('integrity-check')")
                  .ok());
}

TEST_F(DbRows, MetaValuesAndLikeEscape) {
  auto none = db::get_meta(conn, "absent");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(db::set_meta(conn, "embed_model", "a").ok());
  ASSERT_TRUE(db::set_meta(conn, "embed_model", "b").ok());
  EXPECT_EQ(db::get_meta(conn, "embed_model")->value(), "b");

  EXPECT_EQ(db::like_escape("50%_off\\x"), "50\\%\\_off\\\\x");
  EXPECT_EQ(db::like_escape("Crème brûlée 日本"), "Crème brûlée 日本");
  EXPECT_EQ(db::like_escape(""), "");
}

// The tokenizer folds ASCII without ICU; every input must give the windows ICU gives.
TEST(Trigram, AsciiFastPathMatchesIcuFolding) {
  const std::string long_ascii = std::string(600, 'A') + "b.JPG";  // past the on-stack buffer
  const std::string inputs[] = {
      "", "a", "ab", "abc", "IMG_0001.JPG", "Day 3/Folder 12", "MiXeD cAsE.Mp4", "~!@#$%^&*()[]{}|\\",
      std::string("a\0bC", 4), "\x7f\x01ZZ", long_ascii,
      "Crème Brûlée.JPG", "ÉTÉ été", "Ångström Øre", "Straße", "e\xCC\x81le",  // decomposed é
      "ΑΘΗΝΑ αθήνα", "Москва ЁЛКА", "東京タワー.jpg", "İstanbul", "ǅemal", "photo 📷 ÀB",
      "ab\xFF\xFE" "cd", "\xC3", "x\xE2\x82",  // broken UTF-8
  };
  struct Mode {
    bool case_sensitive;
    bool remove_diacritics;
  };
  for (Mode m : {Mode{false, true}, Mode{false, false}, Mode{true, false}}) {
    for (const auto& in : inputs) {
      auto fast = db::trigram_windows(in, m.case_sensitive, m.remove_diacritics);
      auto icu = db::trigram_windows(in, m.case_sensitive, m.remove_diacritics, true);
      EXPECT_EQ(fast, icu) << "input \"" << in << "\" case_sensitive " << m.case_sensitive << " remove_diacritics "
                           << m.remove_diacritics;
    }
  }
  // And what the windows are, so the two paths can't agree on a wrong answer.
  using W = db::TrigramWindow;
  EXPECT_EQ(db::trigram_windows("AbCd", false, true), (std::vector<W>{{"abc", 0, 3}, {"bcd", 1, 4}}));
  EXPECT_EQ(db::trigram_windows("AbCd", true, false), (std::vector<W>{{"AbC", 0, 3}, {"bCd", 1, 4}}));
  EXPECT_EQ(db::trigram_windows("ÉtÉ!", false, true), (std::vector<W>{{"ete", 0, 5}, {"te!", 2, 6}}));
  EXPECT_EQ(db::trigram_windows("ÉtÉ", false, false), (std::vector<W>{{"été", 0, 5}}));
  EXPECT_TRUE(db::trigram_windows("ab", false, true).empty());
}

TEST(Db, OpenFailsClearlyWhereNoDatabaseCanLive) {
  TempDir dir;
  auto r = db::open(dir.path() / "missing" / "catalog.sqlite");
  EXPECT_FALSE(r.ok());
  auto nul = db::open(std::string("a\0b", 3));
  EXPECT_FALSE(nul.ok());
}

}  // namespace
}  // namespace kv::index
