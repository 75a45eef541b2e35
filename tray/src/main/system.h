#pragma once
// The system services of the core settings layer that the shell reads on start-up and
// at every refresh (drives, home-network sharing, the computer's name, keep-awake),
// behind one interface so that tests can give their own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"

namespace kv::shell {

// One mounted volume.
struct Drive {
  std::string name;
  std::filesystem::path mount_point;
  std::string file_system;
  std::optional<std::string> volume_id;
  std::optional<std::string> protocol;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  bool external = false;
  bool read_only = false;
  bool operator==(const Drive&) const = default;
};

// Home-network sharing: the shared folders and whether the file-sharing service answers.
struct ShareStatus {
  std::vector<std::string> shared;
  bool running = false;
  bool is_shared(const std::filesystem::path& folder) const {
    for (const auto& s : shared)
      if (std::filesystem::path(s) == folder) return true;
    return false;
  }
};

// Keeps the computer awake while it lives.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
};

class System {
 public:
  virtual ~System() = default;
  virtual std::vector<Drive> list_drives() = 0;
  virtual ShareStatus sharing_status() = 0;
  virtual std::optional<std::string> sharing_address() = 0;
  virtual std::string computer_name() = 0;
  virtual Result<std::unique_ptr<KeepAwake>> start_keep_awake() = 0;
  // Moves the start-at-login entry of the former name to `program`.
  virtual Status migrate_autostart(const std::filesystem::path& program) = 0;
};

// The system's own services.
std::shared_ptr<System> real_system();

}  // namespace kv::shell
