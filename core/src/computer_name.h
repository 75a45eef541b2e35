#pragma once
// The computer's display name: the name the owner gave it, else the host name without
// ".local", else "Kelvarun computer". The Linux sources (/etc/machine-info and the
// kernel's host name) are read in platform/src/host.

#include <optional>
#include <string>
#include <string_view>

namespace kv::host {

inline constexpr std::string_view kFallbackName = "Kelvarun computer";

// The PRETTY_HOSTNAME value of a machine-info file (shell-style quoting undone), when set.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// The display name from the owner's name (taken as UTF-8 with replacement and trimmed)
// and the kernel's host name (must be valid UTF-8; every trailing ".local" removed).
std::string computer_name_from(const std::optional<std::string>& pretty, const std::optional<std::string>& host);

}  // namespace kv::host
