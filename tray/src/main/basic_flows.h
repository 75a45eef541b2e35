#pragma once
// The status menu and the flows as far as the shell itself needs them: the title and
// notice line, the drives, other computers, remote access, the index line, Library…,
// Refresh and Quit. The full menus and user flows build on the same interface.

#include <memory>

#include "mount/src/mounts_api.h"
#include "tray/src/main/flows_api.h"

namespace kv::shell {

std::shared_ptr<Flows> basic_flows(std::shared_ptr<mount::Mounts> mounts);

}  // namespace kv::shell
