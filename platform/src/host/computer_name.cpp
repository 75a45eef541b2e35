/*
 * Gathers two candidates for the computer's name, the text of a machine-info file and the kernel's
 * node name, and leaves the choice to computer_name_from. A file that can't be read or a failed
 * uname only drops that candidate.
 */
#include "platform/src/host/computer_name.h"

#include <sys/utsname.h>

#include <cstring>

#include "core/src/computer_name.h"
#include "core/src/fs.h"

namespace kv::host {

namespace {

std::optional<std::string> kernel_host_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  // strnlen stops at the array's end even when no zero byte ends the name.
  return std::string(u.nodename, ::strnlen(u.nodename, sizeof u.nodename));
}

}  // namespace

std::string computer_name(const std::filesystem::path& machine_info) {
  std::optional<std::string> pretty;
  if (auto text = fs::read_file(machine_info); text.ok()) pretty = pretty_hostname(*text);
  return computer_name_from(pretty, kernel_host_name());
}

std::string computer_name() { return computer_name("/etc/machine-info"); }

}  // namespace kv::host
