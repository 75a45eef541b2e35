// Drives that vanish or are swapped under a pass: each case runs in a child process
// with its own mount namespace, where tmpfs volumes are mounted and unmounted.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <sys/statvfs.h>

#include <cstdio>
#include <thread>

#include "index/src/index.h"
#include "core/tests/forked_child.h"
#include "index/tests/test_util.h"
#include "platform/src/disk/mounts.h"
#include "platform/src/drives/volume_id.h"

namespace kv::index {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;
using testing::count;
using testing::TempDir;

// Runs `body` in a child with a private mount namespace; its text (empty for success)
// comes back through a pipe.
std::string in_mount_namespace(const std::function<std::string()>& body) {
  int p[2];
  // Close-on-exec, so that a FUSE daemon started in the child can't hold the pipe open.
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  kv::testing::ForkedChild child([&] {
    ::close(p[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "SKIP";
    } else {
      out = body();
    }
    (void)!::write(p[1], out.data(), out.size());
    return 0;
  });
  ::close(p[1]);
  if (!child.started()) {
    ::close(p[0]);
    return child.report();
  }
  bool complete = false;
  std::string result = kv::testing::read_all(p[0], std::chrono::minutes(4), &complete);
  ::close(p[0]);
  const int status = child.wait(std::chrono::seconds(30));
  if (!complete || status != 0) return "the child failed (" + result + "): " + child.report();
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

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string sh_out(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Mounts the `type` image `img` at `at`: with the kernel's driver when it has one, else
// with the FUSE driver on a loop device (mount.exfat-fuse; fusefat named after its
// device, so that the mount table says where the volume comes from). False: no driver.
bool mount_image(const fs::path& img, const fs::path& at, const std::string& type) {
  if (sh("mount -t " + type + " -o loop " + img.native() + " " + at.native()) == 0) return true;
  std::string loop = sh_out("losetup -f --show " + img.native());
  if (loop.empty()) return false;
  std::string fuse = type == "exfat" ? "mount.exfat-fuse " + loop + " " + at.native()
                                     : "fusefat -o rw+,fsname=" + loop + " " + loop + " " + at.native();
  if (sh(fuse) == 0) return true;
  sh("losetup -d " + loop);
  return false;
}

void unmount_image(const fs::path& img, const fs::path& at) {
  sh("umount " + at.native());
  sh("losetup -j " + img.native() + " -O NAME -n | xargs -r -n1 losetup -d");
}

// The drive as the listing gives it, with its volume id read the way the swapped-volume
// check reads it: from the mount table's source and type.
std::optional<Drive> mounted_drive(const std::string& name, const fs::path& at) {
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
  for (const auto& m : platform::disk::read_mounts()) {
    if (m.mount_point != at) continue;
    auto serial = platform::disk::volume_uuid_of(m.source);
    if (!serial) return std::nullopt;
    return testing::make_drive(name, at, m.fs_type, platform::volume_id_for(m.fs_type, *serial),
                               uint64_t{st.f_blocks} * st.f_frsize);
  }
  return std::nullopt;
}

// Two memory cards with the same label and size but their own serials: two drives with
// their own catalogues, and one put in the other's place is never catalogued as it.
TEST(DriveMounts, CardsWithOneLabelAndSizeKeepTheirOwnCatalogues) {
  struct Case {
    const char* type;
    const char* make_a;  // formats a.img (label CARD)
    const char* make_b;  // formats b.img: same label and size, another serial
  };
  const Case cases[] = {
      {"vfat", "mkfs.vfat -n CARD -i 0896ABCD a.img", "mkfs.vfat -n CARD -i 0896ABCE b.img"},
      {"exfat", "mkfs.exfat -L CARD a.img && tune.exfat -I 0x0896abcd a.img",
       "mkfs.exfat -L CARD b.img && tune.exfat -I 0x0896abce b.img"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string r = in_mount_namespace([&]() -> std::string {
      auto img_a = dir.path() / "a.img", img_b = dir.path() / "b.img", mp = dir.path() / "CARD";
      fs::create_directories(mp);
      struct Cleanup {
        fs::path a, b, at;
        ~Cleanup() {
          unmount_image(a, at);
          unmount_image(b, at);
        }
      } cleanup{img_a, img_b, mp};
      std::string in_dir = "cd " + dir.path().native() + " && truncate -s 32M a.img b.img && ";
      CHECK_OR_SAY(sh(in_dir + c.make_a) == 0 && sh("cd " + dir.path().native() + " && " + c.make_b) == 0);
      if (!mount_image(img_a, mp, c.type)) return "SKIP";
      testing::put(mp / "a1.jpg", "a");
      testing::put(mp / "a2.jpg", "a");
      auto a = mounted_drive("CARD", mp);
      unmount_image(img_a, mp);
      CHECK_OR_SAY(mount_image(img_b, mp, c.type));
      testing::put(mp / "b1.jpg", "b");
      auto b = mounted_drive("CARD", mp);
      CHECK_OR_SAY(a && b && a->volume_id && b->volume_id);
      CHECK_OR_SAY(a->total_bytes == b->total_bytes && a->volume_id != b->volume_id);
      CHECK_OR_SAY(drives::drive_key(*a) != drives::drive_key(*b));

      auto idx = *Index::open(dir.path() / "index", {});
      PassOptions opts;
      opts.background = false;
      auto files = [&] { return idx->read([](db::Connection& conn) { return count(conn, "SELECT count(*) FROM files"); }); };
      // Card B sits where A was listed: a pass for A finds another volume and touches nothing.
      ScanControl c0;
      auto early = idx->scan(*a, opts, c0);
      CHECK_OR_SAY(early.ok() && early->gone && early->added == 0);
      ScanControl c1;
      auto first_b = idx->scan(*b, opts, c1);
      // (FUSE's FAT driver shows the volume label as a file too: counts are relative.)
      CHECK_OR_SAY(first_b.ok() && first_b->complete && first_b->added >= 1);
      unmount_image(img_b, mp);
      CHECK_OR_SAY(mount_image(img_a, mp, c.type));
      ScanControl c2;
      auto first_a = idx->scan(*a, opts, c2);
      CHECK_OR_SAY(first_a.ok() && first_a->complete && first_a->added == first_b->added + 1 && first_a->removed == 0);
      unmount_image(img_a, mp);
      CHECK_OR_SAY(mount_image(img_b, mp, c.type));
      ScanControl c3;
      auto swapped = idx->catalog_dirs(*a, {""}, true, c3);
      CHECK_OR_SAY(swapped.ok() && swapped->second.gone && swapped->second.removed == 0);
      CHECK_OR_SAY(files() == static_cast<int64_t>(first_a->added + first_b->added));
      CHECK_OR_SAY(idx->read([](db::Connection& conn) { return count(conn, "SELECT count(*) FROM drives"); }) == 2);
      unmount_image(img_b, mp);
      return "";
    });
    if (r == "SKIP") {
      ADD_FAILURE() << "no " << c.type << " driver (kernel or FUSE): scripts/deps installs the FUSE ones";
      continue;
    }
    EXPECT_EQ(r, "") << c.type;
  }
}

}  // namespace
}  // namespace kv::index
