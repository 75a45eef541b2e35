#include "platform/src/autostart/xdg_autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/autostart.h"
#include "core/src/fs.h"
#include "core/src/settings.h"
#include "core/src/unicode.h"

namespace kv::platform {

namespace {

std::filesystem::path entry_path(const std::filesystem::path& folder) {
  return folder / (std::string(autostart::kLabel) + ".desktop");
}

}  // namespace

std::string desktop_exec(const std::filesystem::path& program) {
  // Inside a quoted argument ", `, $ and \ take a backslash; then the value's own string
  // escapes apply on top (so a backslash ends up as four), and % is doubled.
  std::string quoted = "\"";
  for (char c : unicode::from_utf8_lossy(program.native())) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string autostart_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kelvarun\n"
         "Comment=Start Kelvarun at login\n"
         "Exec=" + desktop_exec(program) + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace kv::platform

namespace kv::autostart {

std::optional<Places> places() {
  auto agents = launch_agents_dir();
  auto config = settings::app_support_dir();
  if (!agents || !config) return std::nullopt;
  return Places{*agents, *config / "autostart"};
}

bool is_enabled(const Places& p) {
  struct stat st {};
  return ::stat(platform::entry_path(p.xdg_autostart).c_str(), &st) == 0;
}

bool is_enabled() {
  auto p = places();
  return p && is_enabled(*p);
}

Status set_enabled(const Places& p, bool on, const std::filesystem::path& program) {
  auto entry = platform::entry_path(p.xdg_autostart);
  if (on) return fs::write_atomic(entry, platform::autostart_entry(program), {.parent_mode = 0700});
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  return ok();
}

Status set_enabled(bool on, const std::filesystem::path& program) {
  auto p = places();
  if (!p) return no_home_folder();
  return set_enabled(*p, on, program);
}

Status migrate_from_old_name(const Places& p, const std::filesystem::path& program) {
  // Earlier releases wrote property lists beside the entry: the former label's means on,
  // the current label's was kept in step with the entry, which holds the state already.
  const bool former = plist_exists(p.launch_agents, kOldLabel);
  const bool current = plist_exists(p.launch_agents);
  if (!former && !current) return ok();
  if (former) KV_CHECK(set_enabled(p, true, program));
  KV_CHECK(remove_plist(p.launch_agents, kOldLabel));
  KV_CHECK(remove_plist(p.launch_agents));
  // The folders they left go too, when nothing else lies in them.
  if (::rmdir(p.launch_agents.c_str()) == 0) ::rmdir(p.launch_agents.parent_path().c_str());
  return ok();
}

Status migrate_from_old_name(const std::filesystem::path& program) {
  auto p = places();
  if (!p) return no_home_folder();
  return migrate_from_old_name(*p, program);
}

}  // namespace kv::autostart
