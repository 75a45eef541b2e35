#pragma once
// Disk traffic: the byte counters of a whole disk from /sys/block/<disk>/stat, and this
// process's own storage bytes from /proc/self/io.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::platform::disk {

// The whole disk (as named under /sys/block, e.g. "sda" or "nvme0n1") holding the
// file system of `path`; none for a loop device (a disk image), a file system on no
// block device (tmpfs, network) or a path that cannot be read.
std::optional<std::string> disk_for_path(const std::filesystem::path& path);

// Bytes read plus written on the disk since boot (sectors of 512 bytes); none when
// its statistics cannot be read. `sys_block` is the folder holding the disks.
std::optional<uint64_t> disk_bytes(const std::string& disk,
                                   const std::filesystem::path& sys_block = "/sys/block");

// Bytes this process made the storage layer read plus write; 0 when unknown.
uint64_t own_io_bytes();

}  // namespace kv::platform::disk
