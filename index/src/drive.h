#pragma once
// The mounted volumes the index works on, as the drive list describes them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::index {

struct Drive {
  std::string name;
  std::filesystem::path mount_point;
  std::string file_system;
  std::optional<std::string> volume_uuid;
  uint64_t total_bytes = 0;
  bool external = false;
};

// Lists the drives the index treats as mounted.
using DriveLister = std::function<std::vector<Drive>()>;

}  // namespace kv::index
