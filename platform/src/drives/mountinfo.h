#pragma once
// Reading the kernel's mount table (/proc/self/mountinfo).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

struct MountEntry {
  uint32_t dev_major = 0;
  uint32_t dev_minor = 0;
  std::string root;         // the mounted folder of the file system
  std::string mount_point;  // octal escapes (\040 and the like) undone
  std::string options;      // per-mount options ("rw,nosuid,...")
  std::string fs_type;      // "ext4", "fuse.sshfs", ...
  std::string source;       // "/dev/sdb1", "tmpfs", "server:/export", ...
  std::string super_options;

  bool read_only() const;
};

// Parses the text of a mountinfo file; lines that don't have the expected shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Undoes the kernel's octal escapes ("\040" for a space and so on).
std::string unescape_mount_field(std::string_view field);

// File systems reached over a network (left out of the drive list), and pseudo file systems.
bool is_network_fs(std::string_view fs_type);

}  // namespace kv::platform
