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

#include "core/src/drives.h"
#include "core/src/error.h"
#include "core/src/sharing.h"

namespace kv::shell {

using Drive = drives::Drive;
using ShareStatus = sharing::ShareStatus;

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
  // Makes `program` the user's handler of "kelvarun:" links.
  virtual Status register_links(const std::filesystem::path& /*program*/) { return ok(); }
  // Shares `path` on the home network as `name`, or stops sharing it. It may wait for the
  // user as long as the user takes, so it runs on a thread of its own; a change the user
  // dismissed fails with kind Cancelled.
  virtual Status change_sharing(const std::filesystem::path& /*path*/, const std::string& /*name*/, bool /*share*/) {
    return sharing::not_available();
  }
};

// The system's own services.
std::shared_ptr<System> real_system();

}  // namespace kv::shell
