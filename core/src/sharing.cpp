/*
 * Turns the sharing tool's records into a status, and builds the command texts that change them;
 * nothing here runs a command. `parse_records` feeds `status_of` and `record_for`, and the name
 * that `record_for` finds decides whether `share_command` edits a record or adds one. The finished
 * command goes through `admin_script`, and the exit status and error output of the run come back
 * to `admin_outcome`.
 */
#include "core/src/sharing.h"

#include <algorithm>
#include <map>

#include "core/src/drives.h"
#include "core/src/json.h"
#include "core/src/unicode.h"

namespace kv::sharing {

bool ShareStatus::is_shared(const std::filesystem::path& path) const {
  return std::any_of(shared.begin(), shared.end(), [&](const auto& p) { return drives::same_path(p, path); });
}

// Order counts: the same folders listed differently are unequal. Records sorted by name keep the
// order steady from one reading to the next.
bool ShareStatus::operator==(const ShareStatus& o) const {
  if (running != o.running || unavailable != o.unavailable || shared.size() != o.shared.size()) return false;
  for (size_t i = 0; i < shared.size(); ++i) {
    if (!drives::same_path(shared[i], o.shared[i])) return false;
  }
  return true;
}

Records parse_records(std::string_view text) {
  auto parsed = json::parse(unicode::from_utf8_lossy(text));
  if (!parsed.ok() || !parsed->is_object()) return {};
  std::map<std::string, ShareRecord> by_name;
  for (const auto& m : parsed->members) {
    if (!m.value.is_object()) return {};
    ShareRecord r;
    // Mark the fields already seen, so that one given twice voids the whole text. `path` is
    // required; without `smb_shared` the record counts as not shared.
    bool has_path = false, has_smb = false;
    for (const auto& f : m.value.members) {
      if (f.key == "path") {
        if (has_path || !f.value.is_string()) return {};
        r.path = f.value.text;
        has_path = true;
      } else if (f.key == "smb_shared") {
        auto v = json::get_u8(f.value);
        if (has_smb || !v.ok()) return {};
        r.smb_shared = *v;
        has_smb = true;
      }
    }
    if (!has_path) return {};
    by_name[m.key] = std::move(r);  // a later record of the same name replaces the earlier
  }
  return Records(by_name.begin(), by_name.end());
}

ShareStatus status_of(const Records& records, bool running) {
  ShareStatus s;
  s.running = running;
  for (const auto& [name, r] : records) {
    // Just the value 1 means shared; a 2 parses but is left out.
    if (r.smb_shared == 1) s.shared.emplace_back(r.path);
  }
  return s;
}

std::optional<std::string> record_for(const Records& records, const std::filesystem::path& path) {
  for (const auto& [name, r] : records) {
    if (drives::same_path(r.path, path)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> address_for(const std::optional<std::string>& host) {
  if (!host || host->empty()) return std::nullopt;
  return "smb://" + *host + ".local";
}

// Nothing can be escaped inside single quotes, so each one closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string s = unicode::from_utf8_lossy(text);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// One pass over the input, so the backslashes it adds are not doubled in turn: a\"b becomes
// "a\\\"b".
std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string share_command(const std::filesystem::path& path, std::string_view name,
                          const std::optional<std::string>& record) {
  // The braces confine `|| true` to the bootstrap step, whose failure is ignored. Without them it
  // would also hide a failure of the steps before it, and the share would go ahead regardless.
  static constexpr std::string_view kEnableSmb =
      "/usr/bin/defaults write /Library/Preferences/SystemConfiguration/com.apple.smb.server EnabledServices "
      "-array disk && /bin/launchctl enable system/com.apple.smbd && { /bin/launchctl bootstrap system "
      "/System/Library/LaunchDaemons/com.apple.smbd.plist 2>/dev/null || true; }";
  std::string share;
  // An existing record is edited under its own name; `path` and `name` are not used then.
  if (record) {
    share = "/usr/sbin/sharing -e " + shell_quote(*record) + " -s 001 -g 000";
  } else {
    std::string quoted_name = shell_quote(name);
    share = "/usr/sbin/sharing -a " + shell_quote(path.native()) + " -n " + quoted_name + " -S " + quoted_name +
            " -s 001 -g 000";
  }
  return std::string(kEnableSmb) + " && " + share;
}

std::string unshare_command(std::string_view record) { return "/usr/sbin/sharing -r " + shell_quote(record); }

// The second layer of quoting: names and paths are already quoted for the shell inside `command`,
// and the whole is now quoted for AppleScript.
std::string admin_script(std::string_view command) {
  return "do shell script " + applescript_string(command) + " with prompt " + applescript_string(kAdminPrompt) +
         " with administrator privileges";
}

Error cancelled() { return Error("cancelled", ErrorKind::Cancelled); }
Error not_available() { return Error("sharing isn't available on this system yet", ErrorKind::Unsupported); }
Error failed(std::string text) { return Error(std::move(text)); }
bool is_cancelled(const Error& error) { return error.kind() == ErrorKind::Cancelled; }

Status admin_outcome(int exit_code, std::string_view err) {
  if (exit_code == 0) return ok();
  std::string text = unicode::from_utf8_lossy(err);
  // -128 is AppleScript's number for a cancelled dialog. It is looked for first, so that a cancel
  // isn't shown as a failure.
  if (text.find("(-128)") != std::string::npos) return cancelled();
  return failed(std::string(unicode::trim(text)));
}

}  // namespace kv::sharing
