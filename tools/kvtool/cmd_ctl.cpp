// kvtool ctl: speaks to the control socket of the copy of Kelvarun that runs on the
// configuration folder. Prints the answer as one JSON line.

#include <iostream>

#include "core/src/json.h"
#include "core/src/settings.h"
#include "platform/src/ui/control_socket.h"
#include "tools/kvtool/registry.h"

namespace kvtool {

// Finds out whether a configuration folder is held, and talks to the copy running on it through
// its control socket. Commands that write state call hold_state first: an error means the check
// failed, an empty optional that another holder has the folder, and a lock that the caller owns it
// for as long as it keeps the value. When the folder is held, refuse_beside_program explains why,
// while ask_program passes a request on. The ctl command builds one JSON request from its
// arguments, sends it and prints the answer.
kv::Result<std::optional<kv::settings::InstanceLock>> hold_state(const std::filesystem::path& dir) {
  auto held = kv::settings::InstanceLock::acquire_in(dir);
  if (!held) return held.error().context("couldn't check whether Kelvarun runs on " + dir.string());
  return held;
}

// A holder that can't be looked up counts as held, so a caller errs towards leaving the folder
// alone.
bool folder_held(const std::filesystem::path& dir) {
  auto holder = kv::settings::InstanceLock::holder_in(dir);
  return !holder || holder->has_value();
}

int refuse_beside_program(const std::filesystem::path& dir, const std::string& does, const std::string& instead) {
  // The holder is the running copy when it answers on its control socket (a slow answer counts).
  auto answer = kv::platform::ui::control_request(kv::platform::ui::control_socket_path(dir), {{"op", "menu"}},
                                                  kv::system_clock(), std::chrono::seconds(5));
  // Only an error that nothing_listens recognises leads to the "holds" message. Any other failure,
  // like any answer, counts as the running program, and the message below names it. Both ways
  // return 1, so a caller can return this result directly.
  if (!answer && kv::platform::ui::nothing_listens(answer.error())) {
    std::cerr << "kvtool: " << kv::settings::InstanceLock::holder_words(dir) << " holds " << dir.string()
              << ": try again once it has ended\n";
    return 1;
  }
  std::cerr << "kvtool: Kelvarun is running on " << dir.string() << " and " << does << " itself: "
            << (instead.empty() ? "" : instead + ", or ") << "quit it first\n";
  return 1;
}

// Folds both kinds of failure into one error: a request that got no answer, and an answer whose
// "ok" isn't true, which gives its own "error" text or a general one. Callers thus receive
// accepted answers only.
kv::Result<kv::json::Json> ask_program(const std::filesystem::path& dir, const kv::json::Json& request) {
  KV_TRY(auto answer, kv::platform::ui::control_request(kv::platform::ui::control_socket_path(dir), request,
                                                        kv::system_clock(), kv::platform::ui::kClientLimit));
  if (answer["ok"] != true) return kv::Error(answer.value("error", std::string("the running copy refused")));
  return answer;
}

}  // namespace kvtool

namespace KV_UNITY_ID {

// Digits only, 19 at most: the largest such value, 9999999999999999999, is below 2^64, so
// std::stoull can't throw on a text that passed.
bool is_number(const std::string& s) {
  return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
}

// "answer BUTTON --dialog ID [--text T] [--path P] [--row N]": BUTTON is a button's text or
// index, ID the dialog's as `ctl dialog` shows it.
bool read_answer(const std::vector<std::string>& args, kv::json::Json& request) {
  // args still holds "answer" itself, so a well-formed call has an even count: the word, the
  // button, then pairs of option and value.
  if (args.size() < 2 || args.size() % 2 != 0) return false;
  request["op"] = "answer";
  const std::string& button = args[1];
  // A short run of digits is sent as a JSON number, anything else as text: "2" becomes the index
  // 2, "OK" stays a label, and ten or more digits are taken for a label too.
  if (is_number(button) && button.size() <= 9) {
    request["button"] = std::stoull(button);
  } else {
    request["button"] = button;
  }
  for (size_t i = 2; i < args.size(); i += 2) {
    const std::string& value = args[i + 1];
    // An option whose value fails its number test falls through to the last branch, so "--dialog
    // x" is refused like an unknown option.
    if (args[i] == "--dialog" && is_number(value)) {
      request["dialog"] = std::stoull(value);
    } else if (args[i] == "--text") {
      request["text"] = value;
    } else if (args[i] == "--path") {
      request["path"] = value;
    } else if (args[i] == "--row" && is_number(value) && value.size() <= 9) {
      request["row"] = std::stoull(value);
    } else {
      return false;
    }
  }
  // The id is required, so that an answer meant for one dialog can't land on another that has
  // opened since.
  return request.contains("dialog");
}

kvtool::Register ctl_cmd("ctl",
                         {{"menu", "the running copy's status menu"},
                          {"choose ID_OR_TITLE", "choose a menu item of the running copy"},
                          {"open-url URL", "hand a kelvarun link to the running copy"},
                          {"quit", "quit the running copy"},
                          {"invite", "a fresh pairing invite of the running copy"},
                          {"dialog", "the dialog waiting for its user (with its id), or null"},
                          {"answer BUTTON --dialog ID [--text T] [--path P] [--row N]",
                           "answer the dialog with this id, if it still waits"},
                          {"clipboard", "the running copy's clipboard text"},
                          {"set-clipboard TEXT", "put a text on the running copy's clipboard"},
                          {"desktop", "what the running copy asked the desktop to open or show"},
                          {"add-computer TICKET", "pair the running copy with a computer and mount its drives"},
                          {"mounts", "the running copy's mounted computers"}},
                         [](const std::vector<std::string>& args) {
  kv::json::Json request = kv::json::Json::object();
  // These operations take no argument, and the word typed is itself the "op" sent.
  if (args.size() == 1 && (args[0] == "menu" || args[0] == "quit" || args[0] == "invite" || args[0] == "dialog" ||
                           args[0] == "clipboard" || args[0] == "desktop" || args[0] == "mounts")) {
    request["op"] = args[0];
  } else if (!args.empty() && args[0] == "answer") {
    if (!read_answer(args, request)) return kvtool::family_usage_error("ctl");
  } else if (args.size() == 2 && args[0] == "set-clipboard") {
    request["op"] = "set-clipboard";
    request["text"] = args[1];
  } else if (args.size() == 2 && args[0] == "choose") {
    request["op"] = "choose";
    request["item"] = args[1];
  } else if (args.size() == 2 && args[0] == "add-computer") {
    request["op"] = "add-computer";
    request["ticket"] = args[1];
  } else if (args.size() == 2 && args[0] == "open-url") {
    request["op"] = "open-url";
    request["url"] = args[1];
  } else {
    return kvtool::family_usage_error("ctl");
  }
  auto dir = kv::settings::config_dir();
  if (!dir) {
    std::cerr << "kvtool: " << kv::settings::no_config_folder().to_string() << '\n';
    return 1;
  }
  auto answer = kv::platform::ui::control_request(kv::platform::ui::control_socket_path(*dir), request,
                                                  kv::system_clock(), kv::platform::ui::kClientLimit);
  if (!answer) {
    std::cerr << "kvtool: " << answer.error().to_string() << '\n';
    return 1;
  }
  // A refusal is printed in full as well; the exit status alone sets it apart from success.
  kvtool::print_json_line(kv::json::compact(*answer));
  return (*answer)["ok"] == true ? 0 : 1;
});

}  // namespace
