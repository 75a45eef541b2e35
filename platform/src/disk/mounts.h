#pragma once
// The mount table (/proc/self/mountinfo) and whether a folder is still the root of a
// mount of the volume we expect there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform::disk {

struct Mount {
  uint64_t dev = 0;                     // the file system's device number
  std::filesystem::path mount_point;    // unescaped
  std::string fs_type;
  std::string source;                   // e.g. /dev/sdb1
};

// Every line of the table, in order (later mounts cover earlier ones at the same path).
std::vector<Mount> read_mounts(const std::filesystem::path& mountinfo = "/proc/self/mountinfo");

// The device number of the file system holding `path`, none when unreadable.
std::optional<uint64_t> device_of(const std::filesystem::path& path);

// True when `mount_point` is now the root of a mount whose device is `dev` (the top
// mount at that path, compared with the folder's own device), and, when `uuid` is
// given and the source's volume id can be read, that id (in the drive list's form, see
// volume_id_for) matches, ASCII case ignored. An unmounted mount point that is left as
// an empty folder fails.
bool is_mount_root(const std::filesystem::path& mount_point, uint64_t dev, const std::optional<std::string>& uuid);

// The volume UUID or serial of a block device as libblkid spells it, none when it
// cannot be read.
std::optional<std::string> volume_uuid_of(const std::string& device);

}  // namespace kv::platform::disk
