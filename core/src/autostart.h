#pragma once
// Start at login: the launch-agent property list that names the program, in the home
// folder's Library/LaunchAgents. On Linux the launch agent is an XDG autostart entry
// (platform/src/autostart); a property list found there was left by an earlier release,
// and its state moves to that entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.h"

namespace kv::autostart {

// The launch-agent label (22 characters) and the one earlier releases used (16).
inline constexpr std::string_view kLabel = "com.kelvarun.autostart";
inline constexpr std::string_view kOldLabel = "com.tarvolk.tray";

// XML escaping of a text: & < > " ' as entities ("&" first, so never twice).
std::string xml_escape(std::string_view text);

// The property list for `program` (taken as UTF-8, invalid sequences replaced).
std::string launch_agent_plist(const std::filesystem::path& program);

// home/Library/LaunchAgents; none without a home folder.
std::optional<std::filesystem::path> launch_agents_dir();

// "no home folder" (kind NotFound).
Error no_home_folder();

// The plist files in a given LaunchAgents folder.
std::filesystem::path plist_path(const std::filesystem::path& folder, std::string_view label = kLabel);
bool plist_exists(const std::filesystem::path& folder, std::string_view label = kLabel);
// Writes the plist for `program` (creating the folder), replacing any earlier one whole.
Status write_plist(const std::filesystem::path& folder, const std::filesystem::path& program);
// Deletes a plist; one that does not exist counts as deleted.
Status remove_plist(const std::filesystem::path& folder, std::string_view label = kLabel);

}  // namespace kv::autostart
