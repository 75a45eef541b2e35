#pragma once
// Home-network sharing on Linux: Samba's per-user shares (`net usershare`), run as the
// user (no administrator prompt), every run under a time limit. Without Samba's `net`
// tool, changes answer "sharing isn't available on this system yet".

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/process.h"
#include "core/src/sharing.h"

namespace kv::platform {

// Runs a system tool; tests put a fake in its place.
using CommandRunner = std::function<Result<process::Output>(const process::Command&)>;
CommandRunner real_runner();

inline constexpr const char* kNetTool = "/usr/bin/net";
inline constexpr std::chrono::seconds kToolTimeLimit{5};

// Reads `net usershare info` (sections "[name]" with "path=..." lines) into records,
// every one shared over SMB.
sharing::Records parse_usershare_info(std::string_view text);

// A share name Samba accepts: characters it refuses become "_", cut to 80 bytes.
std::string usershare_name(std::string_view name);

class Usershares {
 public:
  explicit Usershares(CommandRunner run = real_runner(), std::string net = kNetTool);

  bool available() const;
  // The user's shares, or why none can be made here: Samba isn't installed, or its user
  // shares are off (the tool fails or times out listing them; its text is the cause).
  Result<sharing::Records> list() const;
  // The user's shares; empty when they can't be listed.
  sharing::Records records() const;
  // Adds the share of `path` named `name`, or re-adds the folder's existing record.
  Status share(const std::filesystem::path& path, std::string_view name) const;
  // Removes the folder's record; succeeds at once when it has none.
  Status unshare(const std::filesystem::path& path) const;

 private:
  Status run_change(std::vector<std::string> args) const;
  CommandRunner run_;
  std::string net_;
};

// Whether something accepts a TCP connection on `ipv4`:`port` within `limit`.
bool tcp_port_answers(const std::string& ipv4, uint16_t port, std::chrono::milliseconds limit);

// This computer's name on the local network (the host name up to its first dot), when set.
std::optional<std::string> local_host_name();

}  // namespace kv::platform

namespace kv::sharing {

// The status now: the user's SMB shares, whether 127.0.0.1:445 answers within 300 ms, and
// why sharing can't be changed, when it can't.
ShareStatus status();
// "smb://{local host name}.local", or none.
std::optional<std::string> address();
// Shares `path` on the home network as `name` (no guest access).
Status share(const std::filesystem::path& path, std::string_view name);
// Removes the share of `path` (success when there is none).
Status unshare(const std::filesystem::path& path);

}  // namespace kv::sharing
