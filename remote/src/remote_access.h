#pragma once
// Remote access as the program runs it: the real file server, relay choice, keys and
// remembered addresses behind the shell's seam.

#include <memory>

#include "remote/src/server_api.h"

namespace kv::remote {

std::shared_ptr<RemoteAccess> real_remote_access();
// The text forms of received share links.
std::shared_ptr<ShareLinks> real_share_links();

// Every drive but the boot volume, listed afresh on each call.
RootsProvider external_drives();

}  // namespace kv::remote
