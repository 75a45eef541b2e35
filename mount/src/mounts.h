#pragma once
// The real mounts behind the application's seam: one shared client endpoint, the
// remembered peer addresses, and a distinct folder for every computer mounted at once.

#include <filesystem>
#include <memory>

#include "mount/src/mounts_api.h"

namespace kv::mount {

std::shared_ptr<Mounts> real_mounts();
// The same, mounting through the bridge program `bridge` (tests run one that fails on
// purpose).
std::shared_ptr<Mounts> real_mounts(std::filesystem::path bridge);

}  // namespace kv::mount
