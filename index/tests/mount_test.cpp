// Drives that vanish or are swapped under a pass: each case runs in a child process
// with its own mount namespace, where tmpfs volumes are mounted and unmounted.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <thread>

#include "index/src/index.h"
#include "index/tests/test_util.h"

namespace kv::index {
namespace {

namespace fs = std::filesystem;
using testing::count;
using testing::TempDir;

// Runs `body` in a child with a private mount namespace; its text (empty for success)
// comes back through a pipe.
std::string in_mount_namespace(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "SKIP";
    } else {
      out = body();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died";
  return result;
}

bool mount_tmpfs(const fs::path& at) { return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") == 0; }

void fill(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    auto dir = root / ("d" + std::to_string(i / 500));
    fs::create_directories(dir);
    testing::put(dir / (std::to_string(i) + ".jpg"), "x");
  }
}

#define CHECK_OR_SAY(cond) \
  if (!(cond)) return std::string("failed: ") + #cond

TEST(DriveMounts, UnmountedDriveLeftAsEmptyFolderIsGoneNotEmptied) {
  TempDir dir;
  std::string r = in_mount_namespace([&]() -> std::string {
    auto mp = dir.path() / "Card";
    fs::create_directories(mp);
    CHECK_OR_SAY(mount_tmpfs(mp));
    fill(mp, 50);
    auto idx = *Index::open(dir.path() / "index", {});
    Drive drive = testing::make_drive("Card", mp, "tmpfs", std::nullopt, 1);
    PassOptions opts;
    opts.background = false;
    ScanControl c1;
    auto first = idx->scan(drive, opts, c1);
    CHECK_OR_SAY(first.ok() && first->added == 50 && first->complete);
    std::string finished = idx->read([](db::Connection& c) { return testing::text(c, "SELECT scan_finished FROM drives"); });
    CHECK_OR_SAY(::umount(mp.c_str()) == 0);
    // The mount point is now an empty folder of the parent volume.
    ScanControl c2;
    auto second = idx->scan(drive, opts, c2);
    CHECK_OR_SAY(second.ok() && second->gone && !second->complete && second->removed == 0);
    CHECK_OR_SAY(idx->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM files"); }) == 50);
    CHECK_OR_SAY(idx->read([](db::Connection& c) { return testing::text(c, "SELECT scan_finished FROM drives"); }) ==
                 finished);
    ScanControl c3;
    auto batch = idx->catalog_dirs(drive, {"d0"}, true, c3);
    CHECK_OR_SAY(batch.ok() && batch->second.gone && batch->second.removed == 0);
    CHECK_OR_SAY(idx->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM files"); }) == 50);
    return "";
  });
  if (r == "SKIP") GTEST_SKIP() << "no mount namespaces here";
  EXPECT_EQ(r, "");
}

TEST(DriveMounts, VolumeSwappedDuringAWalkStopsItWithoutRemovals) {
  TempDir dir;
  std::string r = in_mount_namespace([&]() -> std::string {
    auto mp = dir.path() / "Card";
    fs::create_directories(mp);
    CHECK_OR_SAY(mount_tmpfs(mp));
    fill(mp, 2500);
    auto idx = *Index::open(dir.path() / "index", {});
    Drive drive = testing::make_drive("Card", mp, "tmpfs", std::nullopt, 1);
    PassOptions opts;
    opts.background = false;
    ScanControl c1;
    auto first = idx->scan(drive, opts, c1);
    CHECK_OR_SAY(first.ok() && first->added == 2500);
    // Touch every file so that the next walk has writes to make, then swap the volume
    // for another (empty) one while it walks.
    for (int i = 0; i < 2500; ++i) {
      testing::put(mp / ("d" + std::to_string(i / 500)) / (std::to_string(i) + ".jpg"), "yy");
    }
    ScanControl c2;
    Result<ScanReport> second = Error("not run");
    std::thread walker([&] { second = idx->scan(drive, opts, c2); });
    while (c2.progress().seen < 1000 && c2.progress().phase < 8)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    bool mid_walk = c2.progress().phase == 1;
    bool swapped = ::umount2(mp.c_str(), MNT_DETACH) == 0 && mount_tmpfs(mp);
    std::ofstream(mp / "other.jpg") << "other volume";
    walker.join();
    CHECK_OR_SAY(swapped);
    CHECK_OR_SAY(mid_walk);
    CHECK_OR_SAY(second.ok());
    CHECK_OR_SAY(second->gone && !second->complete && second->removed == 0);
    CHECK_OR_SAY(idx->read([](db::Connection& c) { return count(c, "SELECT count(*) FROM files"); }) == 2500);
    return "";
  });
  if (r == "SKIP") GTEST_SKIP() << "no mount namespaces here";
  EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace kv::index
