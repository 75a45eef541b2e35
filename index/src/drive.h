#pragma once
// The mounted volumes the index works on, as the drive list describes them.

#include <functional>
#include <vector>

#include "core/src/drives.h"

namespace kv::index {

using Drive = kv::drives::Drive;

// Lists the drives the index treats as mounted.
using DriveLister = std::function<std::vector<Drive>()>;

}  // namespace kv::index
