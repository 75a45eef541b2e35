/*
 * Checks how drives are found and described on Linux, from the mount table to the finished drive
 * list. The mountinfo parser and the volume ids are tested on plain strings. The FakeSysfs tests
 * build a sysfs tree, and where needed a dev folder with udev links, in a temporary folder; the
 * code under test is given those paths in place of /sys and /dev. What it describes then goes
 * through drives::probe() or drives::list_drives(), so the rules that decide what a user sees are
 * covered too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/tests/temp_dir.h"
#include "platform/src/drives/linux_volumes.h"
#include "platform/src/drives/mountinfo.h"
#include "platform/src/drives/volume_id.h"

namespace kv::platform {
namespace KV_UNITY_ID {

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
  // Two of the six lines are dropped: the garbage, and the one whose major number is "x".
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].dev_major, 254u);
  EXPECT_FALSE(entries[0].read_only());
  EXPECT_EQ(entries[1].mount_point, "/media/ann/My Photos\\x");
  EXPECT_EQ(entries[1].fs_type, "exfat");
  EXPECT_EQ(entries[1].source, "/dev/sdb1");
  EXPECT_EQ(entries[1].dev_minor, 17u);
  // The mount itself says rw; the ro comes from the options after the dash. The tmpfs entry is the
  // reverse case: ro on the mount, and no super block options at all, which must read as an empty
  // string.
  EXPECT_TRUE(entries[1].read_only());  // read-only super block
  EXPECT_EQ(entries[2].root, "/sub");
  EXPECT_TRUE(entries[2].read_only());
  EXPECT_EQ(entries[2].super_options, "");
  EXPECT_TRUE(is_network_fs(entries[3].fs_type));
  EXPECT_FALSE(is_network_fs("ext4"));
  // \011 and \012 become tab and line feed. The tail, two backslashes and 04, stays as it is,
  // since neither backslash is followed by three octal digits.
  EXPECT_EQ(unescape_mount_field("a\\011b\\012\\\\04"), "a\tb\n\\\\04");
}

// A small sysfs tree: the device links under dev/block lead into devices/, like the kernel's.
class FakeSysfs : public ::testing::Test {
 protected:
  // Creates the folder `real` and a link to it named by the device number, so a lookup of "8:17"
  // arrives at a path whose parents tell the bus.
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
  // The partition folder sdb1 holds only its number; removable and model lie one level up, on the
  // whole disk. The model is padded with spaces, which must be gone from the result.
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
  // The way from 253:0 to its bus: dm-0 lists sda2 among its slaves, class/block/sda2 links to the
  // real partition, and that path runs through ata1. So the encrypted volume is expected to say
  // SATA like the disk below it.
  stdfs::create_directories(tmp_ / "sys/devices/virtual/block/dm-0/slaves/sda2");
  stdfs::create_directories(tmp_ / "sys/class/block");
  stdfs::create_directory_symlink(tmp_ / "sys" / sata / "sda2", tmp_ / "sys/class/block/sda2");

  device("7:3", "devices/virtual/block/loop3");
  file("devices/virtual/block/loop3/removable", "0\n");
  // Unlike loop3, zram0 gets no removable file, so whether it is internal stays unknown instead of
  // becoming true.
  device("252:0", "devices/virtual/block/zram0");

  struct Case {
    uint32_t major, minor;
    std::optional<std::string> protocol, model;
    std::optional<bool> internal;
    std::optional<std::string> shown;  // the protocol after the probe's rules
    bool skip;
  };
  // `shown` differs from `protocol` only for the internal PCI-Express and SATA disks, which become
  // "Internal". The loop and zram devices keep their protocol but are to be skipped as drives.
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
  // No link was made for 8:99, so there is nothing to describe.
  EXPECT_FALSE(describe(8, 99));
}

TEST_F(FakeSysfs, NamesTheBootVolumeFromUdevLinks) {
  const std::string sata = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  device("8:1", sata + "/sda1");
  file(sata + "/sda1/partition", "1\n");
  file(sata + "/sda1/uevent", "MAJOR=8\nMINOR=1\nDEVNAME=sda1\nDEVTYPE=partition\n");
  file(sata + "/removable", "0\n");
  auto dev = tmp_ / "dev";
  stdfs::create_directories(dev / "disk/by-uuid");
  stdfs::create_directories(dev / "disk/by-label");
  // Plain files stand in for the device nodes, which is enough for the links below to resolve. The
  // link to sda2 is a decoy: the boot volume is sda1 and must not pick up its id.
  std::ofstream(dev / "sda1") << "";
  std::ofstream(dev / "sda2") << "";
  stdfs::create_symlink("../../sda2", dev / "disk/by-uuid/00000000-0000-0000-0000-000000000000");
  stdfs::create_symlink("../../sda1", dev / "disk/by-uuid/3f2a6b1c-0d4e-4f5a-8b9c-0123456789ab");
  // udev writes a space in a link name as \x20; the drive's name must have it decoded.
  stdfs::create_symlink("../../sda1", dev / "disk/by-label/My\\x20Root");
  // The first mount point is the real / of the machine running the test, so its size can be
  // measured and total_bytes is above 0.
  std::ofstream(tmp_ / "mountinfo") << "27 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
                                       "28 27 8:1 / /mnt/gone rw - ext4 /dev/sda1 rw\n"
                                       "29 27 0:40 / /mnt/net rw - nfs4 server:/x rw\n";
  LinuxVolumeSource source({.mountinfo = tmp_ / "mountinfo", .sys = tmp_ / "sys", .dev = dev, .user = "ann",
                            .use_blkid = false});
  auto drives = drives::list_drives(source);
  ASSERT_EQ(drives.size(), 1u);  // /mnt/gone can't be measured; network mounts are no drives
  EXPECT_EQ(drives[0].name, "My Root");
  EXPECT_EQ(drives[0].mount_point, "/");
  EXPECT_EQ(drives[0].file_system, "ext4");
  // The same id as the by-uuid link, in upper case.
  EXPECT_EQ(drives[0].volume_id, "3F2A6B1C-0D4E-4F5A-8B9C-0123456789AB");
  EXPECT_EQ(drives[0].protocol, "Internal");
  EXPECT_GT(drives[0].total_bytes, 0u);
  EXPECT_FALSE(drives[0].external);
}

// A file system with a real UUID keeps it, only in upper case. A short serial is turned into a
// name-based UUID from the file system family and the serial, so the same card gives the same id
// whichever driver mounts it.
TEST(VolumeId, RealUuidsAsTheyAreShortSerialsByFamilyAndSerial) {
  const auto fat = volume_id_for("vfat", "0896-9BEB");
  ASSERT_TRUE(fat);
  EXPECT_TRUE(drives::uuid_text(*fat)) << *fat;
  EXPECT_EQ(*fat, drives::uuid_text(*fat));  // upper case
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
  // version.
  EXPECT_EQ((*fat)[14], '5');                // a name-based (SHA-1) UUID
  struct Case {
    const char* type;
    const char* serial;
    const char* same_as_type;    // must give the same id as this family...
    const char* same_as_serial;  // ...with this serial
  };
  // Letter case is ignored in both type and serial, and msdos and ntfs3 count as vfat and ntfs.
  // For fuseblk, which doesn't name the file system, the shape of the serial decides: 16 hex
  // digits mean ntfs, four and four mean exfat.
  const Case same[] = {
      {"msdos", "0896-9BEB", "vfat", "0896-9BEB"},
      {"VFAT", "0896-9beb", "vfat", "0896-9BEB"},
      {"ntfs3", "1A2B3C4D5E6F7A8B", "ntfs", "1A2B3C4D5E6F7A8B"},
      {"fuseblk", "1a2b3c4d5e6f7a8b", "ntfs", "1A2B3C4D5E6F7A8B"},
      {"fuseblk", "0896-9BEB", "exfat", "0896-9BEB"},
  };
  for (const auto& c : same)
    EXPECT_EQ(volume_id_for(c.type, c.serial), volume_id_for(c.same_as_type, c.same_as_serial)) << c.type << " " << c.serial;
  // The same struct with the opposite demand: here the last two fields name a pair that must give
  // a different id.
  const Case apart[] = {
      {"vfat", "0896-9BEB", "exfat", "0896-9BEB"},  // same serial, another file system
      {"vfat", "0896-9BEB", "vfat", "0896-9BEC"},   // same label and size, another card
      {"ntfs", "1A2B3C4D5E6F7A8B", "iso9660", "1A2B3C4D5E6F7A8B"},
  };
  for (const auto& c : apart)
    EXPECT_NE(volume_id_for(c.type, c.serial), volume_id_for(c.same_as_type, c.same_as_serial)) << c.type << " " << c.serial;
  EXPECT_EQ(volume_id_for("ext4", "3f2a6b1c-0d4e-4f5a-8b9c-0123456789ab"), "3F2A6B1C-0D4E-4F5A-8B9C-0123456789AB");
  // Without a serial there is no id, rather than one that cards without a serial would share.
  EXPECT_EQ(volume_id_for("vfat", ""), std::nullopt);
}

TEST_F(FakeSysfs, GivesMemoryCardsAVolumeIdFromTheirSerial) {
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  device("8:17", usb + "/sdb1");
  file(usb + "/sdb1/partition", "1\n");
  file(usb + "/sdb1/uevent", "MAJOR=8\nMINOR=17\nDEVNAME=sdb1\nDEVTYPE=partition\n");
  file(usb + "/removable", "1\n");
  auto dev = tmp_ / "dev";
  stdfs::create_directories(dev / "disk/by-uuid");
  std::ofstream(dev / "sdb1") << "";
  stdfs::create_symlink("../../sdb1", dev / "disk/by-uuid/0896-9BEB");
  // No mount table is given: describe() is called directly with a Volume filled in by hand.
  LinuxVolumeSource source({.sys = tmp_ / "sys", .dev = dev, .user = "ann",
                            .use_blkid = false});
  drives::Volume v;
  v.file_system = "vfat";
  v.mount_point = "/media/ann/CARD";
  v.dev_major = 8;
  v.dev_minor = 17;
  auto d = source.describe(v);
  ASSERT_TRUE(d);
  // The serial comes from the name of the by-uuid link, the family from the volume's file system;
  // probe() must then pass the id on unchanged.
  EXPECT_EQ(d->volume_uuid, volume_id_for("vfat", "0896-9BEB"));
  EXPECT_EQ(drives::probe(d).volume_id, d->volume_uuid);
}

}  // namespace
}  // namespace kv::platform
