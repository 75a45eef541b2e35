/*
 * Drives watch::Watcher with a fake stream and a fake clock, then runs the inotify stream on a
 * real folder tree. FakeWatch starts the watcher with a factory whose stream stays silent; send()
 * hands events straight to the watcher's state, and take() moves the clock on and collects the
 * folders that are due, split into deep and shallow lists. The inotify test receives batches
 * through a callback, so a mutex guards the collected events and a condition variable announces
 * them.
 */
#include <gtest/gtest.h>

#include "index/src/watch.h"
#include "index/tests/test_util.h"
#include "platform/src/watch/inotify_stream.h"

namespace kv::index {
namespace KV_UNITY_ID {

namespace pw = platform::watch;
using namespace std::chrono_literals;
using testing::TempDir;

// A stream that does nothing: the test delivers events through the watcher's state.
class FakeStream : public watch::Stream {};

// The change callback captures `this`, so the object must stay where it was built. The watcher is
// declared last and therefore destroyed first, while the clock and the counter still exist.
struct FakeWatch {
  FakeClock clock;
  int changes = 0;
  std::unique_ptr<watch::Watcher> w;
  explicit FakeWatch(const std::filesystem::path& root) {
    auto r = watch::Watcher::start(root, std::nullopt, [this] { ++changes; }, clock,
                                   [](std::shared_ptr<watch::Inner>, std::optional<uint64_t>) {
                                     return Result<std::unique_ptr<watch::Stream>>(std::make_unique<FakeStream>());
                                   });
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    w = std::move(r).value();
  }
  void send(std::vector<pw::Event> events) { w->inner().deliver(events); }
  watch::Changes take() {
    clock.advance(2s);
    auto c = w->take_ready(2s, 10s);
    return c ? *c : watch::Changes{{"<none>"}, {}, 0};
  }
};

TEST(Watching, PathsBelowTheRootOnlyAndFilteredFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "Media");
  FakeWatch f(dir.path() / "Media/");
  std::string root = f.w->root();
  // The slash at the end of the given folder is dropped, so event paths can be compared with root
  // + "/".
  EXPECT_EQ(root, (dir.path() / "Media").string());
  f.send({{root + "Backup/x", 0, 1},      // a sibling whose name begins with the root's
          {root + "/a/.git/objects", 0, 2},
          {root + "/node_modules/x", 0, 3},
          {root + "/Music/.hidden", 0, 4}});
  // A batch in which no event counts must not call back at all.
  EXPECT_EQ(f.changes, 0);
  EXPECT_FALSE(f.w->due(2s, 10s).has_value());
  // The deep "a" takes in "a/b", while "ab" only shares its first letter and stays a folder of its
  // own. The root with a slash becomes the empty path. Four events in one batch make one callback,
  // and the newest id, 8, goes with the changes.
  f.send({{root + "/a/b", 0, 5}, {root + "/a", pw::kMustScanSubDirs, 6}, {root + "/ab", 0, 7}, {root + "/", 0, 8}});
  EXPECT_EQ(f.changes, 1);
  auto c = f.take();
  EXPECT_EQ(c.deep, (std::vector<std::string>{"a"}));
  EXPECT_EQ(c.shallow, (std::vector<std::string>{"", "ab"}));
  EXPECT_EQ(c.id, 8u);
}

TEST(Watching, DroppedEventsMakeTheWholeDriveDeep) {
  TempDir dir;
  FakeWatch f(dir.path());
  std::string root = f.w->root();
  // Each case follows a plain change in "q". Dropped events at the root or outside it make the
  // whole root deep, which swallows "q"; dropped events at x/y make only x/y deep and leave "q"
  // shallow. A changed root is deep as a whole even when the event names x/y.
  struct Case {
    std::string path;
    uint32_t flags;
    std::vector<std::string> deep;
    std::vector<std::string> shallow;
  } cases[] = {
      {root, pw::kKernelDropped, {""}, {}},
      {"/elsewhere", pw::kUserDropped, {""}, {}},
      {root + "/x/y", pw::kKernelDropped, {"x/y"}, {"q"}},
      {root + "/x/y", pw::kRootChanged, {""}, {}},
      {"/elsewhere", 0, {"<none>"}, {}},
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    f.send({{root + "/q", 0, 0}, {c.path, c.flags, ++id}});
    auto got = f.take();
    if (c.deep == std::vector<std::string>{"<none>"}) {
      EXPECT_EQ(got.deep, (std::vector<std::string>{}));
      EXPECT_EQ(got.shallow, (std::vector<std::string>{"q"}));
      continue;
    }
    EXPECT_EQ(got.deep, c.deep) << c.path;
    EXPECT_EQ(got.shallow, c.shallow) << c.path;
  }
}

TEST(Watching, SettleAndMaximumDelay) {
  TempDir dir;
  FakeWatch f(dir.path());
  std::string root = f.w->root();
  EXPECT_FALSE(f.w->idle_id().has_value());
  // A folder changing every second goes out 10 s after its first change.
  for (int s = 0; s < 10; ++s) {
    f.send({{root + "/busy", 0, static_cast<uint64_t>(s + 1)}});
    // Changes 1 s apart never reach the 2 s settle time. After the tenth step the first change is
    // 10 s old, and the maximum delay releases the folder.
    EXPECT_FALSE(f.w->take_ready(2s, 10s).has_value()) << s;
    EXPECT_FALSE(f.w->idle_id().has_value());
    f.clock.advance(1s);
  }
  auto c = f.w->take_ready(2s, 10s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->shallow, (std::vector<std::string>{"busy"}));
  // With nothing waiting any more, the idle id is that of the last event sent, 10.
  EXPECT_EQ(f.w->idle_id(), 10u);
  EXPECT_TRUE(f.w->last_change_at().has_value());
  // A quiet folder goes out after the settle time.
  f.send({{root + "/calm", 0, 11}});
  f.clock.advance(1999ms);
  EXPECT_FALSE(f.w->take_ready(2s, 10s).has_value());
  // The settle time counts as reached at exactly 2000 ms.
  f.clock.advance(1ms);
  EXPECT_TRUE(f.w->take_ready(2s, 10s).has_value());
}

TEST(Watching, StartFailuresAndTrustworthyHistories) {
  auto r = watch::Watcher::start("/no/such/folder", std::nullopt, [] {});
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(r.error().to_string().rfind("can't watch /no/such/folder: ", 0), 0u) << r.error().to_string();
  for (const char* yes : {"apfs", "APFS", "hfs"}) EXPECT_TRUE(watch::history_is_trustworthy(yes)) << yes;
  for (const char* no : {"exfat", "msdos", "", "ext4"}) EXPECT_FALSE(watch::history_is_trustworthy(no)) << no;
}

// The inotify stream on a real tree: new folders come deep, files as their folder's
// change, a lost queue as dropped, the root's removal as a changed root.
TEST(InotifyStream, ReportsFoldersOfChanges) {
  TempDir dir;
  // Expected paths are built from this string, so links in the temporary folder's own path are
  // resolved first.
  auto root = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(root + "/old/inner");
  std::mutex mu;
  std::vector<pw::Event> got;
  std::condition_variable cv;
  // The stream is declared after the mutex, the list and the condition variable that its callback
  // uses, so it is destroyed before them.
  auto s = pw::InotifyStream::start(
      root,
      [&](const std::vector<pw::Event>& batch) {
        std::lock_guard lock(mu);
        got.insert(got.end(), batch.begin(), batch.end());
        cv.notify_all();
      },
      {}, 100ms);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  testing::write_file(root + "/old/inner/a.jpg", "x");
  std::filesystem::create_directories(root + "/new/sub");
  // Must be called with the mutex held. Flags of 0 match an event with whatever flags it has.
  auto has = [&](const std::string& path, uint32_t flags) {
    for (const auto& e : got) {
      if (e.path == path && (e.flags & flags) == flags) return true;
    }
    return false;
  };
  {
    std::unique_lock lock(mu);
    // Waiting releases the mutex, so the callback can add events. The result isn't tested here
    // because the two checks below tell which event is absent.
    cv.wait_for(lock, 5s, [&] { return has(root + "/old/inner", 0) && has(root + "/new", pw::kMustScanSubDirs); });
    EXPECT_TRUE(has(root + "/old/inner", 0));
    EXPECT_TRUE(has(root + "/new", pw::kMustScanSubDirs));
  }
  // The new folder is watched too.
  testing::write_file(root + "/new/sub/b.jpg", "x");
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return has(root + "/new/sub", 0); }));
    // Ids must rise strictly over the whole run, across batches too.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].id, got[i - 1].id);
  }
  std::filesystem::remove_all(root);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return has(root, pw::kRootChanged); }));
  }
}

}  // namespace
}  // namespace kv::index
