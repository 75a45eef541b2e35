// kvtool commands of the core settings and system services.

#include <charconv>
#include <iostream>

#include "core/src/drives.h"
#include "core/src/format.h"
#include "core/src/json.h"
#include "core/src/settings.h"
#include "core/src/unicode.h"
#include "platform/src/drives/linux_volumes.h"
#include "platform/src/host/computer_name.h"
#include "platform/src/sharing/usershare.h"
#include "tools/kvtool/registry.h"

namespace KV_UNITY_ID {

using Args = std::vector<std::string>;

// Answers small questions about the configuration folder, settings, drives, sharing and computer
// name as one JSON line each, and formats numbers as plain text. Each handler checks its arguments
// before doing any work. Only the settings command changes something: it takes the configuration
// folder's lock through kvtool::hold_state, changes the stored settings and prints what was saved,
// or refuses while the folder is held elsewhere.
int fail(const kv::Error& e) {
  std::cerr << "kvtool: " << e.to_string() << '\n';
  return 1;
}

// Accepts text that is a number from its first character to its last: "12" passes, while "12x",
// "-1", " 12", an empty text and 18446744073709551616 (one past the largest value) fail. On
// failure out may still have been written, as "12x" leaves 12 in it, so callers must look at the
// result first.
bool parse_u64(const std::string& text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

kv::json::Json settings_json(const kv::settings::Settings& s) {
  kv::json::Json j = kv::json::Json::object();
  j["keep_awake_while_sharing"] = s.keep_awake_while_sharing;
  j["relay"] = s.relay;
  return j;
}

kvtool::Register config_dir_cmd("config-dir", {{"", "the configuration folder"}}, [](const Args& args) {
  if (!args.empty()) return kvtool::usage_error("usage: kvtool config-dir");
  auto dir = kv::settings::config_dir();
  // Having no configuration folder is an answer here, printed as null with status 0, not an error.
  kvtool::print_json_line(kv::json::compact(dir ? kv::json::Json(dir->string()) : kv::json::Json(nullptr)));
  return 0;
});

kvtool::Register settings_cmd(
    "settings", {{"[--keep-awake true|false] [--relay TEXT]", "the settings, after changing the ones given"}},
    [](const Args& args) {
      std::optional<bool> keep_awake;
      std::optional<std::string> relay;
      for (size_t i = 0; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return kvtool::usage_error("missing value after " + args[i]);
        const std::string& value = args[i + 1];
        if (args[i] == "--keep-awake") {
          if (value != "true" && value != "false") return kvtool::usage_error("--keep-awake takes true or false");
          keep_awake = value == "true";
        } else if (args[i] == "--relay") {
          relay = value;
        } else {
          return kvtool::usage_error("unknown option: " + args[i]);
        }
        ++i;
      }
      // Plain reading ends here without taking the lock, so it also works while the program runs.
      if (!keep_awake && !relay) {
        kvtool::print_json_line(kv::json::compact(settings_json(kv::settings::Settings::load())));
        return 0;
      }
      // The program keeps its own copy of the settings and writes it back.
      auto dir = kv::settings::config_dir();
      if (!dir) return fail(kv::settings::no_config_folder());
      auto held = kvtool::hold_state(*dir);
      // Two levels to tell apart: an error means the lock couldn't be checked, an empty optional
      // means someone else has it. A lock that was obtained lives in held until the handler
      // returns, and so covers the change below.
      if (!held) return fail(held.error());
      if (!*held) {
        // The menu hint fits the keep-awake switch alone. Once --relay is given the hint is empty,
        // and the message just asks to quit the program.
        return kvtool::refuse_beside_program(
            *dir, "keeps its settings",
            relay ? "" : "turn \u201cKeep Computer Awake While Sharing\u201d on or off in its menu");
      }
      // The callback touches the given options alone, so the other setting keeps the value that
      // change() hands in.
      auto saved = kv::settings::Settings::change([&](kv::settings::Settings& settings) {
        if (keep_awake) settings.keep_awake_while_sharing = *keep_awake;
        if (relay) settings.relay = *relay;
      });
      if (!saved.ok()) return fail(saved.error());
      kvtool::print_json_line(kv::json::compact(settings_json(*saved)));
      return 0;
    });

kvtool::Register drives_cmd("drives", {{"", "the mounted drives"}}, [](const Args& args) {
  if (!args.empty()) return kvtool::usage_error("usage: kvtool drives");
  kv::json::Json list = kv::json::Json::array();
  for (const auto& d : kv::drives::list_drives()) list.push_back(kv::drives::to_json(d));
  kvtool::print_json_line(kv::json::compact(list));
  return 0;
});

kvtool::Register sharing_cmd("sharing", {{"status", "whether home-network sharing runs, and its address"}}, [](const Args& args) {
  if (args.size() != 1 || args[0] != "status") return kvtool::usage_error("usage: kvtool sharing status");
  auto status = kv::sharing::status();
  kv::json::Json j = kv::json::Json::object();
  kv::json::Json shared = kv::json::Json::array();
  // A path on Linux is a string of bytes that needn't be valid UTF-8, while JSON text must be;
  // bytes that don't decode are replaced rather than failing the command.
  for (const auto& p : status.shared) shared.push_back(kv::unicode::from_utf8_lossy(p.native()));
  j["shared"] = shared;
  j["running"] = status.running;
  auto address = kv::sharing::address();
  j["address"] = address ? kv::json::Json(*address) : kv::json::Json(nullptr);
  j["available"] = kv::platform::Usershares().available();
  kvtool::print_json_line(kv::json::compact(j));
  return 0;
});

kvtool::Register computer_name_cmd("computer-name", {{"", "this computer's display name"}}, [](const Args& args) {
  if (!args.empty()) return kvtool::usage_error("usage: kvtool computer-name");
  kvtool::print_json_line(kv::json::compact(kv::json::Json(kv::host::computer_name())));
  return 0;
});

kvtool::Register format_cmd("format", {{"bytes N", "N bytes as the menus show a size"}, {"count N", "N as the menus show a count"}},
                            [](const Args& args) {
  uint64_t n = 0;
  if (args.size() != 2 || (args[0] != "bytes" && args[0] != "count")) {
    return kvtool::usage_error("usage: kvtool format bytes|count N");
  }
  if (!parse_u64(args[1], n)) return kvtool::usage_error("not an unsigned 64-bit number: " + args[1]);
  std::cout << (args[0] == "bytes" ? kv::format::bytes(n) : kv::format::count(n)) << '\n';
  return 0;
});

}  // namespace
