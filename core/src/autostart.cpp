/*
 * Renders a launch-agent property list and manages its file in a LaunchAgents folder. write_plist
 * creates the folder, builds the text with launch_agent_plist and writes it to the path that
 * plist_path derives; plist_exists and remove_plist work on that same path. The file operations
 * take the folder as an argument, so a caller resolves it first, for instance with
 * launch_agents_dir, which gives nothing without a home folder.
 */
#include "core/src/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/fs.h"
#include "core/src/settings.h"
#include "core/src/unicode.h"

namespace kv::autostart {

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input means an added entity is not escaped again: "<" becomes "&lt;", not
  // "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string launch_agent_plist(const std::filesystem::path& program) {
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += "    <key>Label</key>\n";
  out += "    <string>" + std::string(kLabel) + "</string>\n";
  out += "    <key>ProgramArguments</key>\n";
  out += "    <array>\n";
  // A path may hold any bytes, so it is made valid UTF-8 first, then escaped: "/opt/a&b" is
  // written as "/opt/a&amp;b".
  out += "        <string>" + xml_escape(unicode::from_utf8_lossy(program.native())) + "</string>\n";
  out += "    </array>\n";
  out += "    <key>RunAtLoad</key>\n";
  out += "    <true/>\n";
  out += "    <key>LimitLoadToSessionType</key>\n";
  out += "    <string>Aqua</string>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

std::optional<std::filesystem::path> launch_agents_dir() {
  auto home = settings::home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents";
}

Error no_home_folder() { return Error("no home folder", ErrorKind::NotFound); }

std::filesystem::path plist_path(const std::filesystem::path& folder, std::string_view label) {
  return folder / (std::string(label) + ".plist");
}

bool plist_exists(const std::filesystem::path& folder, std::string_view label) {
  struct stat st {};
  // Any stat failure reads as absent, not just a missing file.
  return ::stat(plist_path(folder, label).c_str(), &st) == 0;
}

Status write_plist(const std::filesystem::path& folder, const std::filesystem::path& program) {
  KV_CHECK(fs::create_dirs(folder, 0777));
  // The label is left at its default, so a plist under kOldLabel is not replaced here.
  return fs::write_atomic(plist_path(folder), launch_agent_plist(program));
}

Status remove_plist(const std::filesystem::path& folder, std::string_view label) {
  if (::unlink(plist_path(folder, label).c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  return ok();
}

}  // namespace kv::autostart
