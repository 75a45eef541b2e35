#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/src/json.h"
#include "core/src/process.h"
#include "core/tests/temp_dir.h"
#include "platform/src/drives/linux_volumes.h"
#include "platform/src/drives/mountinfo.h"

namespace kv::platform {
namespace {

namespace stdfs = std::filesystem;
using kv::testing::TempDir;

TEST(Mountinfo, ParsesEntriesAndUndoesEscapes) {
  const char* text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "90 27 8:17 / /media/ann/My\\040Photos\\134x rw,nosuid shared:45 master:1 - exfat /dev/sdb1 ro,uid=1000\n"
      "91 27 0:50 /sub /mnt/ro ro,relatime - tmpfs tmpfs\n"
      "garbage line\n"
      "92 27 x:1 / /mnt/bad rw - ext4 /dev/x rw\n"
      "93 27 0:51 / /mnt/net rw - nfs4 server:/export rw\n";
  auto entries = parse_mountinfo(text);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].dev_major, 254u);
  EXPECT_FALSE(entries[0].read_only());
  EXPECT_EQ(entries[1].mount_point, "/media/ann/My Photos\\x");
  EXPECT_EQ(entries[1].fs_type, "exfat");
  EXPECT_EQ(entries[1].source, "/dev/sdb1");
  EXPECT_EQ(entries[1].dev_minor, 17u);
  EXPECT_TRUE(entries[1].read_only());  // read-only super block
  EXPECT_EQ(entries[2].root, "/sub");
  EXPECT_TRUE(entries[2].read_only());
  EXPECT_EQ(entries[2].super_options, "");
  EXPECT_TRUE(is_network_fs(entries[3].fs_type));
  EXPECT_FALSE(is_network_fs("ext4"));
  EXPECT_EQ(unescape_mount_field("a\\011b\\012\\\\04"), "a\tb\n\\\\04");
}

// A small sysfs tree: the device links under dev/block lead into devices/, like the kernel's.
class FakeSysfs : public ::testing::Test {
 protected:
  void device(const std::string& dev, const std::string& real) {
    stdfs::create_directories(tmp_ / "sys" / real);
    stdfs::create_directories(tmp_ / "sys/dev/block");
    stdfs::create_directory_symlink(tmp_ / "sys" / real, tmp_ / "sys/dev/block" / dev);
  }
  void file(const std::string& path, const std::string& text) {
    stdfs::create_directories((tmp_ / "sys" / path).parent_path());
    std::ofstream(tmp_ / "sys" / path) << text;
  }
  std::optional<drives::DiskDescription> describe(uint32_t major, uint32_t minor) {
    return describe_from_sysfs(tmp_ / "sys", major, minor);
  }
  TempDir tmp_;
};

TEST_F(FakeSysfs, TellsHowADeviceIsConnected) {
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  device("8:17", usb + "/sdb1");
  file(usb + "/sdb1/partition", "1\n");
  file(usb + "/removable", "1\n");
  file(usb + "/device/model", "Cruzer Blade    \n");

  const std::string nvme = "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
  device("259:2", nvme + "/nvme0n1p2");
  file(nvme + "/nvme0n1p2/partition", "2\n");
  file(nvme + "/removable", "0\n");

  const std::string sata = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  device("8:2", sata + "/sda2");
  file(sata + "/sda2/partition", "2\n");
  file(sata + "/removable", "0\n");
  // An encrypted volume on the SATA disk: device-mapper, its slave is sda2.
  device("253:0", "devices/virtual/block/dm-0");
  stdfs::create_directories(tmp_ / "sys/devices/virtual/block/dm-0/slaves/sda2");
  stdfs::create_directories(tmp_ / "sys/class/block");
  stdfs::create_directory_symlink(tmp_ / "sys" / sata / "sda2", tmp_ / "sys/class/block/sda2");

  device("7:3", "devices/virtual/block/loop3");
  file("devices/virtual/block/loop3/removable", "0\n");
  device("252:0", "devices/virtual/block/zram0");

  struct Case {
    uint32_t major, minor;
    std::optional<std::string> protocol, model;
    std::optional<bool> internal;
    std::optional<std::string> shown;  // the protocol after the probe's rules
    bool skip;
  };
  const Case cases[] = {
      {8, 17, "USB", "Cruzer Blade", false, "USB", false},
      {259, 2, "PCI-Express", std::nullopt, true, "Internal", false},
      {253, 0, "SATA", std::nullopt, true, "Internal", false},
      {7, 3, "Disk Image", std::nullopt, true, "Disk Image", true},
      {252, 0, "Virtual Interface", std::nullopt, std::nullopt, "Virtual Interface", true},
  };
  for (const auto& c : cases) {
    auto d = describe(c.major, c.minor);
    ASSERT_TRUE(d) << c.major << ":" << c.minor;
    EXPECT_EQ(d->protocol, c.protocol) << c.major << ":" << c.minor;
    EXPECT_EQ(d->model, c.model) << c.major << ":" << c.minor;
    EXPECT_EQ(d->internal, c.internal) << c.major << ":" << c.minor;
    auto p = drives::probe(d);
    EXPECT_EQ(p.protocol, c.shown) << c.major << ":" << c.minor;
    EXPECT_EQ(p.skip, c.skip) << c.major << ":" << c.minor;
  }
  EXPECT_FALSE(describe(8, 99));
}

// `kvtool drives` in a private mount namespace: tmpfs and loop mounts under /mnt
// (hidden from the rest of the system) come out as the drive list's rules say.
TEST(KvtoolDrives, ListsTheMountsOfAPrivateNamespace) {
  const std::string kvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
  if (!stdfs::exists(kvtool)) GTEST_SKIP() << "kvtool is not built";
  auto probe = process::run({.program = "/usr/bin/unshare", .args = {"-m", "--propagation", "private", "true"}});
  if (!probe.ok() || !probe->success()) GTEST_SKIP() << "unshare -m is not permitted here";

  TempDir tmp;
  const std::string script = R"(
set -e
mount -t tmpfs -o size=1m tmpfs /mnt
mkdir '/mnt/Photos 1' /mnt/zeta /mnt/Recovery /mnt/ro /mnt/img /mnt/Alpha
mount -t tmpfs -o size=4m tmpfs '/mnt/Photos 1'
mkdir '/mnt/Photos 1/Inner'
mount -t tmpfs -o size=1m tmpfs '/mnt/Photos 1/Inner'
mount -t tmpfs -o size=2m tmpfs /mnt/zeta
mount -t tmpfs -o size=2m tmpfs /mnt/Alpha
mount -t tmpfs -o size=1m tmpfs /mnt/Recovery
mount -t tmpfs -o ro,size=3m tmpfs /mnt/ro
loop=no
if /usr/sbin/mkfs.ext4 -q -L IMAGE "$IMG" 2>/dev/null && mount -o loop "$IMG" /mnt/img 2>/dev/null; then loop=yes; fi
echo "$loop"
exec "$KVTOOL" drives
)";
  {
    std::ofstream img(tmp / "image.ext4", std::ios::binary);
    img.seekp(8 * 1024 * 1024 - 1);
    img.put('\0');
  }
  auto run = process::run({.program = "/usr/bin/unshare",
                           .args = {"-m", "--propagation", "private", "/bin/sh", "-c", script},
                           .time_limit = std::chrono::seconds(30),
                           .extra_env = {"KVTOOL=" + kvtool, "IMG=" + (tmp / "image.ext4").string()}});
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  ASSERT_TRUE(run->success()) << run->err;
  auto newline = run->out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  bool loop_mounted = run->out.substr(0, newline) == "yes";
  auto parsed = json::parse(run->out.substr(newline + 1));
  ASSERT_TRUE(parsed.ok()) << run->out;
  json::Json list = parsed->to_json();

  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d["name"].get<std::string>());
  // The boot volume first, then by lower-cased name; Recovery, nested mounts, /mnt
  // itself and the loop-mounted image are left out.
  ASSERT_EQ(names.size(), 5u) << run->out;
  EXPECT_EQ(list[0]["mount_point"], "/");
  EXPECT_EQ(list[0]["external"], false);
  EXPECT_EQ(list[0]["read_only"], false);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
            (std::vector<std::string>{"Alpha", "Photos 1", "ro", "zeta"}));
  const auto& photos = list[2];
  EXPECT_EQ(photos["mount_point"], "/mnt/Photos 1");
  EXPECT_EQ(photos["file_system"], "tmpfs");
  EXPECT_EQ(photos["total_bytes"], 4u * 1024 * 1024);
  EXPECT_EQ(photos["volume_id"], nullptr);
  EXPECT_EQ(photos["protocol"], nullptr);
  EXPECT_EQ(photos["external"], true);
  EXPECT_EQ(photos["read_only"], false);
  EXPECT_EQ(list[3]["read_only"], true);
  EXPECT_EQ(list[3]["total_bytes"], 3u * 1024 * 1024);
  if (!loop_mounted) std::cerr << "note: no loop device here; the disk-image case was not exercised\n";
}

}  // namespace
}  // namespace kv::platform
