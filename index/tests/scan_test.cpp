/*
 * Scans real folder trees in temporary directories and checks the resulting catalogue through SQL:
 * which rows appear, change and go, and what state each file is left in. Most tests change the
 * tree or the rows between two passes and compare the second report with the database. A second
 * fixture skips the disk and hands operations straight to the flush that writes them, to pin down
 * batches, rollback and index handling. The last test kills a scanning process and lets a new scan
 * finish its work.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "core/tests/forked_child.h"
#include "index/src/index.h"
#include "index/src/scan.h"
#include "index/src/thumbs.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;
using testing::count;
using testing::TempDir;
using testing::text;
using testing::write_file;

// Gives each test its own index and a folder that plays the drive. The two sit side by side in one
// temporary directory, so a scan never meets the index's own files.
class Scanning : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree());
    auto i = Index::open(dir.path() / "index", {});
    // A fatal failure here keeps gtest from running the test body, which would otherwise use a
    // null index.
    ASSERT_TRUE(i.ok()) << i.error().to_string();
    idx = *i;
    // The tree is an ordinary folder, not the root of a mounted volume, so the mount check has to
    // be off for a pass to accept it.
    idx->set_require_mount_roots(false);
    drive = testing::make_drive("Card", tree(), "ext4", std::string("UUID-1"), 1000, true);
    opts.background = false;
  }
  fs::path tree() const { return dir.path() / "drive"; }

  // Uses a new control for each pass, so no cancel or progress carries over. On failure it records
  // the error and returns a blank report, so that the test can go on without dereferencing a
  // failed result.
  ScanReport scan() {
    ScanControl control;
    auto r = idx->scan(drive, opts, control);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : ScanReport{};
  }
  // Catalogues only the named folders, given relative to the drive. Without `recursive`,
  // subfolders that already have rows are not entered; new ones are walked in full.
  ScanReport batch(std::vector<std::string> folders, bool recursive) {
    ScanControl control;
    auto r = idx->catalog_dirs(drive, folders, recursive, control);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? r->second : ScanReport{};
  }
  int64_t q(const std::string& sql) {
    return idx->read([&](db::Connection& c) { return count(c, sql); });
  }
  std::string t(const std::string& sql) {
    return idx->read([&](db::Connection& c) { return text(c, sql); });
  }
  // Joins folder and name back into drive-relative paths. The set makes comparisons independent of
  // row order.
  std::set<std::string> file_paths() {
    std::set<std::string> out;
    idx->read([&](db::Connection& c) {
      auto st = db::Stmt::prepare(c, "SELECT parent, name FROM files");
      while (*st->step()) out.insert(scan::join_path(st->text(0), st->text(1)));
      return 0;
    });
    return out;
  }

  // Declared before the index so that it is destroyed after it: the directory is deleted only once
  // this fixture has let go of the index inside it.
  TempDir dir;
  std::shared_ptr<Index> idx;
  Drive drive;
  PassOptions opts;
};

TEST_F(Scanning, NewDriveThenUnchangedThenTouchedThenRemoved) {
  write_file(tree() / "a.jpg", "jpeg");
  write_file(tree() / "Trips" / "b.mov", "mov");
  write_file(tree() / "Trips" / "Day 1" / "notes.txt", "txt");
  fs::create_directories(tree() / "Empty");

  auto first = scan();
  EXPECT_EQ(first.added, 3u);
  EXPECT_EQ(first.files_seen, 3u);
  // Trips, Trips/Day 1 and Empty: the drive's own root is neither counted nor given a row.
  EXPECT_EQ(first.dirs_seen, 3u);
  EXPECT_TRUE(first.complete);
  EXPECT_FALSE(first.gone);
  EXPECT_EQ(q("SELECT count(*) FROM dirs"), 3);
  EXPECT_EQ(t("SELECT parent || '|' || name FROM dirs WHERE path = 'Trips/Day 1'"), "Trips|Day 1");
  EXPECT_EQ(q("SELECT count(*) FROM drives WHERE scan_finished IS NOT NULL AND scan_started IS NOT NULL"), 1);
  // The three digits are the probe, preview and embed states. An image starts at 000, and the
  // probe at the end of the pass moves the first to 1.
  EXPECT_EQ(t("SELECT kind || ' ' || probe_state || preview_state || embed_state || ' ' || meta_words FROM files "
              "WHERE name = 'a.jpg'"),
            "image 100 photo image picture");  // the pass ends by probing it
  // 3 marks a step that doesn't apply to the kind, so a document has nothing waiting.
  EXPECT_EQ(t("SELECT kind || ' ' || probe_state || preview_state || embed_state FROM files WHERE name = "
              "'notes.txt'"),
            "document 333");
  // Kept to show that a pass which finds nothing new leaves the generation alone, while the
  // touched file later moves it on.
  uint64_t gen = idx->generation();

  auto second = scan();
  EXPECT_EQ(second.added + second.changed + second.removed, 0u);
  EXPECT_EQ(second.unchanged, 3u);
  EXPECT_EQ(idx->generation(), gen);

  // A touched file is reset: its vectors, tags and pictures go.
  int64_t id = q("SELECT id FROM files WHERE name = 'a.jpg'");
  // Plants results that the real probe can't produce from a file holding just the text "jpeg", so
  // anything left of them after the next pass would show.
  ASSERT_TRUE(idx->write([&](db::Connection& c) {
                   return c.exec("UPDATE files SET probe_state = 1, format = 'JPEG', width = 10 WHERE id = " +
                                 std::to_string(id) + "; INSERT INTO embeddings VALUES (" + std::to_string(id) +
                                 ", 'm', x'00'); INSERT INTO tags VALUES (" + std::to_string(id) +
                                 ", 'cat', 1, 'clip')");
                 }).ok());
  int64_t drive_id = q("SELECT id FROM drives");
  auto thumb = thumbs::thumb_path(idx->root(), drive_id, id);
  ASSERT_TRUE(thumbs::write_thumb(thumb, "x").ok());
  ASSERT_TRUE(thumbs::write_thumb(thumbs::frame_thumb_path(idx->root(), drive_id, id, 500), "x").ok());
  // The content, and so the size, stays the same; only the modification time tells the scan that
  // the file was touched.
  write_file(tree() / "a.jpg", "jpeg", 1'700'000'000);
  auto third = scan();
  EXPECT_EQ(third.changed, 1u);
  EXPECT_EQ(third.unchanged, 2u);
  // The probe state is 1 again because the same pass probes the file after resetting it. The nulls
  // show that the planted format and width were cleared first.
  EXPECT_EQ(t("SELECT probe_state || ' ' || ifnull(format, 'null') || ' ' || ifnull(width, 'null') FROM files "
              "WHERE name = 'a.jpg'"),
            "1 null null");
  EXPECT_EQ(q("SELECT count(*) FROM embeddings") + q("SELECT count(*) FROM tags"), 0);
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_FALSE(fs::exists(thumbs::frame_thumb_path(idx->root(), drive_id, id, 500)));
  EXPECT_GT(idx->generation(), gen);

  fs::remove_all(tree() / "Trips");
  auto fourth = scan();
  // Counts files only (b.mov and notes.txt). The rows of Trips and Day 1 go as well, which leaves
  // Empty as the one folder.
  EXPECT_EQ(fourth.removed, 2u);
  EXPECT_EQ(file_paths(), (std::set<std::string>{"a.jpg"}));
  EXPECT_EQ(q("SELECT count(*) FROM dirs"), 1);
}

TEST_F(Scanning, SkipRulesKeepClutterOutAndRemoveOldRowsOfIt) {
  write_file(tree() / "keep.png", "p");
  write_file(tree() / ".hidden.jpg", "p");
  write_file(tree() / "Thumbs.db", "p");
  write_file(tree() / "desktop.ini", "p");
  write_file(tree() / "Icon\r", "p");
  write_file(tree() / ".git" / "HEAD", "p");
  write_file(tree() / "proj" / "node_modules" / "x.js", "p");
  // The tag file makes its whole folder skipped, so out.jpg beside it stays out although its own
  // name is ordinary.
  write_file(tree() / "proj" / "build" / "CACHEDIR.TAG", "Signature");
  write_file(tree() / "proj" / "build" / "out.jpg", "p");
  write_file(tree() / "proj" / "src.c", "p");
  scan();
  // Rows an older version catalogued inside skipped folders go at the next full scan.
  ASSERT_TRUE(idx->write([&](db::Connection& c) {
                   // Drive id 1 is the drive registered by the scan above, the first in this new
                   // catalogue.
                   return c.exec("INSERT INTO dirs (drive_id, path, parent, name) VALUES (1, 'proj/node_modules', "
                                 "'proj', 'node_modules'); INSERT INTO files (drive_id, parent, name, ext, kind, "
                                 "size, mtime, first_seen, probe_state, preview_state, embed_state) VALUES (1, "
                                 "'proj/build', 'out.jpg', 'jpg', 'image', 1, 1, 1, 0, 0, 0)");
                 }).ok());
  auto again = scan();
  // Only the file row counts as removed; the node_modules folder row goes too, but shows only in
  // the folder count, where proj is left.
  EXPECT_EQ(again.removed, 1u);
  EXPECT_EQ(file_paths(), (std::set<std::string>{"keep.png", "proj/src.c"}));
  EXPECT_EQ(q("SELECT count(*) FROM dirs"), 1);

  // Neither this path nor the next exists on disk. The first is skipped because its parent holds a
  // tag file, which is why the root is passed in; the second because of its name alone.
  EXPECT_TRUE(scan::is_skipped_rel(tree(), "proj/build/sub"));
  EXPECT_TRUE(scan::is_skipped_rel(tree(), "a/.cache"));
  EXPECT_FALSE(scan::is_skipped_rel(tree(), "proj"));
}

// A folder that can't be listed says nothing about its files, so neither its own rows nor those of
// the folders below it may be taken for deletions.
TEST_F(Scanning, UnreadableFolderKeepsItsRows) {
  write_file(tree() / "Private" / "secret.jpg", "s");
  write_file(tree() / "Private" / "Deeper" / "more.jpg", "s");
  write_file(tree() / "open.jpg", "o");
  scan();
  ASSERT_EQ(q("SELECT count(*) FROM files"), 3);
  fs::permissions(tree() / "Private", fs::perms::none);
  ScanReport r;
  {
    // Root would read the folder in spite of its mode, so that capability is given up, but only
    // for this scan.
    testing::NoDacOverride no_override;
    r = scan();
  }
  // Restored before the checks, so that the temporary directory can be deleted however they turn
  // out.
  fs::permissions(tree() / "Private", fs::perms::owner_all);
  EXPECT_FALSE(r.gone);
  EXPECT_EQ(r.removed, 0u);
  EXPECT_EQ(q("SELECT count(*) FROM files"), 3);
  EXPECT_EQ(q("SELECT count(*) FROM dirs"), 2);
}

TEST_F(Scanning, ReclassifiesUnchangedFilesWhoseKindChanged) {
  write_file(tree() / "p.jpg", "p");
  write_file(tree() / "song.mp3", "s");
  scan();
  ASSERT_TRUE(idx->write([&](db::Connection& c) {
                   // Makes the rows look as if they had been classified differently: the photo as
                   // a document with no steps to run, the song with its right kind but its probe
                   // ruled out.
                   return c.exec("UPDATE files SET kind = 'document', probe_state = 3, preview_state = 3, "
                                 "embed_state = 3, meta_words = 'document' WHERE name = 'p.jpg';"
                                 "UPDATE files SET probe_state = 3 WHERE name = 'song.mp3'");
                 }).ok());
  auto r = scan();
  // The files on disk are the same, so both count as unchanged even though their rows are
  // rewritten.
  EXPECT_EQ(r.unchanged, 2u);
  EXPECT_EQ(r.changed, 0u);
  EXPECT_EQ(t("SELECT kind || ' ' || probe_state || preview_state || embed_state || ' ' || meta_words FROM files "
              "WHERE name = 'p.jpg'"),
            "image 100 photo image picture");
  // The new describing words must reach the full-text table too, not just the file's row.
  EXPECT_EQ(q("SELECT count(*) FROM fts WHERE fts MATCH 'picture'"), 1);
  EXPECT_EQ(t("SELECT kind || ' ' || probe_state || preview_state || embed_state || ' ' || meta_words FROM files "
              "WHERE name = 'song.mp3'"),
            "audio 133 audio sound");
}

// A rename isn't tracked: the file is removed under its old path and added under the new one, and
// the old folder's row goes.
TEST_F(Scanning, RenamedFolderMovesItsFiles) {
  write_file(tree() / "Old" / "x.jpg", "x");
  scan();
  fs::rename(tree() / "Old", tree() / "New");
  auto r = scan();
  EXPECT_EQ(r.added, 1u);
  EXPECT_EQ(r.removed, 1u);
  EXPECT_EQ(file_paths(), (std::set<std::string>{"New/x.jpg"}));
  EXPECT_EQ(t("SELECT group_concat(path) FROM dirs"), "New");
}

TEST_F(Scanning, OneLevelBatchLeavesKnownSubfoldersAlone) {
  write_file(tree() / "A" / "a.jpg", "a");
  write_file(tree() / "A" / "B" / "b.jpg", "b");
  write_file(tree() / "A" / "B" / "Deep" / "d.jpg", "d");
  write_file(tree() / "A" / "C" / "c.jpg", "c");
  scan();
  fs::remove_all(tree() / "A" / "B");
  write_file(tree() / "A" / "C" / "new.jpg", "n");
  write_file(tree() / "A" / "N" / "Inner" / "n.jpg", "n");
  auto r = batch({"A"}, false);
  EXPECT_TRUE(r.complete);
  // b.jpg and Deep/d.jpg: a known subfolder that has vanished takes everything below it along,
  // even in a one-level batch.
  EXPECT_EQ(r.removed, 2u);
  // C/new.jpg is missing because C already had a row and wasn't entered. N had none, so it was
  // walked down to Inner.
  EXPECT_EQ(file_paths(), (std::set<std::string>{"A/a.jpg", "A/C/c.jpg", "A/N/Inner/n.jpg"}));
  EXPECT_EQ(q("SELECT count(*) FROM dirs WHERE path LIKE 'A/B%'"), 0);
  EXPECT_EQ(q("SELECT count(*) FROM dirs WHERE path IN ('A/N', 'A/N/Inner', 'A/C')"), 3);

  // A missing scope removes its rows; a new nested scope brings its ancestors.
  fs::remove_all(tree() / "A" / "C");
  write_file(tree() / "X" / "Y" / "y.jpg", "y");
  r = batch({"A/C", "X/Y"}, true);
  // Only c.jpg counts: new.jpg was deleted before any pass had catalogued it.
  EXPECT_EQ(r.removed, 1u);
  EXPECT_EQ(r.added, 1u);
  EXPECT_EQ(q("SELECT count(*) FROM dirs WHERE path IN ('X', 'X/Y')"), 2);
  EXPECT_EQ(q("SELECT count(*) FROM dirs WHERE path = 'A/C'"), 0);
}

// Folders whose names sort at the edges of the stored-rows ranges: U+10FFFF, the last
// character, alone and followed by more, and siblings of a folder that sort just before
// and just after its "/" ("A-b", "A0"). Rescans and batches find every stored row.
TEST_F(Scanning, NamesAtTheEdgesOfTheStoredRanges) {
  const std::string last = "\xF4\x8F\xBF\xBF";  // U+10FFFF
  // In byte order "-" (0x2D) comes just before "/" (0x2F) and "0" (0x30) just after, so "A-b" and
  // "A0" enclose the paths below "A". A range one step too wide would take in these siblings, and
  // one too narrow would miss "A/" followed by U+10FFFF.
  const std::vector<std::string> folders = {last, last + "-x", last + last, "A", "A/" + last, "A-b", "A0", "A" + last};
  for (const auto& f : folders) write_file(tree() / f / "p.jpg", f);
  write_file(tree() / (last + ".jpg"), "top");
  // One file in each of the eight folders and one at the top: 9.
  const uint64_t files = folders.size() + 1;
  auto first = scan();
  EXPECT_EQ(first.added, files);
  for (int round = 0; round < 2; ++round) {
    auto again = scan();
    EXPECT_TRUE(again.complete);
    EXPECT_EQ(again.added, 0u);
    EXPECT_EQ(again.unchanged, files);
    EXPECT_EQ(again.removed, 0u);
  }
  for (const auto& scope : std::vector<std::string>{last, "A", last + "-x"}) {
    // Nothing changed on disk, so an addition here would mean a stored row was missed, and a
    // removal that the range reached past the scope.
    auto b = batch({scope}, true);
    EXPECT_TRUE(b.complete) << scope;
    EXPECT_EQ(b.added + b.removed, 0u) << scope;
  }
  fs::remove_all(tree() / (last + last));
  fs::remove_all(tree() / "A" / last);
  auto gone = scan();
  EXPECT_EQ(gone.removed, 2u);
  EXPECT_EQ(q("SELECT count(*) FROM files"), static_cast<int64_t>(files - 2));
  EXPECT_EQ(q("SELECT count(*) FROM dirs"), static_cast<int64_t>(folders.size() - 2));
}

TEST_F(Scanning, TwelveThousandOperationsCommitInBatchesOfFiveThousand) {
  fs::create_directories(tree() / "many");
  for (int i = 0; i < 12344; ++i) {
    testing::put(tree() / "many" / (std::to_string(i) + ".txt"), "");
  }
  int commits = 0;
  (void)idx->write([&](db::Connection& c) {
    // SQLite calls the hook at each commit on this connection, so the counter sees batches as they
    // are really committed, not as the scan reports them.
    sqlite3_commit_hook(
        c.get(),
        [](void* p) {
          ++*static_cast<int*>(p);
          // Any other value would turn the commit into a rollback.
          return 0;
        },
        &commits);
    return 0;
  });
  auto r = scan();
  EXPECT_EQ(r.added, 12344u);
  // 12,345 operations (one folder, 12,344 files) in three batches; the other commits
  // are the drive's registration, its scan start and its scan finish, and the frames and
  // vision stages settling their states.
  EXPECT_EQ(commits, 3 + 3 + 2);
  EXPECT_EQ(q("SELECT count(*) FROM files"), 12344);
  // Every batch's files reach both full-text tables, under their own ids.
  EXPECT_EQ(q("SELECT count(*) FROM fts WHERE fts MATCH 'parent:many'"), 12344);
  // The quotes make the name a phrase, so its dot isn't read as query syntax, and the upper-case
  // form must find the lower-case name. Joining on rowid shows that the entry belongs to the right
  // file.
  EXPECT_EQ(q("SELECT count(*) FROM files JOIN fts_name ON fts_name.rowid = files.id "
              "WHERE fts_name MATCH '\"12343.TXT\"' AND files.name = '12343.txt'"),
            1);
  // The command fails when a full-text index doesn't agree with its content, so an ok status
  // covers both tables.
  EXPECT_TRUE(idx->write([](db::Connection& c) {
                   return c.exec("INSERT INTO fts(fts) VALUES ('integrity-check');"
                                 "INSERT INTO fts_name(fts_name) VALUES ('integrity-check')");
                 }).ok());
}

// A whole drive going into an empty catalogue makes the files' secondary indexes after
// its rows are in; however the walk ends, the catalogue has them all as before, and
// searches find what they found.
TEST_F(Scanning, FirstScanOfAnEmptyCatalogueEndsWithItsIndexes) {
  // 6000 files and their six folders make more than one batch of 5000, so a walk can be stopped
  // between the first commit and the end. Even numbers become .mov and odd ones .jpg: 3000 of
  // each.
  for (int i = 0; i < 6000; ++i) {
    auto d = tree() / ("Day " + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(d);
    testing::put(d / ("IMG_" + std::to_string(i) + (i % 2 ? ".jpg" : ".mov")), "x");
  }
  // Includes each index's SQL, so one remade under the same name with another definition would
  // differ. It reads through `idx`, and so follows the switch to a new index in the loop.
  auto indexes = [&] {
    std::string all;
    idx->read([&](db::Connection& c) {
      auto st = db::Stmt::prepare(c, "SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND "
                                     "tbl_name = 'files' ORDER BY name");
      while (*st->step()) all += st->text(0) + ": " + st->text(1) + "\n";
      return 0;
    });
    return all;
  };
  const std::string before = indexes();
  ASSERT_NE(before.find("files_kind_size"), std::string::npos);

  struct Case {
    const char* name;
    bool other_drive_first;  // the catalogue is not empty
    bool cancel_after_first_batch;
    // -1 stands for a count not known in advance, because the cancelled walk stops partway.
    int64_t files;
  };
  for (const Case& k : {Case{"whole walk", false, false, 6000}, Case{"cancelled after a batch", false, true, -1},
                        Case{"catalogue with files", true, false, 6001}}) {
    SCOPED_TRACE(k.name);
    auto fresh = Index::open(dir.path() / ("index " + std::string(k.name)), {});
    ASSERT_TRUE(fresh.ok());
    // Replaces the fixture's index, so the helpers query this case's catalogue from here on.
    idx = *fresh;
    idx->set_require_mount_roots(false);
    if (k.other_drive_first) {
      // The folder is deleted at the end of this block, but its row stays: the catalogue then
      // holds a file before the main walk and ends with 6001.
      TempDir other;
      write_file(other.path() / "elsewhere.jpg", "x");
      ScanControl control;
      ASSERT_TRUE(idx->scan(testing::make_drive("Other", other.path(), "ext4", std::string("UUID-2"), 1, true), opts,
                            control)
                      .ok());
    }
    ScanControl control;
    // Cancels the walk once a batch of files has been committed.
    struct Stopper {
      sqlite3* db;
      ScanControl* control;
    } stopper{nullptr, &control};
    if (k.cancel_after_first_batch) {
      (void)idx->write([&](db::Connection& c) {
        stopper.db = c.get();
        sqlite3_commit_hook(
            c.get(),
            [](void* p) {
              auto* s = static_cast<Stopper*>(p);
              // The total counts rows changed since the connection was opened. The small commits
              // before the walk stay well under 1000, while a full batch passes it. The 0 returned
              // below lets that batch be committed before the walk notices the cancel.
              if (sqlite3_total_changes(s->db) > 1000) s->control->cancel = true;
              return 0;
            },
            &stopper);
        return 0;
      });
    }
    // The empty path names the drive's root, so this batch covers the whole drive.
    auto r = idx->catalog_dirs(drive, {""}, true, control);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->second.complete, !k.cancel_after_first_batch);
    (void)idx->write([](db::Connection& c) {
      // The hook points at `stopper`, which ends with this iteration while the index lives on, so
      // it has to be taken off first.
      sqlite3_commit_hook(c.get(), nullptr, nullptr);
      return 0;
    });
    EXPECT_EQ(indexes(), before);
    int64_t files = q("SELECT count(*) FROM files");
    if (k.files >= 0) {
      EXPECT_EQ(files, k.files);
    }
    EXPECT_GT(files, 1000);
    EXPECT_LT(files, 6002);
    // The first count may use an index and the second is made to read the table, so an index
    // missing some rows would show as a difference.
    EXPECT_EQ(q("SELECT count(*) FROM files WHERE kind = 'video'"), q("SELECT count(*) FROM files NOT INDEXED "
                                                                     "WHERE kind = 'video'"));
    // elsewhere.jpg has no word starting with "img", so the case with the other drive finds one
    // fewer than its 6001 files.
    EXPECT_EQ(q("SELECT count(*) FROM fts WHERE fts MATCH 'img*'"), files - (k.other_drive_first ? 1 : 0));
  }
}

// The link is where the walk starts, so it has to be followed there; the empty unreadable list
// shows that the root could be opened.
TEST_F(Scanning, MountPointReachedThroughASymlinkIsWalked) {
  write_file(tree() / "a.jpg", "a");
  fs::create_symlink(tree(), dir.path() / "link");
  drive.mount_point = dir.path() / "link";
  auto r = scan();
  EXPECT_EQ(r.added, 1u);
  EXPECT_TRUE(r.unreadable.empty());
}

TEST_F(Scanning, SystemDriveIsRefused) {
  drive.external = false;
  ScanControl control;
  // Called directly because the fixture's scan() treats any error as a test failure.
  auto r = idx->scan(drive, opts, control);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the system drive isn't indexed");
}

TEST(ScanHelpers, TopDirs) {
  // Outer slashes are trimmed, so "/a/" and "a" become one entry. Paths with "..", an empty part
  // or "." are dropped, not resolved.
  std::vector<std::string> in = {"/a/", "a/b", "a", "../x", "c//d", "b/./c"};
  EXPECT_EQ(scan::top_dirs(in, true), (std::vector<std::string>{"a"}));
  // A one-level pass over "a" wouldn't enter "a/b", so here both stay; in the recursive case above
  // "a" covers it.
  EXPECT_EQ(scan::top_dirs(in, false), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_EQ(scan::top_dirs({"", "x"}, true), (std::vector<std::string>{""}));
  // "ab" begins with "a" but isn't inside it, so both stay, and the result comes back sorted.
  EXPECT_EQ(scan::top_dirs({"ab", "a"}, true), (std::vector<std::string>{"a", "ab"}));
}

class Flushing : public Scanning {
 protected:
  // Fixed values for the rest, so that the rows in a test differ only by name and kind.
  NewFile file(std::string name, media::MediaKind kind) {
    return NewFile{1, "", std::move(name), "", 1, 1, kind};
  }
  // Takes a copy because the index's flush empties the vector it is given.
  Status flush(std::vector<WalkOp> ops) { return idx->flush(drive_id, ops); }
  void SetUp() override {
    Scanning::SetUp();
    // No scan runs here to register the drive, so it is done by hand; the base SetUp must come
    // first, since it makes the index and the drive.
    drive_id = *idx->write([&](db::Connection& c) { return drives::register_drive(c, drive, 1); });
  }
  int64_t drive_id = 0;
};

// A bulk load's first batch drops the indexes no query names, only while the catalogue
// holds no file; its last batch makes them again.
TEST_F(Flushing, BulkLoadDropsOnlyUnnamedIndexesOfAnEmptyCatalogue) {
  using media::MediaKind;
  auto present = [&](const char* name) {
    return q(std::string("SELECT count(*) FROM sqlite_schema WHERE name = '") + name + "'");
  };
  bool dropped = false;
  std::vector<WalkOp> first{WalkOp{.file = file("a.jpg", MediaKind::Image)}};
  ASSERT_TRUE(idx->flush(drive_id, first, {.drop = true, .dropped = &dropped}).ok());
  EXPECT_TRUE(dropped);
  EXPECT_EQ(present("files_kind"), 0);
  EXPECT_EQ(present("files_kind_size"), 0);
  // The date lists name this one in their queries.
  EXPECT_EQ(present("files_taken"), 1);
  // INDEXED BY makes SQLite refuse the statement when the index is missing, so this query couldn't
  // run in mid-load if that index were dropped too.
  EXPECT_EQ(q("SELECT count(*) FROM files INDEXED BY files_taken ORDER BY coalesce(captured_at, mtime) DESC"), 1);

  std::vector<WalkOp> last{WalkOp{.file = file("b.jpg", MediaKind::Image)}};
  // The flag carries the state from batch to batch: set by the batch that drops, cleared by the
  // one that makes the indexes again.
  ASSERT_TRUE(idx->flush(drive_id, last, {.remake = true, .dropped = &dropped}).ok());
  EXPECT_FALSE(dropped);
  EXPECT_EQ(present("files_kind") + present("files_kind_size") + present("files_ext_taken"), 3);

  // With files in the catalogue nothing is dropped.
  std::vector<WalkOp> more{WalkOp{.file = file("c.jpg", MediaKind::Image)}};
  // Two files are in by now, so the request to drop is ignored and the flag stays false.
  ASSERT_TRUE(idx->flush(drive_id, more, {.drop = true, .dropped = &dropped}).ok());
  EXPECT_FALSE(dropped);
  EXPECT_EQ(present("files_kind"), 1);
}

TEST_F(Flushing, InitialStatesFollowKindAndPreview) {
  using media::MediaKind;
  // An operation without a type adds a file. No stage runs after the flush, so the states are seen
  // as first written.
  ASSERT_TRUE(flush({WalkOp{.file = file("a.jpg", MediaKind::Image)}, WalkOp{.file = file("x.bin", MediaKind::Other)},
                     WalkOp{.file = file("s.mp3", MediaKind::Audio)}})
                  .ok());
  auto row = [&](const char* n) {
    return t(std::string("SELECT probe_state || preview_state || embed_state || '|' || meta_words FROM files "
                         "WHERE name = '") + n + "'");
  };
  EXPECT_EQ(row("a.jpg"), "000|photo image picture");
  EXPECT_EQ(row("x.bin"), "333|");
  // Audio waits only for its probe; the preview and embed steps are closed from the start.
  EXPECT_EQ(row("s.mp3"), "033|audio sound");
}

TEST_F(Flushing, ReclassifyReopensEmbeddingOnlyWithThePreview) {
  using media::MediaKind;
  ASSERT_TRUE(flush({WalkOp{.file = file("a.jpg", MediaKind::Image)}, WalkOp{.file = file("b.jpg", MediaKind::Image)}})
                  .ok());
  ASSERT_TRUE(idx->write([](db::Connection& c) {
                   return c.exec("UPDATE files SET preview_state = 3, embed_state = 3 WHERE name = 'a.jpg';"
                                 "UPDATE files SET preview_state = 3, embed_state = 1 WHERE name = 'b.jpg'");
                 }).ok());
  int64_t a = q("SELECT id FROM files WHERE name = 'a.jpg'"), b = q("SELECT id FROM files WHERE name = 'b.jpg'");
  // The operation gives no embed state, so the flush decides it from the row: a's closed 3 reopens
  // to 0 along with its preview, while b's 1 is kept and its embedding isn't made again.
  ASSERT_TRUE(flush({WalkOp{.type = WalkOp::Type::Reclassify, .id = a, .probe_state = 0, .preview_state = 0,
                            .kind = MediaKind::Image},
                     WalkOp{.type = WalkOp::Type::Reclassify, .id = b, .probe_state = 0, .preview_state = 0,
                            .kind = MediaKind::Image}})
                  .ok());
  EXPECT_EQ(t("SELECT group_concat(embed_state) FROM (SELECT embed_state FROM files ORDER BY name)"), "0,1");
}

TEST_F(Flushing, AFailingStatementRollsBackTheWholeBatch) {
  using media::MediaKind;
  // The second a.jpg has the same drive, folder and name as the first, which makes its insert fail
  // after two good operations.
  std::vector<WalkOp> ops{WalkOp{.type = WalkOp::Type::Dir, .path = "d"},
                          WalkOp{.file = file("a.jpg", MediaKind::Image)},
                          WalkOp{.file = file("a.jpg", MediaKind::Image)}};
  // A folder operation takes the folder's last name from the file record's name field.
  ops[0].file.name = "d";
  Status s = idx->flush(drive_id, ops);
  EXPECT_FALSE(s.ok());
  // The operations are used up even on failure, so a caller can't simply flush the same vector
  // again.
  EXPECT_TRUE(ops.empty());
  // Zero for the sum means that the folder and the first a.jpg, both written before the failure,
  // were undone as well.
  EXPECT_EQ(q("SELECT count(*) FROM files") + q("SELECT count(*) FROM dirs"), 0);
  // An existing folder row is left as it is.
  std::vector<WalkOp> dir{WalkOp{.type = WalkOp::Type::Dir, .dir_mtime = 5, .path = "d"}};
  dir[0].file.name = "d";
  ASSERT_TRUE(flush(dir).ok());
  dir = {WalkOp{.type = WalkOp::Type::Dir, .dir_mtime = 9, .path = "d"}};
  dir[0].file.name = "d";
  ASSERT_TRUE(flush(dir).ok());
  // The second flush carried 9, so 5 shows that the existing row wasn't overwritten.
  EXPECT_EQ(q("SELECT mtime FROM dirs"), 5);
}

}  // namespace
}  // namespace kv::index

namespace kv::index {
namespace KV_UNITY_ID {

// Stops a scan in a child process at an arbitrary point after its first commit, then checks that
// the catalogue opens, is consistent and can be completed.
TEST(ScanCrash, KilledMidScanLeavesADatabaseTheNextScanCompletes) {
  TempDir dir;
  auto tree = dir.path() / "drive";
  for (int i = 0; i < 6000; ++i) {
    auto d = tree / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(d);
    testing::put(d / (std::to_string(i) + ".jpg"), "x");
  }
  Drive drive = testing::make_drive("Card", tree, "ext4", std::nullopt, 1);
  PassOptions opts;
  opts.background = false;
  // Creates the catalogue before the child and the watching connection open it. The index is
  // closed again at once, since an SQLite connection must not be carried across a fork.
  ASSERT_TRUE(Index::open(dir.path() / "index", {}).ok());

  kv::testing::ForkedChild child([&] {
    auto idx = *Index::open(dir.path() / "index", {});
    idx->set_require_mount_roots(false);
    ScanControl control;
    (void)idx->scan(drive, opts, control);
    return 0;
  });
  ASSERT_TRUE(child.started()) << child.report();
  // Kill it as soon as its first batch is committed.
  auto peek = db::open(dir.path() / "index" / "catalog.sqlite");
  ASSERT_TRUE(peek.ok());
  int64_t seen = 0;
  // Waits in steps of a millisecond, up to 20,000 of them, so a child that never commits ends in
  // the check below and not in a hang.
  for (int i = 0; i < 20000 && seen == 0; ++i) {
    // A negative count is taken as nothing seen yet, so the loop keeps trying.
    seen = std::max<int64_t>(0, count(*peek, "SELECT count(*) FROM files"));
    if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // SIGKILL can't be caught, so the child runs no destructor and finishes no open transaction.
  child.kill(SIGKILL);
  // Waits until the child is really gone, so that it can't still be writing when the index is
  // opened again.
  child.wait(std::chrono::seconds(60));
  ASSERT_GT(seen, 0) << child.report();

  auto idx = Index::open(dir.path() / "index", {});
  ASSERT_TRUE(idx.ok()) << idx.error().to_string();
  (*idx)->set_require_mount_roots(false);
  EXPECT_EQ((*idx)->read([](db::Connection& c) { return text(c, "PRAGMA integrity_check"); }), "ok");
  // Indexes a first scan left to make at its end are there again.
  EXPECT_EQ((*idx)->read([](db::Connection& c) {
    return count(c, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'files' AND "
                    "name IN ('files_kind', 'files_taken', 'files_ext', 'files_kind_taken', 'files_ext_taken', "
                    "'files_kind_size')");
  }), 6);
  ScanControl control;
  auto r = (*idx)->scan(drive, opts, control);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->complete);
  // Checks the total and not the number added, because some of the files were already committed by
  // the killed scan.
  EXPECT_EQ((*idx)->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM files"); }), 6000);
  EXPECT_EQ((*idx)->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM dirs"); }), 6);
  EXPECT_TRUE((*idx)->read([](db::Connection& c) {
    return c.exec("INSERT INTO fts(fts) VALUES ('integrity-check'); INSERT INTO fts_name(fts_name) VALUES "
                  "('integrity-check')");
  }).ok());
}

}  // namespace
}  // namespace kv::index
