#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/src/fs.h"
#include "index/src/enrich/inflight.h"
#include "index/src/indexer.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::count;
using testing::TempDir;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 8000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

IndexerOptions quick() {
  IndexerOptions o;
  o.idle_wake = 200ms;
  o.watch_settle = 200ms;
  o.watch_max_delay = 1s;
  o.enrich_quiet = 300ms;
  o.pass.background = false;
  return o;
}

class Indexing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree());
    idx = *Index::open(dir.path() / "index", {});
    idx->set_require_mount_roots(false);
    drive = testing::make_drive("Card", tree(), "ext4", std::string("CARD-1"), 1);
  }
  fs::path tree() const { return dir.path() / "drive"; }
  int64_t files() { return idx->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM files"); }); }
  int64_t named(const std::string& name) {
    return idx->read(
        [&](db::Connection& c) { return count(c, "SELECT count(*) FROM files WHERE name = '" + name + "'"); });
  }

  TempDir dir;
  std::shared_ptr<Index> idx;
  Drive drive;
  std::mutex drives_mu;
  std::vector<Drive> listed;
  DriveLister lister() {
    return [this] {
      std::lock_guard lock(drives_mu);
      return listed;
    };
  }
  void list(std::vector<Drive> d) {
    std::lock_guard lock(drives_mu);
    listed = std::move(d);
  }
};

TEST_F(Indexing, ScansNewDrivesAndCataloguesWatchedChanges) {
  testing::write_file(tree() / "a.jpg", "a");
  list({drive});
  auto indexer = Indexer::start(idx, lister(), quick());
  ASSERT_TRUE(eventually([&] { return indexer->status().reports.count("uuid:CARD-1") == 1; }));
  EXPECT_EQ(files(), 1);
  auto st = indexer->status();
  EXPECT_TRUE(st.watch["uuid:CARD-1"].watching);
  EXPECT_FALSE(st.watch["uuid:CARD-1"].resumed);
  EXPECT_EQ(st.reports["uuid:CARD-1"].added, 1u);
  EXPECT_FALSE(st.error.has_value());

  // A new file and a new folder with a file show up within a few seconds.
  testing::write_file(tree() / "b.png", "b");
  testing::write_file(tree() / "Trip" / "Day" / "c.mov", "c");
  EXPECT_TRUE(eventually([&] { return named("b.png") == 1 && named("c.mov") == 1; }));
  EXPECT_TRUE(eventually([&] { return indexer->status().watch["uuid:CARD-1"].batches >= 1; }));
  fs::remove(tree() / "a.jpg");
  EXPECT_TRUE(eventually([&] { return named("a.jpg") == 0; }));

  // The bookmark is kept under the drive's key.
  EXPECT_TRUE(eventually([&] {
    return idx->read([](db::Connection& c) {
      return count(c, "SELECT count(*) FROM meta WHERE key = 'fsevents:uuid:CARD-1'");
    }) == 1;
  }));

  // The drive going away stops its watcher.
  list({});
  EXPECT_TRUE(eventually([&] { return !indexer->status().watch["uuid:CARD-1"].watching; }));
  indexer->shutdown();
  indexer->shutdown();
}

// Told that the computer's drives changed, the indexer lists them at once: a drive
// plugged in is catalogued without waiting for its next idle look (an hour away here,
// on a clock that stands still).
TEST_F(Indexing, ToldThatTheDrivesChangedItCataloguesADrivePluggedIn) {
  FakeClock clock;
  auto held = *Index::open(dir.path() / "still", {}, clock);
  held->set_require_mount_roots(false);
  testing::write_file(tree() / "a.jpg", "a");
  IndexerOptions o = quick();
  o.idle_wake = 1h;
  std::atomic<int> looks{0};
  auto indexer = Indexer::start(held, [&] { ++looks; return lister()(); }, o);
  auto catalogued = [&] { return held->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM files"); }); };
  // Its first look found no drive: the next is an hour away.
  ASSERT_TRUE(eventually([&] { return looks >= 1; }));
  list({drive});
  indexer->drives_changed();
  EXPECT_TRUE(eventually([&] { return catalogued() == 1; })) << json::compact(to_json(indexer->status()));
  indexer->shutdown();
}

// A changed folder the indexer can't read is noted once and tried again after 60 s,
// then 120 s: in between the worker rests, the drive's change clock stays put, and the
// bookmark stays where it was until a full scan. Time is a FakeClock's, moved by the test.
TEST_F(Indexing, UnreadableChangedFolderIsNotedOnceAndTriedOnItsBackOff) {
  FakeClock clock;
  auto fake = *Index::open(dir.path() / "fake-clock-index", {}, clock);
  fake->set_require_mount_roots(false);
  auto named_here = [&](const std::string& name) {
    return fake->read(
        [&](db::Connection& c) { return count(c, "SELECT count(*) FROM files WHERE name = '" + name + "'"); });
  };
  auto bookmark = [&] {
    return fake->read([](db::Connection& c) {
      return testing::text(c, "SELECT value FROM meta WHERE key = 'fsevents:uuid:CARD-1'");
    });
  };
  // Waits for `f` while time moves on in `step`s, a few milliseconds of real time each.
  auto within = [&](Clock::Duration step, int steps, auto f) {
    for (int i = 0; i < steps; ++i) {
      if (f()) return true;
      clock.advance(step);
      std::this_thread::sleep_for(10ms);
    }
    return f();
  };
  const std::string key = "uuid:CARD-1";
  const std::string note = "couldn't read Locked; trying again later";
  testing::write_file(tree() / "Locked" / "x.jpg", "x");
  list({drive});
  std::unique_ptr<Indexer> indexer;
  {
    // The indexer thread starts without root's power to read past permissions.
    testing::NoDacOverride no_override;
    indexer = Indexer::start(fake, lister(), quick());
  }
  ASSERT_TRUE(within(100ms, 800, [&] { return indexer->status().reports.count(key) == 1 && bookmark() != "<none>"; }));
  std::string saved = bookmark();
  fs::permissions(tree() / "Locked", fs::perms::none);
  testing::write_file(tree() / "Locked" / "y.jpg", "y");
  ASSERT_TRUE(within(100ms, 400, [&] { return indexer->status().watch[key].note == note; }));
  auto noted = indexer->status().watch[key];
  EXPECT_GE(noted.batches, 1u);
  EXPECT_TRUE(noted.last_catalogued.has_value());
  EXPECT_TRUE(noted.watching);
  // Resting until the first try, 60 s on: no batch, no change, same note and bookmark.
  EXPECT_FALSE(within(1s, 55, [&] { return indexer->status().watch[key].batches != noted.batches; }));
  auto rested = indexer->status().watch[key];
  EXPECT_EQ(rested.last_change, noted.last_change);
  EXPECT_EQ(rested.note, note);
  EXPECT_EQ(named_here("y.jpg"), 0);
  EXPECT_EQ(named_here("x.jpg"), 1);
  EXPECT_EQ(bookmark(), saved);
  EXPECT_FALSE(indexer->status().progress.has_value());
  // The try at 60 s fails too; the next comes 120 s later.
  ASSERT_TRUE(within(1s, 20, [&] { return indexer->status().watch[key].batches == noted.batches + 1; }));
  EXPECT_FALSE(within(1s, 110, [&] { return indexer->status().watch[key].batches != noted.batches + 1; }));
  ASSERT_TRUE(within(1s, 20, [&] { return indexer->status().watch[key].batches == noted.batches + 2; }));
  EXPECT_EQ(indexer->status().watch[key].last_change, noted.last_change);
  // Readable again: the folder is catalogued and the note goes; the bookmark waits for a full scan.
  fs::permissions(tree() / "Locked", fs::perms::owner_all);
  EXPECT_TRUE(within(1s, 300, [&] { return named_here("y.jpg") == 1 && !indexer->status().watch[key].note; }));
  EXPECT_EQ(bookmark(), saved);
  indexer->shutdown();
}

TEST_F(Indexing, AnotherHolderOfTheLockKeepsItFromIndexing) {
  auto other = *Index::open(dir.path() / "index", {});
  auto held = other->lock_for_indexing();
  ASSERT_TRUE(held.ok() && held->has_value());
  list({drive});
  auto indexer = Indexer::start(idx, lister(), quick());
  EXPECT_TRUE(eventually([&] {
    return indexer->status().error == std::optional<std::string>("another Kelvarun process is indexing these drives");
  }));
  EXPECT_EQ(idx->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM drives"); }), 0);
  held->reset();
  EXPECT_TRUE(eventually([&] { return !indexer->status().error.has_value(); }));
  EXPECT_TRUE(eventually([&] { return indexer->status().reports.size() == 1; }));
}

// The first quiet moment after a start reads every page once: damage where neither a scan
// nor a search reads is found there, as damage found in use.
TEST_F(Indexing, TheFirstQuietMomentFindsDamageNothingElseReads) {
  idx.reset();
  ASSERT_TRUE(testing::catalogue_with_garbage_in_vectors(dir.path() / "index" / kDatabaseFile));
  idx = *Index::open(dir.path() / "index", {});
  ASSERT_FALSE(idx->set_aside());
  list({drive});
  auto indexer = Indexer::start(idx, lister(), quick());
  EXPECT_TRUE(eventually([&] { return idx->damage_found(); }));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "index" / kDamageMarker));
  indexer->shutdown();
}

// A renderer that holds every picture until it is let go.
struct HeldRenderer : PreviewRenderer {
  Result<Preview> render(const fs::path&, uint32_t) override {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return Error("no picture");
  }
  Result<Preview> render_frame(const fs::path&, uint64_t, uint32_t) override { return Error("no picture"); }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;
};

TEST_F(Indexing, QuittingWhileAFileIsInWorkLeavesItPending) {
  FakeClock clock;
  idx = *Index::open(dir.path() / "index", {}, clock);
  idx->set_require_mount_roots(false);
  auto renderer = std::make_shared<HeldRenderer>();
  idx->set_renderer(renderer);
  testing::write_file(tree() / "photo.jpg", "x");
  list({drive});
  auto indexer = Indexer::start(idx, lister(), quick());
  ASSERT_TRUE(eventually(
      [&] {
        clock.advance(100ms);  // past the indexer's own waits
        std::lock_guard lock(renderer->mu);
        return renderer->started > 0;
      },
      60000ms));
  // The stop waits its 2 s on the clock, then leaves the indexer in its file.
  std::atomic<bool> stopped{false};
  std::thread quitting([&] {
    indexer->shutdown();
    stopped = true;
  });
  while (!stopped) {
    clock.advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  quitting.join();
  auto journal = kv::fs::read_file(idx->root() / "enrich-inflight");
  ASSERT_TRUE(journal.ok());
  EXPECT_NE(journal->find("+preview "), std::string::npos);
  EXPECT_TRUE(enrich::left_in_flight(*journal).empty()) << *journal;
  // Let go, it ends and gives the lock back.
  renderer->release();
  auto other = *Index::open(dir.path() / "index", {});
  EXPECT_TRUE(eventually([&] {
    auto held = other->lock_for_indexing();
    return held.ok() && held->has_value();
  }));
}

TEST_F(Indexing, WatcherThatWontStartLeavesANoteAndRescanNowScansAgain) {
  testing::write_file(tree() / "a.jpg", "a");
  list({drive});
  auto indexer = Indexer::start_with(idx, lister(), quick(),
                                     [](const fs::path&, std::optional<uint64_t>, std::function<void()>) {
                                       return Result<std::unique_ptr<watch::Watcher>>(Error("can't watch it: no"));
                                     });
  ASSERT_TRUE(eventually([&] { return indexer->status().reports.size() == 1; }));
  auto st = indexer->status();
  EXPECT_FALSE(st.watch["uuid:CARD-1"].watching);
  EXPECT_EQ(st.watch["uuid:CARD-1"].note, std::optional<std::string>("can't watch it: no"));
  // Without a watcher nothing is seen until the next scan, which rescan_now brings.
  testing::write_file(tree() / "b.jpg", "b");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(files(), 1);
  indexer->rescan_now();
  EXPECT_TRUE(eventually([&] { return files() == 2; }));
  EXPECT_TRUE(eventually([&] { return indexer->status().reports["uuid:CARD-1"].added == 1; }));
}

TEST_F(Indexing, HangingWatcherStartIsAbandonedAndRetriedLater) {
  list({drive});
  auto opts = quick();
  opts.drive_call_limit = 100ms;
  auto indexer = Indexer::start_with(idx, lister(), opts,
                                     [](const fs::path&, std::optional<uint64_t>, std::function<void()>) {
                                       std::this_thread::sleep_for(1500ms);
                                       return Result<std::unique_ptr<watch::Watcher>>(Error("late"));
                                     });
  ASSERT_TRUE(eventually([&] { return indexer->status().reports.size() == 1; }, 3000ms));
  auto w = indexer->status().watch["uuid:CARD-1"];
  EXPECT_FALSE(w.watching);
  EXPECT_EQ(w.note, std::optional<std::string>("Card isn't answering (starting to watch it); trying again later"));
  indexer->shutdown();
  std::this_thread::sleep_for(1500ms);  // the abandoned call ends on its own
}

// A folder asked to be looked at again is catalogued although no change was seen there:
// a file renamed in it, and a folder renamed whole (looked at from the folder above it).
TEST_F(Indexing, AFolderAskedToBeLookedAtAgainIsCatalogued) {
  struct Case {
    const char* before;  // the file's path when catalogued
    const char* after;   // and once renamed, `from` to `to`
    const char* from;
    const char* to;
    const char* asked;
  };
  const Case cases[] = {
      {"Photos/old.jpg", "Photos/new.jpg", "Photos/old.jpg", "Photos/new.jpg", "Photos"},
      {"Trips/2023/beach.jpg", "Trips/2023 summer/beach.jpg", "Trips/2023", "Trips/2023 summer", "Trips/2023"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    testing::write_file(tree() / c.before, "a");
    list({drive});
    IndexerOptions o = quick();
    o.watch = false;  // no change is seen but the one asked about
    auto indexer = Indexer::start(idx, lister(), o);
    ASSERT_TRUE(eventually([&] { return indexer->status().reports.count("uuid:CARD-1") == 1; }));
    fs::rename(tree() / c.from, tree() / c.to);
    idx->look_again("uuid:CARD-1", c.asked);
    // The new path comes and the old one goes in steps of their own: both are waited for.
    auto at = [&](const char* path) {
      return idx->read([&](db::Connection& conn) {
        return count(conn, "SELECT count(*) FROM files WHERE parent || '/' || name = '" + std::string(path) + "'");
      });
    };
    EXPECT_TRUE(eventually([&] { return at(c.after) == 1 && at(c.before) == 0; }))
        << "now: " << at(c.after) << " at the new path, " << at(c.before) << " at the old";
    indexer->shutdown();
  }
}

TEST(Bookmarks, CompactJsonReadStrictly) {
  EXPECT_EQ((Bookmark{"U-1", 42}).to_text(), "{\"uuid\":\"U-1\",\"id\":42}");
  auto b = Bookmark::parse("{\"id\": 7, \"other\": 1, \"uuid\": \"x\"}");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->uuid, "x");
  EXPECT_EQ(b->id, 7u);
  for (const char* bad : {"{\"uuid\":\"x\"}", "{\"uuid\":\"x\",\"id\":1,\"id\":2}", "{\"uuid\":1,\"id\":1}",
                          "{\"uuid\":\"x\",\"id\":-1}", "nonsense", ""}) {
    EXPECT_FALSE(Bookmark::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kv::index
