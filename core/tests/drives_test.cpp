/*
 * Checks how mounted volumes become the drives a user is shown, from the single rules up to the
 * finished list. is_user_visible judges a mount point and probe a device description; list_drives
 * applies such rules to what a VolumeSource reports, here a FakeSource filled by hand in place of
 * the machine's mounts. The list tests then look at order, duplicates, names and details. The last
 * test pins equality, the JSON form and the order of paths.
 */
#include "core/src/drives.h"

#include <gtest/gtest.h>

#include <map>

namespace kv::drives {
namespace KV_UNITY_ID {

// A volume listing and its device descriptions, keyed by mount point.
class FakeSource : public VolumeSource {
 public:
  std::vector<Volume> list;
  std::map<std::string, DiskDescription> descriptions;
  // Has to match the folder under /media in the list tests, or their volumes there would count as
  // another user's.
  std::string user_name = "ann";

  std::vector<Volume> volumes() override { return list; }
  std::optional<DiskDescription> describe(const Volume& v) override {
    // Looked up by the exact spelling of the mount point: a description stored for "/mnt/Stick" is
    // not found for "/mnt/Stick/".
    auto it = descriptions.find(v.mount_point.string());
    if (it == descriptions.end()) return std::nullopt;
    return it->second;
  }
  std::string user() override { return user_name; }
};

// Half of the total is free, so a volume of 2000 bytes reports 1000 available; a total of 0 makes
// one with no capacity.
Volume vol(std::string mount, std::string label = "", uint64_t total = 1000, bool ro = false) {
  return Volume{.name = std::move(label), .file_system = "ext4", .mount_point = std::move(mount),
                .total_bytes = total, .available_bytes = total / 2, .read_only = ro};
}

std::vector<std::string> names(const std::vector<Drive>& drives) {
  std::vector<std::string> out;
  for (const auto& d : drives) out.push_back(d.name);
  return out;
}

TEST(DriveRules, WhichMountPointsTheUserSees) {
  struct Case {
    const char* path;
    bool visible;
  };
  // Under /mnt a drive sits exactly one level down; under /media and /run/media it sits one level
  // below the user's own folder. Doubled and trailing separators make no difference, while a
  // relative path never matches. The name Recovery is hidden only in that exact case.
  const Case cases[] = {
      {"/", true},
      {"/media/ann/Photos", true},
      {"/media/ann/Photos/", true},
      {"/run/media/ann/Stick", true},
      {"/mnt/Backup", true},
      {"/mnt//Backup", true},
      {"/mnt/recovery", true},
      {"/mnt/Recovery", false},
      {"/media/ann/Recovery", false},
      {"/media/bob/Photos", false},   // another user's drives
      {"/media/Photos", false},
      {"/mnt", false},
      {"/mnt/Backup/Inner", false},
      {"/home", false},
      {"/boot/efi", false},
      {"mnt/Backup", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_user_visible(c.path, "ann"), c.visible) << c.path;
  // Without a user name there is no folder of one's own under /media, but /mnt doesn't depend on
  // the user.
  EXPECT_FALSE(is_user_visible("/media/ann/Photos", ""));
  EXPECT_TRUE(is_user_visible("/mnt/Photos", ""));
  // A user name holding path components must not be resolved into somebody's folder.
  EXPECT_FALSE(is_user_visible("/media/x/Photos", "../x"));
}

TEST(DriveRules, ProbeOfADescription) {
  struct Case {
    const char* what;
    std::optional<DiskDescription> description;
    Probe want;
  };
  // A description gives the volume id, protocol, model and whether the device is internal; a Probe
  // gives the id, protocol and whether to skip the volume. Being internal turns PCI-Express into
  // "Internal" but leaves USB alone. Skipping can come from the protocol, compared after trimming,
  // or from the model, in which case the protocol is still reported as it was.
  const Case cases[] = {
      {"no description", std::nullopt, {}},
      {"usb stick", DiskDescription{"3f2a6b1c-0d4e-4f5a-8b9c-0123456789ab", "USB", "Cruzer", false},
       {"3F2A6B1C-0D4E-4F5A-8B9C-0123456789AB", "USB", false}},
      {"internal nvme", DiskDescription{std::nullopt, "PCI-Express", "Samsung SSD", true}, {std::nullopt, "Internal", false}},
      {"internal usb stays usb", DiskDescription{std::nullopt, "USB", std::nullopt, true}, {std::nullopt, "USB", false}},
      {"external sata stays sata", DiskDescription{std::nullopt, "SATA", std::nullopt, false}, {std::nullopt, "SATA", false}},
      {"fat serial is no uuid", DiskDescription{"ABCD-1234", "USB", std::nullopt, false}, {std::nullopt, "USB", false}},
      {"protocol trimmed, blank is none", DiskDescription{std::nullopt, "  \t ", "  ", std::nullopt}, {}},
      {"disk image", DiskDescription{std::nullopt, "Disk Image", std::nullopt, false}, {std::nullopt, "Disk Image", true}},
      {"virtual", DiskDescription{std::nullopt, " Virtual Interface ", std::nullopt, false}, {std::nullopt, "Virtual Interface", true}},
      {"model names a disk image", DiskDescription{std::nullopt, "USB", "Apple Disk Image Media", false}, {std::nullopt, "USB", true}},
      {"model case matters", DiskDescription{std::nullopt, "USB", "disk image", false}, {std::nullopt, "USB", false}},
  };
  for (const auto& c : cases) {
    Probe p = probe(c.description);
    EXPECT_EQ(p.volume_id, c.want.volume_id) << c.what;
    EXPECT_EQ(p.protocol, c.want.protocol) << c.what;
    EXPECT_EQ(p.skip, c.want.skip) << c.what;
  }
}

TEST(DriveList, BootVolumeFirstThenByLowerCasedName) {
  FakeSource src;
  // "/" stands third here, so its first place in the result comes from the ordering and not from
  // the listing.
  src.list = {vol("/media/ann/zeta"), vol("/mnt/beta"), vol("/", ""), vol("/media/ann/Alpha"),
              vol("/mnt/\xc3\x89t\xc3\xa9"), vol("/mnt/alpha")};
  auto drives = list_drives(src);
  // "Computer" for an unnamed boot volume; non-ASCII after ASCII; equal lower-cased
  // names keep their mount-point order.
  EXPECT_EQ(names(drives), (std::vector<std::string>{"Computer", "Alpha", "alpha", "beta", "zeta",
                                                    "\xc3\x89t\xc3\xa9"}));
  EXPECT_EQ(drives[1].mount_point, "/media/ann/Alpha");
  EXPECT_FALSE(drives[0].external);
  // No descriptions are set in this test, so external has to follow from the volume itself.
  for (size_t i = 1; i < drives.size(); ++i) EXPECT_TRUE(drives[i].external);
}

TEST(DriveList, LeavesOutWhatIsNoDrive) {
  FakeSource src;
  // Three of these ten stay. Recovery, the nested folder and /home fail the mount-point rule, the
  // empty volume has a total of 0, the image and zram are skipped for their protocols, and the
  // second Stick is the first one's path with a trailing separator.
  src.list = {vol("/", "rootfs", 5000, true), vol("/mnt/Recovery"), vol("/mnt/Backup/Inner"), vol("/home"),
              vol("/mnt/empty", "", 0), vol("/mnt/image"), vol("/mnt/zram"), vol("/mnt/recovery"),
              vol("/mnt/Stick", "LABEL", 2000, true), vol("/mnt/Stick/", "again", 3000)};
  src.descriptions["/mnt/image"] = {std::nullopt, "Disk Image", std::nullopt, false};
  src.descriptions["/mnt/zram"] = {std::nullopt, "Virtual Interface", std::nullopt, false};
  src.descriptions["/mnt/Stick"] = {"00000000-0000-0000-0000-00000000000a", "USB", "Cruzer", false};
  auto drives = list_drives(src);
  ASSERT_EQ(names(drives), (std::vector<std::string>{"rootfs", "recovery", "Stick"}));
  // The boot volume is never read-only; its label names it.
  EXPECT_FALSE(drives[0].read_only);
  // Duplicates: the first listed mount point wins; the name is the folder's, not the label.
  const Drive& stick = drives[2];
  // The sizes tell the two listings apart: 2000 belongs to the first, 3000 to the second.
  EXPECT_EQ(stick.total_bytes, 2000u);
  EXPECT_TRUE(stick.read_only);
  // The id was described with a lower-case final "a"; it is upper-cased on the way through probe.
  EXPECT_EQ(stick.volume_id, "00000000-0000-0000-0000-00000000000A");
  EXPECT_EQ(stick.protocol, "USB");
  EXPECT_EQ(stick.available_bytes, 1000u);
  // Without a description a volume is still listed, without details.
  EXPECT_EQ(drives[1].volume_id, std::nullopt);
  EXPECT_EQ(drives[1].protocol, std::nullopt);
}

TEST(DriveList, EqualityAndJson) {
  Drive a{.name = "Photos", .mount_point = "/mnt/Photos", .file_system = "exfat", .total_bytes = 10,
          .available_bytes = 5, .external = true};
  Drive b = a;
  // Mount points are compared as paths, so a trailing separator keeps two drives equal, while a
  // change in free space alone makes them differ.
  b.mount_point = "/mnt/Photos/";
  EXPECT_EQ(a, b);
  b.available_bytes = 4;
  EXPECT_NE(a, b);
  // The text is compared whole, which fixes the order of the keys and keeps absent details as null
  // instead of dropping them.
  EXPECT_EQ(json::compact(to_json(a)),
            R"({"name":"Photos","mount_point":"/mnt/Photos","file_system":"exfat","volume_id":null,)"
            R"("protocol":null,"total_bytes":10,"available_bytes":5,"external":true,"read_only":false})");
  EXPECT_LT(compare_paths("/mnt/a", "/mnt/a/b"), 0);
  EXPECT_LT(compare_paths("/", "/a"), 0);
  // The first differing component decides before length does: "b" comes after "a", although the
  // other path is deeper.
  EXPECT_GT(compare_paths("/mnt/b", "/mnt/a/z"), 0);
  EXPECT_LT(compare_paths("/mnt/Z", "/mnt/a"), 0);  // bytes, not case-folded
  EXPECT_EQ(compare_paths("/mnt/a/", "/mnt//a"), 0);
}

}  // namespace
}  // namespace kv::drives
