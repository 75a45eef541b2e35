#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/src/fs.h"

#include "core/src/process.h"
#include "index/src/index.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace KV_UNITY_ID {

using testing::count;
using testing::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(IndexObject, OpenMakesPrivateFoldersAndDatabase) {
  TempDir dir;
  auto root = dir.path() / "config" / "index";
  auto idx = Index::open(root, {});
  ASSERT_TRUE(idx.ok()) << idx.error().to_string();
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "thumbs"), 0700u);
  EXPECT_EQ(mode_of(root / "catalog.sqlite"), 0600u);
  ASSERT_TRUE((*idx)->write([](db::Connection& c) { return c.exec("INSERT INTO meta VALUES ('a', 'b')"); }).ok());
  EXPECT_EQ(mode_of(root / "catalog.sqlite-wal"), 0600u);
  EXPECT_EQ((*idx)->read([](db::Connection& c) { return count(c, "PRAGMA user_version"); }), 2);
}

TEST(IndexObject, OpenOfAFolderThatCannotBeMadeSaysWhich) {
  TempDir dir;
  testing::write_file(dir.path() / "file", "x");
  auto idx = Index::open(dir.path() / "file" / "index", {});
  ASSERT_FALSE(idx.ok());
  EXPECT_EQ(idx.error().message(), "creating " + (dir.path() / "file" / "index").string());
}

TEST(IndexObject, OnlyOneHolderGetsTheIndexingLock) {
  TempDir dir;
  auto a = Index::open(dir.path(), {});
  auto b = Index::open(dir.path(), {});
  ASSERT_TRUE(a.ok() && b.ok());
  auto first = (*a)->lock_for_indexing();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  auto second = (*b)->lock_for_indexing();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = (*b)->lock_for_indexing();
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->has_value());
  EXPECT_EQ(mode_of(dir.path() / "indexing.lock"), 0600u);
}

TEST(IndexObject, ReadsSeeTheLastCommitWhileAWriteBatchIsOpen) {
  TempDir dir;
  auto idx = *Index::open(dir.path(), {});
  std::atomic<bool> in_batch{false}, read_done{false};
  int64_t seen_during = -1;
  std::thread writer([&] {
    (void)idx->write([&](db::Connection& c) {
      (void)c.exec("BEGIN; INSERT INTO meta VALUES ('x', 'y')");
      in_batch = true;
      while (!read_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return c.exec("COMMIT");
    });
  });
  while (!in_batch) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  seen_during = idx->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM meta WHERE key = 'x'"); });
  read_done = true;
  writer.join();
  EXPECT_EQ(seen_during, 0);
  EXPECT_EQ(idx->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM meta WHERE key = 'x'"); }), 1);
  // A failed function leaves the writer free.
  auto failed = idx->write([](db::Connection& c) { return c.exec("NOT SQL"); });
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(idx->write([](db::Connection& c) { return c.exec("DELETE FROM meta"); }).ok());
}

// `kvtool index scan` writes the catalogue only while it holds the indexing lock.
TEST(IndexObject, KvtoolScanWaitsForTheIndexingLock) {
  const std::string kvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!std::filesystem::exists(kvtool)) GTEST_SKIP() << "kvtool is not built";
  TempDir dir;
  testing::write_file(dir.path() / "Card" / "a.jpg", "a");
  auto scan = [&] {
    return process::run({.program = kvtool,
                         .args = {"index", "scan", "--root", (dir.path() / "Card").string()},
                         .time_limit = std::chrono::seconds(60),
                         .extra_env = {"TARVOLK_CONFIG_DIR=" + (dir.path() / "config").string()}});
  };
  auto idx = *Index::open(dir.path() / "config" / "index", {});
  auto held = idx->lock_for_indexing();
  ASSERT_TRUE(held.ok() && held->has_value());
  auto refused = scan();
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_EQ(refused->err, "kvtool: another Kelvarun process is indexing these drives; try again when it stops\n");
  EXPECT_EQ(idx->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM drives"); }), 0);
  held->reset();
  auto done = scan();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->exit_code, 0) << done->err;
  EXPECT_EQ(idx->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM files"); }), 1);
}

// `kvtool search` searches by meaning with the installed model, as the program does; a
// model that is installed but doesn't load is said to be so, never taken for none.
TEST(IndexObject, KvtoolSearchSaysAnInstalledModelDidntLoad) {
  const std::string kvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!std::filesystem::exists(kvtool)) GTEST_SKIP() << "kvtool is not built";
  TempDir dir;
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    testing::write_file(dir.path() / "config" / "models" / "siglip-b16-224" / name, "{");
  ASSERT_TRUE(Index::open(dir.path() / "config" / "index", {}).ok());
  struct Case {
    const char* mode;
    int exit_code;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{
           {"semantic", 1, "kvtool: semantic search needs the on-device model, which couldn't be loaded: "},
           {"auto", 0, "kvtool: search by meaning is off: "},
       }) {
    SCOPED_TRACE(c.mode);
    auto out = process::run({.program = kvtool,
                             .args = {"search", "red car", "--mode", c.mode},
                             .time_limit = std::chrono::seconds(60),
                             .extra_env = {"TARVOLK_CONFIG_DIR=" + (dir.path() / "config").string()}});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->exit_code, c.exit_code) << out->err;
    EXPECT_TRUE(out->err.starts_with(c.said)) << out->err;
    EXPECT_EQ(out->err.find("isn't installed"), std::string::npos) << out->err;
  }
}

// A catalogue whose full-text tables another tokenizer made (an older version's, or
// SQLite's after an upgrade) has them rebuilt once when opened, and is whole again; its
// word index, made without the prefixes kept now, is made with them.
TEST(IndexObject, FullTextMadeByAnotherTokenizerIsRebuiltOnOpen) {
  TempDir dir;
  {
    auto idx = *Index::open(dir.path(), {});
    ASSERT_TRUE(idx->write([](db::Connection& c) {
                     return c.exec(
                         "INSERT INTO drives (key, name, first_seen, last_seen) VALUES ('uuid:A', 'A', 1, 1);"
                         "INSERT INTO files (drive_id, parent, name, ext, kind, size, mtime, first_seen, probe_state,"
                         " preview_state, embed_state) VALUES (1, '', 'Cre\xCC\x80me.jpg', 'jpg', 'image', 1, 1, 1, 0, 0, 0);"
                         // Tokens another tokenizer would have stored for the row.
                         "INSERT INTO fts_name (fts_name, rowid, name) VALUES ('delete', 1, 'Cre\xCC\x80me.jpg');"
                         "INSERT INTO fts_name (rowid, name) VALUES (1, 'something else');"
                         // The word index as older versions made it.
                         "DROP TABLE fts;"
                         "CREATE VIRTUAL TABLE fts USING fts5(name, parent, meta_words, tag_words,"
                         " content = 'files', content_rowid = 'id', tokenize = 'unicode61 remove_diacritics 2');"
                         "INSERT INTO fts (fts) VALUES ('rebuild');"
                         "DELETE FROM meta WHERE key = 'name_tokenizer'");
                   }).ok());
    EXPECT_EQ(idx->read([](db::Connection& c) {
                return count(c, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"creme\"'");
              }),
              0);
  }
  auto idx = *Index::open(dir.path(), {});
  idx->read([](db::Connection& c) {
    EXPECT_TRUE(c.exec("INSERT INTO fts_name (fts_name) VALUES ('integrity-check');"
                       "INSERT INTO fts (fts) VALUES ('integrity-check')")
                    .ok());
    // Found by its plain letters and by its composed form.
    EXPECT_EQ(count(c, "SELECT count(*) FROM fts_name WHERE fts_name MATCH '\"creme\"'"), 1);
    EXPECT_EQ(count(c, "SELECT count(*) FROM fts WHERE fts MATCH 'name:cr\xC3\xA8me'"), 1);
    // Prefixes of three and four letters read the word index's own lists of them.
    EXPECT_EQ(count(c, "SELECT count(*) FROM sqlite_schema WHERE name = 'fts' AND sql LIKE '%prefix = ''3 4''%'"), 1);
    for (const char* prefix : {"\"cre\"*", "\"crem\"*", "\"cr\"*", "\"creme\"*"}) {
      EXPECT_EQ(count(c, std::string("SELECT count(*) FROM fts WHERE fts MATCH '") + prefix + "'"), 1) << prefix;
    }
    EXPECT_EQ(testing::text(c, "SELECT value FROM meta WHERE key = 'name_tokenizer'"), std::string(db::kTokenizerMark));
    return 0;
  });
}

Drive card(std::string name, uint64_t bytes, std::optional<std::string> uuid = {}) {
  return testing::make_drive(name, "/media/u/" + name, "vfat", std::move(uuid), bytes);
}

// A damaged database never stops the index: it is kept aside (never deleted) and a new
// one is made, whether the damage shows when the file is opened or only while in use.
TEST(IndexObject, ADamagedDatabaseIsKeptAsideAndANewOneMade) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      {"an overwritten header",
       [](const auto& db) {
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.write(std::string(100, 'x').data(), 100);
       }},
      {"a cut file", [](const auto& db) { std::filesystem::resize_file(db, std::filesystem::file_size(db) / 3); }},
      {"a garbage page in the middle",
       [](const auto& db) {
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(std::filesystem::file_size(db) / 2 / 4096 * 4096));
         f.write(std::string(4096, '\x5a').data(), 4096);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto db = dir.path() / "catalog.sqlite";
    {
      auto idx = *Index::open(dir.path(), {});
      ASSERT_TRUE(idx->write([](db::Connection& conn) {
                       return conn.exec(
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                           "INSERT INTO meta SELECT 'k' || i, printf('%.200c', 'v') FROM n");
                     }).ok());
      EXPECT_FALSE(idx->set_aside());
    }
    testing::write_file(dir.path() / "thumbs" / "7.jpg", "an old file's thumbnail");
    c.damage(db);
    const std::string damaged = *kv::fs::read_file(db);
    auto idx = Index::open(dir.path(), {});
    ASSERT_TRUE(idx.ok()) << idx.error().to_string();
    if (!(*idx)->set_aside()) {
      // Found only when the damaged pages are read: said as such, and kept aside at the
      // next open.
      auto counted = (*idx)->read([](db::Connection& conn) -> Result<int64_t> {
        KV_TRY(auto st, db::Stmt::prepare(conn, "SELECT (SELECT sum(length(value)) FROM meta) + "
                                                "(SELECT count(*) FROM meta WHERE key >= '')"));
        KV_TRY(bool row, st.step());
        return row ? st.i64(0) : -1;
      });
      ASSERT_FALSE(counted.ok());
      EXPECT_EQ(counted.error().message(), db::kDamagedText);
      EXPECT_TRUE((*idx)->damage_found());
      idx->reset();
      idx = Index::open(dir.path(), {});
      ASSERT_TRUE(idx.ok()) << idx.error().to_string();
    }
    EXPECT_EQ((*idx)->set_aside(), (kv::fs::SetAside{kIndexLostText, dir.path() / "catalog.sqlite.damaged"}));
    EXPECT_FALSE((*idx)->damage_found());
    EXPECT_EQ(*kv::fs::read_file(dir.path() / "catalog.sqlite.damaged"), damaged);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "thumbs" / "7.jpg"));
    auto left = [](db::Connection& conn) { return count(conn, "SELECT count(*) FROM meta WHERE key GLOB 'k*'"); };
    EXPECT_EQ((*idx)->read(left), 0);
    EXPECT_TRUE((*idx)->stats().ok());
    // The new database is sound: the next open keeps it.
    idx->reset();
    EXPECT_FALSE((*Index::open(dir.path(), {}))->set_aside());
  }
}

// A search by meaning's read of every stored vector; it fails on damage in their pages.
Result<int64_t> read_vectors(Index& idx) {
  return idx.read([](db::Connection& conn) -> Result<int64_t> {
    KV_TRY(auto st, db::Stmt::prepare(conn, "SELECT sum(length(vector)) FROM embeddings"));
    KV_TRY(bool row, st.step());
    return row ? st.i64(0) : -1;
  });
}

// Damage in pages nothing has read yet is found by a check of every page, and counts as
// damage found in use: the marker names the file, and the next open sets it aside.
TEST(IndexObject, ACheckOfEveryPageFindsGarbageInTheVectors) {
  TempDir dir;
  ASSERT_TRUE(testing::catalogue_with_garbage_in_vectors(dir.path() / kDatabaseFile));
  auto idx = *Index::open(dir.path(), {});
  EXPECT_FALSE(idx->set_aside());
  EXPECT_TRUE(idx->stats().ok());
  EXPECT_FALSE(idx->damage_found());
  auto checked = idx->check_pages();
  ASSERT_TRUE(checked.ok()) << checked.error().to_string();
  EXPECT_FALSE(*checked);
  EXPECT_TRUE(idx->damage_found());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kDatabaseFile).c_str(), &st), 0);
  EXPECT_EQ(*kv::fs::read_file(dir.path() / kDamageMarker), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  idx.reset();
  idx = *Index::open(dir.path(), {});
  EXPECT_TRUE(idx->set_aside());
  EXPECT_TRUE(*idx->check_pages());
  EXPECT_FALSE(idx->damage_found());
}

// The database belongs to the holder of the indexing lock (the running program): another
// process that finds it damaged reports it and moves nothing, since the owner's open
// connections would follow the moved file. Once the lock is free, the next open sets it
// aside.
TEST(IndexObject, OnlyTheHolderOfTheIndexingLockSetsADamagedDatabaseAside) {
  const std::string kvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!std::filesystem::exists(kvtool)) GTEST_SKIP() << "kvtool is not built";
  TempDir dir;
  const auto root = dir.path() / "config" / "index";
  std::filesystem::create_directories(root);
  ASSERT_TRUE(testing::catalogue_with_garbage_in_vectors(root / kDatabaseFile));
  auto status = [&] {
    return process::run({.program = kvtool,
                         .args = {"index", "status"},
                         .time_limit = std::chrono::seconds(60),
                         .extra_env = {"TARVOLK_CONFIG_DIR=" + (dir.path() / "config").string()}});
  };
  auto owner = *Index::open(root, {});
  auto held = owner->lock_for_indexing();
  ASSERT_TRUE(held.ok() && held->has_value());
  ASSERT_FALSE(read_vectors(*owner).ok());
  ASSERT_TRUE(owner->damage_found());
  struct stat before {};
  ASSERT_EQ(::stat((root / kDatabaseFile).c_str(), &before), 0);
  for (int i = 0; i < 2; ++i) {
    auto refused = status();
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->exit_code, 1);
    EXPECT_EQ(refused->err, std::string("kvtool: couldn't open the media index: ") + kDamagedInUseText + "\n");
  }
  struct stat after {};
  ASSERT_EQ(::stat((root / kDatabaseFile).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(std::filesystem::exists(root / "catalog.sqlite.damaged"));
  EXPECT_EQ(owner->stats()->files, 400u);
  held->reset();
  owner.reset();
  auto done = status();
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->exit_code, 0) << done->err;
  EXPECT_TRUE(std::filesystem::exists(root / "catalog.sqlite.damaged"));
  // Its counts are the new index's: that is said, not left to look like an empty catalogue.
  EXPECT_EQ(done->err, "kvtool: the search index was damaged; kept it as " +
                           (root / "catalog.sqlite.damaged").string() + " and started a new one\n");
  EXPECT_FALSE(std::filesystem::exists(root / kDamageMarker));
}

// A search from outside the program only reads: on a damaged catalogue it fails with the
// damage (where it answered from an empty index it had put in the catalogue's place), and
// leaves the catalogue where it is for the program to set aside.
TEST(IndexObject, ASearchOfADamagedCatalogueFailsAndMovesNothing) {
  const std::string kvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!std::filesystem::exists(kvtool)) GTEST_SKIP() << "kvtool is not built";
  struct Case {
    const char* what;
    const char* table;  // whose top page is garbage
    bool found_in_use;  // read before, so the damage is known when the search opens
    std::string said;
  };
  const Case cases[] = {
      {"damage found in use", "embeddings", true, kDamagedFoundText},
      {"damage that opening finds", "files", false,
       std::string(db::kDamagedText) + ": database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto config = dir.path() / "config";
    const auto root = config / "index";
    std::filesystem::create_directories(root);
    ASSERT_TRUE(testing::catalogue_with_garbage_in(root / kDatabaseFile, c.table));
    if (c.found_in_use) {
      auto idx = *Index::open(root, {});
      ASSERT_FALSE(read_vectors(*idx).ok());
    }
    // By the search command and by the Library's.
    const std::vector<std::string> searches[] = {
        {"search", "p1"}, {"library", "api", "/api/search?q=p1", "--config", config.string()}};
    for (const auto& args : searches) {
      SCOPED_TRACE(args[1]);
      auto searched = process::run({.program = kvtool, .args = args, .time_limit = std::chrono::seconds(60),
                                    .extra_env = {"TARVOLK_CONFIG_DIR=" + config.string()}});
      ASSERT_TRUE(searched.ok());
      EXPECT_EQ(searched->exit_code, 1) << searched->out;
      EXPECT_EQ(searched->err, "kvtool: couldn't open the media index: " + c.said + "\n");
      EXPECT_EQ(searched->out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(root / "catalog.sqlite.damaged"));
    // The owner sets it aside when it opens it.
    auto owner = Index::open(root, {});
    ASSERT_TRUE(owner.ok()) << owner.error().to_string();
    EXPECT_TRUE((*owner)->set_aside());
  }
}

// A marker names the database it was written for: after that one has gone (moved away by
// hand, or by an older version), a newer database is kept, and the stale marker goes.
TEST(IndexObject, AMarkerNeverCondemnsANewerDatabase) {
  TempDir dir;
  ASSERT_TRUE(testing::catalogue_with_garbage_in_vectors(dir.path() / kDatabaseFile));
  {
    auto idx = *Index::open(dir.path(), {});
    ASSERT_FALSE(read_vectors(*idx).ok());
    ASSERT_TRUE(std::filesystem::exists(dir.path() / kDamageMarker));
  }
  std::filesystem::create_directories(dir.path() / "away");
  std::filesystem::rename(dir.path() / kDatabaseFile, dir.path() / "away" / kDatabaseFile);
  auto idx = *Index::open(dir.path(), {});
  EXPECT_FALSE(idx->set_aside());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kDamageMarker));
  idx.reset();
  EXPECT_FALSE((*Index::open(dir.path(), {}))->set_aside());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "catalog.sqlite.damaged"));
}

TEST(Drives, KeysAndRegistration) {
  EXPECT_EQ(drives::drive_key(card("Card", 64'000'000'000)), "name:Card:64000000000");
  EXPECT_EQ(drives::drive_key(card("Card", 1, "AB-CD")), "uuid:AB-CD");

  TempDir dir;
  auto idx = *Index::open(dir.path(), {});
  auto first = idx->write([&](db::Connection& c) { return drives::register_drive(c, card("Card", 5, "U1"), 100); });
  auto again = idx->write([&](db::Connection& c) {
    return drives::register_drive(c, testing::make_drive("Renamed", "/mnt/x", "exfat", std::string("U1"), 5, true), 200);
  });
  auto other = idx->write([&](db::Connection& c) { return drives::register_drive(c, card("Card", 6), 300); });
  ASSERT_TRUE(first.ok() && again.ok() && other.ok());
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other);
  idx->read([&](db::Connection& c) {
    EXPECT_EQ(testing::text(c, "SELECT name || ' ' || first_seen || ' ' || last_seen || ' ' || mount_point "
                               "FROM drives WHERE key = 'uuid:U1'"),
              "Renamed 100 200 /mnt/x");
    return 0;
  });
}

// A card catalogued under its name and size before it had a volume id keeps that
// catalogue: the first card seen with an id takes the row over; a second card of the
// same name and size (another id) gets a row of its own.
TEST(Drives, FirstCardWithAnIdTakesOverItsNameKeyedRow) {
  TempDir dir;
  auto idx = *Index::open(dir.path(), {});
  auto reg = [&](const Drive& d) { return *idx->write([&](db::Connection& c) { return drives::register_drive(c, d, 100); }); };
  int64_t old_row = reg(card("CARD", 64));
  int64_t unrelated = reg(testing::make_drive("CARD", "/media/u/CARD", "ext4", std::nullopt, 32));
  EXPECT_EQ(reg(card("CARD", 64, "ID-A")), old_row);
  EXPECT_EQ(reg(card("CARD", 64, "ID-A")), old_row);
  int64_t second = reg(card("CARD", 64, "ID-B"));
  EXPECT_NE(second, old_row);
  // Another file system's row of that name is never taken over.
  EXPECT_NE(reg(testing::make_drive("CARD", "/media/u/CARD", "exfat", std::string("ID-C"), 32)), unrelated);
  idx->read([&](db::Connection& c) {
    EXPECT_EQ(testing::text(c, "SELECT group_concat(key, ' ') FROM (SELECT key FROM drives ORDER BY id)"),
              "uuid:ID-A name:CARD:32 uuid:ID-B uuid:ID-C");
    return 0;
  });
}

TEST(Drives, MountedListIsCachedForThreeSeconds) {
  TempDir dir;
  FakeClock clock;
  int listings = 0;
  auto idx = *Index::open(
      dir.path(),
      [&] {
        ++listings;
        return std::vector<Drive>{card("A", 1)};
      },
      clock);
  idx->mounted_drives();
  clock.advance(std::chrono::seconds(1));
  idx->mounted_drives();
  EXPECT_EQ(listings, 1);
  clock.advance(std::chrono::milliseconds(2500));
  idx->mounted_drives();
  EXPECT_EQ(listings, 2);
  idx->refresh_drives();
  idx->mounted_drives();
  EXPECT_EQ(listings, 3);
}

TEST(Drives, ResolvePrefersTheMountedDriveThenTheNewest) {
  TempDir dir;
  Drive older = card("Untitled", 1), newer = card("Untitled", 2);
  bool older_mounted = true;
  auto idx = *Index::open(dir.path(), [&] {
    return older_mounted ? std::vector<Drive>{older} : std::vector<Drive>{};
  });
  (void)idx->write([&](db::Connection& c) {
    (void)drives::register_drive(c, older, 100);
    return drives::register_drive(c, newer, 200);
  });
  auto r = idx->read([&](db::Connection& c) { return idx->resolve_drive(c, "untitled"); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->key, "name:Untitled:1");
  older_mounted = false;
  idx->refresh_drives();
  r = idx->read([&](db::Connection& c) { return idx->resolve_drive(c, "untitled"); });
  EXPECT_EQ(r->key, "name:Untitled:2");
  auto online = idx->read([&](db::Connection& c) { return idx->online_ids(c); });
  EXPECT_TRUE(online->empty());
  auto missing = idx->read([&](db::Connection& c) { return idx->resolve_drive(c, "Nope"); });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "no indexed drive called Nope");
}

TEST(Drives, ExternalOnlyKeepsExternalDrivesInOrder) {
  Drive boot = testing::make_drive("System", "/", "ext4", std::nullopt, 1, false);
  auto lister = drives::external_only([&] { return std::vector<Drive>{card("B", 1), boot, card("A", 1)}; });
  auto list = lister();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "B");
  EXPECT_EQ(list[1].name, "A");
}

}  // namespace
}  // namespace kv::index
