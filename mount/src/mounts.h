#pragma once
// The real mounts behind the application's seam: one shared client endpoint, the
// remembered peer addresses, and a distinct folder for every computer mounted at once.

#include <memory>

#include "mount/src/mounts_api.h"

namespace kv::mount {

std::shared_ptr<Mounts> real_mounts();

}  // namespace kv::mount
