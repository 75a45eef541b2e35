#pragma once
// Damaged state files: moved out of the way, never deleted, so that their subsystem can
// start without them and the owner can still look at what was there.

#include <filesystem>
#include <string>

#include "core/src/error.h"

namespace kv::fs {

// Moves a damaged file out of the way without ever overwriting: to "{name}.damaged",
// or "{name}.damaged-2", "-3", ... when that is taken. Gives the name it now has.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// A damaged state file that was kept aside so that its subsystem could start without
// it: what the owner lost, and where the damaged copy now is.
struct SetAside {
  std::string lost;
  std::filesystem::path kept_as;
  bool operator==(const SetAside&) const = default;
};

}  // namespace kv::fs
