#pragma once
// The Linux volume listing behind the drive list: the mount table, statvfs for sizes,
// sysfs for how a device is connected, libblkid (or udev's links) for UUID and label.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/src/drives.h"

namespace kv::platform {

struct LinuxVolumeOptions {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
  std::optional<std::string> user;  // none: the process's real user
  bool use_blkid = true;            // probe a device udev has no links for (needs read access)
};

// What sysfs says about the block device major:minor (none when sysfs doesn't know it):
// connection, model and whether it is built in. No UUID here.
std::optional<drives::DiskDescription> describe_from_sysfs(const std::filesystem::path& sys, uint32_t major,
                                                           uint32_t minor);

// The login name of the process's real user, or empty.
std::string current_user_name();

class LinuxVolumeSource : public drives::VolumeSource {
 public:
  explicit LinuxVolumeSource(LinuxVolumeOptions options = {});
  std::vector<drives::Volume> volumes() override;
  std::optional<drives::DiskDescription> describe(const drives::Volume& volume) override;
  std::string user() override;

 private:
  struct Identity {
    std::optional<std::string> uuid;
    std::optional<std::string> label;
  };
  const Identity& identity(uint32_t major, uint32_t minor);
  std::optional<std::filesystem::path> device_node(uint32_t major, uint32_t minor);

  LinuxVolumeOptions options_;
  std::optional<std::string> user_;
  std::map<std::pair<uint32_t, uint32_t>, Identity> identities_;
};

}  // namespace kv::platform

namespace kv::drives {

// The drives mounted right now (nothing cached): the boot volume and the volumes
// mounted directly under /media/<user>, /run/media/<user> and /mnt.
std::vector<Drive> list_drives();

// is_user_visible for the process's real user.
bool is_user_visible(const std::filesystem::path& mount_point);

}  // namespace kv::drives
