/*
 * Shares folders by running Samba's net tool through a replaceable runner and reading its text
 * output. Usershares keeps no list of its own: share and unshare first ask the tool for the
 * current records, look the folder up there and then run the change. The functions in kv::sharing
 * build a new Usershares for each call, and status joins the listing with a TCP probe of the local
 * SMB port.
 */
#include "platform/src/sharing/usershare.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/src/unicode.h"

namespace kv::platform {

CommandRunner real_runner() {
  return [](const process::Command& c) { return process::run(c); };
}

sharing::Records parse_usershare_info(std::string_view text) {
  std::string lossy = unicode::from_utf8_lossy(text);
  // Keyed by share name, so a second "path=" for the same name replaces the first and the records
  // come out sorted by name. A section without a path line gives no record.
  std::map<std::string, sharing::ShareRecord> by_name;
  std::optional<std::string> section;
  size_t i = 0;
  // The last line counts even without a newline: j is then the text's size and i becomes one more,
  // which ends the loop.
  while (i <= lossy.size()) {
    size_t j = lossy.find('\n', i);
    if (j == std::string::npos) j = lossy.size();
    std::string_view line = std::string_view(lossy).substr(i, j - i);
    i = j + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    // Lines before the first section are passed over. Everything after "path=" is the path,
    // further equals signs included.
    if (section && line.rfind("path=", 0) == 0) {
      by_name[*section] = sharing::ShareRecord{std::string(line.substr(5)), 1};
    }
  }
  return sharing::Records(by_name.begin(), by_name.end());
}

std::string usershare_name(std::string_view name) {
  static constexpr std::string_view kRefused = "%<>*?|/\\+=;:\",";
  std::string out;
  for (char c : unicode::from_utf8_lossy(name)) {
    // The cast matters where char is signed: bytes of non-ASCII characters would be negative there
    // and count as control characters. "a/b:c" becomes "a_b_c", while "é" stays.
    bool control = static_cast<unsigned char>(c) < 0x20;
    out.push_back(kRefused.find(c) != std::string_view::npos || control ? '_' : c);
  }
  // The limit is in bytes, so the cut can split a character: 27 three-byte characters make 81
  // bytes, the cut leaves 80, and two more bytes are dropped to end at 78, or 26 whole characters.
  if (out.size() > 80) {
    out.resize(80);
    // Don't leave half a character behind.
    while (!out.empty() && !unicode::is_valid_utf8(out)) out.pop_back();
  }
  if (out.empty()) out.push_back('_');
  return out;
}

namespace {

// What a failed run of net said: it writes its complaints to either stream.
std::string said_by_net(const process::Output& out) {
  std::string text(unicode::trim(unicode::from_utf8_lossy(out.err.empty() ? out.out : out.err)));
  if (text.empty()) text = "net usershare failed with exit status " + std::to_string(out.exit_code);
  return text;
}

}  // namespace

Usershares::Usershares(CommandRunner run, std::string net) : run_(std::move(run)), net_(std::move(net)) {}

bool Usershares::available() const { return ::access(net_.c_str(), X_OK) == 0; }

Result<sharing::Records> Usershares::list() const {
  if (!available()) return Error("Sharing on the home network needs Samba (the samba package)", ErrorKind::Unsupported);
  auto out = run_({.program = net_, .args = {"usershare", "info"}, .time_limit = kToolTimeLimit});
  // Either the tool couldn't be run to its end, and the runner's error tells why, or it ran and
  // failed, and its own output does.
  if (!out.ok() || !out->success()) {
    Error why = out.ok() ? Error(said_by_net(*out)) : out.error();
    return why.context("Sharing on the home network needs Samba's user shares switched on");
  }
  return parse_usershare_info(out->out);
}

sharing::Records Usershares::records() const {
  auto listed = list();
  // A failed listing looks the same as having no shares. Callers that need the reason use list
  // instead.
  return listed ? std::move(*listed) : sharing::Records{};
}

Status Usershares::run_change(std::vector<std::string> args) const {
  auto out = run_({.program = net_, .args = std::move(args), .time_limit = kToolTimeLimit});
  if (!out.ok()) return sharing::failed(out.error().to_string());
  if (out->success()) return ok();
  return sharing::failed(said_by_net(*out));
}

Status Usershares::share(const std::filesystem::path& path, std::string_view name) const {
  if (!available()) return sharing::not_available();
  // A folder that is already shared keeps its recorded name, and the new one is ignored; otherwise
  // the same folder would end up shared under two names.
  auto record = sharing::record_for(records(), path);
  std::string share_name = record ? *record : usershare_name(name);
  // Samba's default for a user share: everyone who signs in reads; no guest access.
  return run_change({"usershare", "add", share_name, unicode::from_utf8_lossy(path.native()), "", "Everyone:R",
                     "guest_ok=n"});
}

Status Usershares::unshare(const std::filesystem::path& path) const {
  if (!available()) return ok();  // nothing can be shared, so nothing is
  auto record = sharing::record_for(records(), path);
  if (!record) return ok();
  return run_change({"usershare", "delete", *record});
}

bool tcp_port_answers(const std::string& ipv4, uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and the wait is bounded by poll instead of the
  // system's much longer connect timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  bool answered = false;
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) == 1) {
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
      answered = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        // Worked out again on each round, so that signals interrupting poll can't stretch the wait
        // beyond the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) break;
        int pr = ::poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 1) {
          int err = 0;
          socklen_t len = sizeof err;
          // The socket also becomes ready when the connection is refused. SO_ERROR tells the two
          // apart: 0 means connected, anything else is the reason it failed.
          answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
  }
  ::close(fd);
  return answered;
}

std::optional<std::string> local_host_name() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the last one stays zero and a cut name still
  // ends.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name = unicode::from_utf8_lossy(buf);
  name = std::string(unicode::trim(name));
  // "nas.home.lan" becomes "nas". A name that starts with a dot is left empty and so counts as not
  // set.
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  if (name.empty() || name == "(none)") return std::nullopt;
  return name;
}

}  // namespace kv::platform

namespace kv::sharing {

ShareStatus status() {
  bool running = platform::tcp_port_answers("127.0.0.1", 445, std::chrono::milliseconds(300));
  auto listed = platform::Usershares().list();
  ShareStatus out = status_of(listed ? *listed : Records{}, running);
  // The status is still filled in when listing fails, from no records and the probe's answer, and
  // the error's message says why.
  if (!listed) out.unavailable = listed.error().message();
  return out;
}

std::optional<std::string> address() { return address_for(platform::local_host_name()); }

Status share(const std::filesystem::path& path, std::string_view name) { return platform::Usershares().share(path, name); }

Status unshare(const std::filesystem::path& path) { return platform::Usershares().unshare(path); }

}  // namespace kv::sharing
