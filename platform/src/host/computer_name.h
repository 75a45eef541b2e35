#pragma once
// This computer's display name on Linux: PRETTY_HOSTNAME from /etc/machine-info, else the
// kernel's host name without ".local", else "Kelvarun computer". Never empty, never fails.

#include <filesystem>
#include <string>

namespace kv::host {

std::string computer_name();
// The same from a given machine-info file (tests).
std::string computer_name(const std::filesystem::path& machine_info);

}  // namespace kv::host
