/*
 * Builds the list of mounted volumes and describes the hardware behind each one. volumes() filters
 * the parsed mount table, takes sizes from statvfs and settles the device number, which describe()
 * later uses as its key into sysfs and into identity(). identity() finds UUID and label through
 * udev's links first and a libblkid probe second, and keeps the result in a map shared by both
 * paths. The user name is likewise looked up once per source. The free list_drives() builds a new
 * source for each call, so neither outlives one listing.
 */
#include "platform/src/drives/linux_volumes.h"

#include <blkid/blkid.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/src/fs.h"
#include "core/src/unicode.h"
#include "platform/src/drives/mountinfo.h"
#include "platform/src/drives/volume_id.h"

namespace kv::platform {

namespace stdfs = std::filesystem;

namespace {

// Sysfs values end in a newline, so comparisons such as the one with "0" for removable rely on the
// trimming. Invalid UTF-8 is replaced rather than treated as a failure.
std::optional<std::string> read_trimmed(const stdfs::path& p) {
  auto text = fs::read_file(p);
  if (!text.ok()) return std::nullopt;
  std::string lossy = unicode::from_utf8_lossy(*text);
  return std::string(unicode::trim(lossy));
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The whole disk's sysfs folder for a block device's folder (a partition's parent;
// for device-mapper and md devices, the first device underneath, a few levels deep).
stdfs::path disk_folder(const stdfs::path& sys, stdfs::path dir) {
  // Errors here end the walk instead of being reported: a missing slaves folder leaves `first`
  // empty, and the folder reached so far is the answer.
  std::error_code ec;
  for (int depth = 0; depth < 4; ++depth) {
    // For sda1 this steps up to sda. For dm-0 over sda2, the first round follows slaves to sda2
    // and the second steps up to sda, which has no slaves and is returned.
    if (stdfs::exists(dir / "partition", ec)) dir = dir.parent_path();
    stdfs::path slaves = dir / "slaves";
    std::optional<std::string> first;
    for (stdfs::directory_iterator it(slaves, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Directory order is unspecified, so the smallest name is taken to get the same disk on
      // every run.
      if (!first || name < *first) first = name;
    }
    if (!first) return dir;
    auto next = stdfs::canonical(sys / "class/block" / *first, ec);
    if (ec) return dir;
    dir = next;
  }
  return dir;
}

// The first match wins, so the order matters: a path holding both "/usb" and "/nvme" is reported
// as USB. Names of virtual disks are tested before the path.
std::optional<std::string> protocol_of(const std::string& disk_name, const std::string& real) {
  if (starts_with(disk_name, "loop") || starts_with(disk_name, "nbd")) return "Disk Image";
  if (starts_with(disk_name, "zram") || starts_with(disk_name, "ram")) return "Virtual Interface";
  if (contains(real, "/usb")) return "USB";
  if (contains(real, "/thunderbolt")) return "Thunderbolt";
  if (contains(real, "/firewire") || contains(real, "/fw-host")) return "FireWire";
  if (contains(real, "/nvme")) return "PCI-Express";
  if (contains(real, "/mmc_host/") || starts_with(disk_name, "mmcblk")) return "Secure Digital";
  if (contains(real, "/virtio")) return "Virtio";
  if (contains(real, "/ata")) return "SATA";
  return std::nullopt;
}

// udev's /dev/disk/by-* names escape bytes as \xNN.
std::string udev_unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs a backslash, an x and two hex digits, so "My\x20Disk" becomes "My Disk"; anything else
    // is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The name under dev/disk/<folder> whose link leads to `node`.
std::optional<std::string> udev_link_name(const stdfs::path& dev, const char* folder, const stdfs::path& node) {
  std::error_code ec;
  // Both sides are resolved to their final path, because the entries are symbolic links and `node`
  // may be one too.
  auto target = stdfs::canonical(node, ec);
  if (ec) return std::nullopt;
  for (stdfs::directory_iterator it(dev / "disk" / folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (stdfs::canonical(it->path(), ec2) == target && !ec2) return udev_unescape(it->path().filename().string());
  }
  return std::nullopt;
}

}  // namespace

std::optional<drives::DiskDescription> describe_from_sysfs(const stdfs::path& sys, uint32_t major, uint32_t minor) {
  std::error_code ec;
  // Resolving the major:minor link gives the real device path, whose folder names protocol_of
  // needs to recognise the bus.
  auto dir = stdfs::canonical(sys / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor)), ec);
  if (ec) return std::nullopt;
  stdfs::path disk = disk_folder(sys, dir);
  std::string name = disk.filename().string();
  drives::DiskDescription d;
  d.protocol = protocol_of(name, disk.string());
  d.model = read_trimmed(disk / "device/model");
  if (d.model && d.model->empty()) d.model.reset();
  if (auto removable = read_trimmed(disk / "removable")) {
    // The removable flag alone isn't enough: a USB hard disk may report 0, yet it counts as
    // external because of its connection.
    bool plugged = d.protocol && (*d.protocol == "USB" || *d.protocol == "Thunderbolt" || *d.protocol == "FireWire");
    d.internal = *removable == "0" && !plugged;
  }
  return d;
}

std::string current_user_name() {
  // sysconf returns -1 when it has no fixed limit, hence the fallback size; the buffer doubles for
  // as long as the entry doesn't fit.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  // pw_name points into `buf`, so it is copied out before the buffer goes.
  return found && found->pw_name ? std::string(found->pw_name) : std::string();
}

// user_ reads options_.user after `options` has been moved from; this relies on options_ being
// declared before user_.
LinuxVolumeSource::LinuxVolumeSource(LinuxVolumeOptions options)
    : options_(std::move(options)), user_(options_.user) {}

std::string LinuxVolumeSource::user() {
  if (!user_) user_ = current_user_name();
  return *user_;
}

std::vector<drives::Volume> LinuxVolumeSource::volumes() {
  std::vector<drives::Volume> out;
  auto text = fs::read_file(options_.mountinfo);
  if (!text.ok()) return out;
  std::string who = user();
  for (const auto& m : parse_mountinfo(*text)) {
    // Network file systems are no drives, and automount points would mount on a look.
    if (is_network_fs(m.fs_type) || m.fs_type == "autofs") continue;
    if (!drives::is_user_visible(m.mount_point, who)) continue;
    struct statvfs st {};
    if (::statvfs(m.mount_point.c_str(), &st) != 0) continue;
    drives::Volume v;
    v.file_system = m.fs_type;
    v.mount_point = m.mount_point;
    // Block counts are in units of f_frsize: 1000 blocks of 4096 bytes are 4,096,000 bytes.
    // Widening before the multiplication keeps large volumes from overflowing where the count is
    // 32 bits.
    v.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
    // f_bavail leaves out the blocks reserved for root, unlike f_bfree.
    v.available_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    // Either the mount table or the live statvfs flag is enough to mark the volume read-only.
    v.read_only = m.read_only() || (st.f_flag & ST_RDONLY) != 0;
    v.dev_major = m.dev_major;
    v.dev_minor = m.dev_minor;
    // Some file systems (btrfs) show an anonymous device number; the source names the real one.
    struct stat src {};
    if (v.dev_major == 0 && m.source.rfind("/dev/", 0) == 0 && ::stat(m.source.c_str(), &src) == 0 &&
        S_ISBLK(src.st_mode)) {
      v.dev_major = ::major(src.st_rdev);
      v.dev_minor = ::minor(src.st_rdev);
    }
    // Only the root volume gets its name here, from its label, since "/" has no last folder name
    // to show.
    if (v.mount_point == "/" && v.dev_major != 0) v.name = identity(v.dev_major, v.dev_minor).label.value_or("");
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<stdfs::path> LinuxVolumeSource::device_node(uint32_t major, uint32_t minor) {
  auto uevent = fs::read_file(options_.sys / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor)) / "uevent");
  if (!uevent.ok()) return std::nullopt;
  size_t at = uevent->find("DEVNAME=");
  if (at == std::string::npos) return std::nullopt;
  size_t end = uevent->find('\n', at);
  // With "MAJOR=8\nMINOR=1\nDEVNAME=sda1\n", `at` is 16 and `end` 28, so 4 characters from 24 are
  // taken: "sda1".
  std::string name = uevent->substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
  if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
  return options_.dev / name;
}

// The returned reference stays valid while the source lives: map insertions don't move entries,
// and nothing erases them.
const LinuxVolumeSource::Identity& LinuxVolumeSource::identity(uint32_t major, uint32_t minor) {
  auto key = std::make_pair(major, minor);
  auto it = identities_.find(key);
  if (it != identities_.end()) return it->second;
  Identity id;
  if (auto node = device_node(major, minor)) {
    // udev's links name the volume without touching the device (and without read access
    // to it); only when they don't is the device itself probed.
    id.uuid = udev_link_name(options_.dev, "by-uuid", *node);
    id.label = udev_link_name(options_.dev, "by-label", *node);
    if (!id.uuid && options_.use_blkid) {
      if (blkid_probe pr = blkid_new_probe_from_filename(node->c_str())) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
        // Zero means one clear result; nothing found, conflicting signatures and errors leave the
        // identity as udev gave it.
        if (blkid_do_safeprobe(pr) == 0) {
          const char* data = nullptr;
          size_t len = 0;
          // `data` belongs to the probe, so the values are copied before the probe is freed.
          if (blkid_probe_lookup_value(pr, "UUID", &data, &len) == 0 && data) id.uuid = std::string(data);
          if (!id.label && blkid_probe_lookup_value(pr, "LABEL", &data, &len) == 0 && data) id.label = std::string(data);
        }
        blkid_free_probe(pr);
      }
    }
  }
  // An empty result is stored as well, so a device that couldn't be identified isn't probed again
  // by this source.
  return identities_.emplace(key, std::move(id)).first->second;
}

std::optional<drives::DiskDescription> LinuxVolumeSource::describe(const drives::Volume& volume) {
  if (volume.dev_major == 0) return std::nullopt;  // no block device (tmpfs and the like)
  auto d = describe_from_sysfs(options_.sys, volume.dev_major, volume.dev_minor);
  if (!d) return std::nullopt;
  if (drives::probe(d).skip) return d;  // left out anyway: don't open the device
  // The serial depends on the file system, so it is turned into the common UUID form with the
  // volume's type; without one, volume_uuid is left unset.
  if (const auto& serial = identity(volume.dev_major, volume.dev_minor).uuid)
    d->volume_uuid = volume_id_for(volume.file_system, *serial);
  return d;
}

}  // namespace kv::platform

namespace kv::drives {

std::vector<Drive> list_drives() {
  platform::LinuxVolumeSource source;
  return list_drives(source);
}

bool is_user_visible(const std::filesystem::path& mount_point) {
  return is_user_visible(mount_point, platform::current_user_name());
}

}  // namespace kv::drives
