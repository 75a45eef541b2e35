#pragma once
// Start at login on Linux: the launch-agent property list of core/src/autostart, plus
// an XDG autostart entry (~/.config/autostart/<label>.desktop) kept in step with it,
// which is what a desktop session reads at login.

#include <filesystem>
#include <optional>
#include <string>

#include "core/src/error.h"

namespace kv::platform {

// The Exec value that runs exactly `program` (quoted and escaped for a desktop entry).
std::string desktop_exec(const std::filesystem::path& program);
// The autostart entry for `program`.
std::string autostart_entry(const std::filesystem::path& program);

}  // namespace kv::platform

namespace kv::autostart {

// The two folders start at login writes to.
struct Places {
  std::filesystem::path launch_agents;  // home/Library/LaunchAgents
  std::filesystem::path xdg_autostart;  // $XDG_CONFIG_HOME/autostart or ~/.config/autostart
};
// None without a home folder.
std::optional<Places> places();

// On when the plist and the autostart entry both exist; false without a home folder.
bool is_enabled();
bool is_enabled(const Places& places);
// Writes (on) or deletes (off) the plist and the autostart entry together.
Status set_enabled(bool on, const std::filesystem::path& program);
Status set_enabled(const Places& places, bool on, const std::filesystem::path& program);
// Replaces the plist of the former label by the current files; nothing when there is none.
Status migrate_from_old_name(const std::filesystem::path& program);
Status migrate_from_old_name(const Places& places, const std::filesystem::path& program);

}  // namespace kv::autostart
