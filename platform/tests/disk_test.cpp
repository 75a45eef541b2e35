/*
 * Checks the disk helpers and the background priority against the running Linux system and small
 * fake files. The mount table and the disk counters are read from temporary files with known
 * numbers; mount roots, /proc and thread priorities are asked of the real kernel.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/src/disk/disk_stats.h"
#include "platform/src/disk/mounts.h"
#include "platform/src/priority/background.h"

namespace kv::platform {
namespace KV_UNITY_ID {

namespace fs = std::filesystem;

fs::path temp_folder(const char* name) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  auto p = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

TEST(Mounts, ReadsTheTableWithEscapedPaths) {
  auto dir = temp_folder("kvmounts");
  std::ofstream(dir / "mountinfo")
      << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
         "40 22 8:17 / /media/u/My\\040Card rw,nosuid master:2 - exfat /dev/sdb1 rw\n"
         "garbage line\n";
  // The malformed third line is skipped rather than failing the read, and \040 is the octal escape
  // for a space.
  auto m = disk::read_mounts(dir / "mountinfo");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].mount_point, "/media/u/My Card");
  EXPECT_EQ(m[1].fs_type, "exfat");
  EXPECT_EQ(m[1].source, "/dev/sdb1");
  EXPECT_EQ(m[1].dev, makedev(8, 17));
  fs::remove_all(dir);
}

TEST(Mounts, MountRootMeansAMountOfThatDevice) {
  auto root_dev = disk::device_of("/");
  ASSERT_TRUE(root_dev.has_value());
  EXPECT_TRUE(disk::is_mount_root("/", *root_dev, std::nullopt));
  // The right path with another device number is refused: both must match.
  EXPECT_FALSE(disk::is_mount_root("/", *root_dev + 1, std::nullopt));
  auto dir = temp_folder("kvmountroot");
  auto dev = disk::device_of(dir);
  ASSERT_TRUE(dev.has_value());
  EXPECT_FALSE(disk::is_mount_root(dir, *dev, std::nullopt));  // a folder, not the root of a mount
  EXPECT_FALSE(disk::is_mount_root(dir / "missing", *dev, std::nullopt));
  fs::remove_all(dir);
}

TEST(DiskStats, SectorsOfReadsAndWritesFromSysBlock) {
  auto dir = temp_folder("kvsysblock");
  fs::create_directories(dir / "sdz");
  std::ofstream(dir / "sdz" / "stat") << "  100 0 2000 10 50 0 3000 20 0 30 30 0 0 0 0\n";
  // Sectors read are the third field and sectors written the seventh: 2000 + 3000 = 5000, times
  // 512 gives 2,560,000 bytes.
  EXPECT_EQ(disk::disk_bytes("sdz", dir), uint64_t{5000} * 512);
  EXPECT_FALSE(disk::disk_bytes("missing", dir).has_value());
  EXPECT_FALSE(disk::disk_bytes("../sdz", dir).has_value());
  // A tmpfs or other file system without a disk has no disk.
  EXPECT_FALSE(disk::disk_for_path("/proc").has_value());
  fs::remove_all(dir);
}

// Linux keeps nice values and I/O classes per thread, so a thread is lowered to nice 19 and the
// idle class (3) while the test's own thread must stay as it was.
TEST(Background, LowersTheCallingThreadOnly) {
  int before = ::getpriority(PRIO_PROCESS, 0);
  int nice = 0, io_class = 0;
  std::thread([&] {
    // A failed ASSERT leaves only the lambda; nice and io_class then stay 0 and the checks after
    // the join fail.
    ASSERT_TRUE(enter_background().ok());
    nice = ::getpriority(PRIO_PROCESS, 0);
    io_class = io_priority_class();
  }).join();
  EXPECT_EQ(nice, 19);
  EXPECT_EQ(io_class, 3);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), before);
  EXPECT_NE(io_priority_class(), 3);
}

}  // namespace
}  // namespace kv::platform
