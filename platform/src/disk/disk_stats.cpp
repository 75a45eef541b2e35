/*
 * Finds the whole disk under a path and reads byte counts from the kernel's text files. The name
 * disk_for_path gives can be passed to disk_bytes, while own_io_bytes counts this process alone.
 * Nothing is kept between calls and the counts are running totals, so a rate takes two readings.
 */
#include "platform/src/disk/disk_stats.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

namespace kv::platform::disk {

namespace fs = std::filesystem;

std::optional<std::string> disk_for_path(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (major(st.st_dev) == 0) return std::nullopt;
  std::error_code ec;
  fs::path dev = fs::canonical("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                   std::to_string(minor(st.st_dev)),
                               ec);
  if (ec) return std::nullopt;
  // A partition's directory lies inside its disk's: .../sda/sda1 holds a `partition` file, so the
  // parent gives "sda".
  fs::path disk = fs::exists(dev / "partition", ec) ? dev.parent_path() : dev;
  std::string name = disk.filename().string();
  if (name.empty() || name.rfind("loop", 0) == 0) return std::nullopt;
  if (!fs::exists(fs::path("/sys/block") / name, ec)) return std::nullopt;
  return name;
}

std::optional<uint64_t> disk_bytes(const std::string& disk, const fs::path& sys_block) {
  if (disk.empty() || disk.find('/') != std::string::npos) return std::nullopt;
  std::ifstream in(sys_block / disk / "stat");
  if (!in) return std::nullopt;
  // reads, merged, sectors read, ms, writes, merged, sectors written, ...
  uint64_t f[7];
  for (auto& v : f) {
    if (!(in >> v)) return std::nullopt;
  }
  uint64_t sectors = f[2] + f[6];
  // A wrapped unsigned sum is smaller than its addends.
  if (sectors < f[2]) return UINT64_MAX;
  // These sectors are 512 bytes whatever the drive's own size: 2048 make 1048576 bytes.
  return sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512;
}

uint64_t own_io_bytes() {
  std::ifstream in("/proc/self/io");
  if (!in) return 0;
  std::string key;
  uint64_t value = 0, read = 0, written = 0;
  while (in >> key >> value) {
    if (key == "read_bytes:") read = value;
    if (key == "write_bytes:") written = value;
  }
  uint64_t sum = read + written;
  return sum < read ? UINT64_MAX : sum;
}

}  // namespace kv::platform::disk
