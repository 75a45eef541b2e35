#pragma once
// Start at login on Linux: an XDG autostart entry (~/.config/autostart/<label>.desktop),
// which is what a desktop session reads at login. Nothing is written under ~/Library;
// property lists that earlier releases left there are moved into the entry.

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

// Where start at login lives, and where earlier releases left property lists.
struct Places {
  std::filesystem::path launch_agents;  // home/Library/LaunchAgents, only read and tidied
  std::filesystem::path xdg_autostart;  // $XDG_CONFIG_HOME/autostart or ~/.config/autostart
};
// None without a home folder.
std::optional<Places> places();

// On when the autostart entry exists; false without a home folder.
bool is_enabled();
bool is_enabled(const Places& places);
// Writes (on) or deletes (off) the autostart entry.
Status set_enabled(bool on, const std::filesystem::path& program);
Status set_enabled(const Places& places, bool on, const std::filesystem::path& program);
// Moves the state of property lists left in launch_agents to the autostart entry (the
// former label's turns it on), then deletes them and the folders when left empty;
// nothing when there is none.
Status migrate_from_old_name(const std::filesystem::path& program);
Status migrate_from_old_name(const Places& places, const std::filesystem::path& program);

}  // namespace kv::autostart
