#pragma once
// Home-network sharing: the status record, the share records and their JSON form, the
// texts of the sharing commands, and the errors of a change. The Linux layer that runs
// the commands lives in platform/src/sharing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/error.h"

namespace kv::sharing {

// Which folders are shared over SMB, and whether an SMB service answers on 127.0.0.1:445.
struct ShareStatus {
  std::vector<std::filesystem::path> shared;
  bool running = false;
  // Why no folder can be shared here, said as a sentence; none when sharing can be changed.
  std::optional<std::string> unavailable;

  // `path` equals one of `shared`, component by component (a final slash makes no difference).
  bool is_shared(const std::filesystem::path& path) const;
  bool operator==(const ShareStatus& other) const;
};

// One file-sharing record.
struct ShareRecord {
  std::string path;
  uint8_t smb_shared = 0;  // 1 when shared over SMB
  bool operator==(const ShareRecord&) const = default;
};

// (record name, record), ordered by record name (bytes).
using Records = std::vector<std::pair<std::string, ShareRecord>>;

// Reads the sharing tool's JSON (an object of record objects). Any fault anywhere gives
// no records at all; a record name given twice keeps the later record.
Records parse_records(std::string_view text);

// The status for these records: the paths of the records shared over SMB, in record order.
ShareStatus status_of(const Records& records, bool running);

// The name of the first record for `path` (compared component by component), whatever its SMB flag.
std::optional<std::string> record_for(const Records& records, const std::filesystem::path& path);

// "smb://{host}.local", or none without a host name.
std::optional<std::string> address_for(const std::optional<std::string>& local_host_name);

// Shell quoting: every "'" becomes "'\''", the whole between single quotes (paths are
// taken as UTF-8 with invalid sequences replaced first).
std::string shell_quote(std::string_view text);

// An AppleScript string literal: backslashes doubled, then quotation marks escaped, in quotes.
std::string applescript_string(std::string_view text);

// The administrator command that switches the SMB service on and adds (no record yet) or
// edits (`record` given) the share of `path` under `name`, SMB only, no guest access.
std::string share_command(const std::filesystem::path& path, std::string_view name,
                          const std::optional<std::string>& record);
// The command that removes the record `record`.
std::string unshare_command(std::string_view record);
// The prompt shown when the administrator password is asked for.
inline constexpr std::string_view kAdminPrompt =
    "Kelvarun wants to change File Sharing so your drives show up on your home network.";
// The script that runs `command` with administrator rights after the password prompt.
std::string admin_script(std::string_view command);

// Errors of a change. Callers show their texts, except for a cancelled change.
Error cancelled();                     // "cancelled" (kind Cancelled)
Error not_available();                 // "sharing isn't available on this system yet" (kind Unsupported)
Error failed(std::string text);        // the tool's error text (kind Other)
bool is_cancelled(const Error& error);

// The outcome of the administrator run from its exit status and error output.
Status admin_outcome(int exit_code, std::string_view err);

}  // namespace kv::sharing
