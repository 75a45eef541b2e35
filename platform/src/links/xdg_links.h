#pragma once
// "kelvarun:" links on a Linux desktop: a desktop entry for the running program in the
// user's applications folder, made the user's default handler of the link scheme, the
// way the XDG desktop-entry and MIME-applications rules ask; the entry's icon goes into
// the user's "hicolor" icon theme, where every icon theme falls back to.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.h"

namespace kv::links_handler {

inline constexpr const char* kScheme = "x-scheme-handler/kelvarun";
inline constexpr const char* kEntryName = "kelvarun.desktop";
// The icon's name in the icon theme, as the entry's Icon= key gives it.
inline constexpr const char* kIconName = "kelvarun";

struct Places {
  std::filesystem::path applications;  // $XDG_DATA_HOME/applications or ~/.local/share/applications
  std::filesystem::path mimeapps;      // $XDG_CONFIG_HOME/mimeapps.list or ~/.config/mimeapps.list
  std::filesystem::path icons;         // $XDG_DATA_HOME/icons/hicolor or ~/.local/share/icons/hicolor
};

// One picture of the icon: its place in the theme ("scalable/apps/kelvarun.svg",
// "48x48/apps/kelvarun.png") and its bytes.
struct IconFile {
  std::string path;
  std::string bytes;
};
// None without a home folder (and without absolute XDG folders).
std::optional<Places> places();

// The desktop entry that opens links with exactly `program`.
std::string handler_entry(const std::filesystem::path& program);

// `mimeapps` (the text of a mimeapps.list, possibly empty) with the entry made the default
// handler of the scheme and listed among its associations; every other line kept. Fails
// only when the text isn't a key file.
Result<std::string> with_default_handler(const std::string& mimeapps);

// Writes the icon's pictures and the entry when they are missing or differ, and makes the
// entry the default handler when it isn't; files already right are left untouched.
Status register_program(const Places& places, const std::filesystem::path& program,
                        const std::vector<IconFile>& icon = {});
Status register_program(const std::filesystem::path& program, const std::vector<IconFile>& icon = {});

}  // namespace kv::links_handler
