// kvtool ctl: speaks to the control socket of the copy of Kelvarun that runs on the
// configuration folder. Prints the answer as one JSON line.

#include <iostream>

#include "core/src/json.h"
#include "core/src/settings.h"
#include "platform/src/ui/control_socket.h"
#include "tools/kvtool/registry.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage = "kvtool ctl menu|choose ID_OR_TITLE|open-url URL|quit|invite|add-computer TICKET|mounts";

kvtool::Register ctl_cmd("ctl",
                         {{"menu", "the running copy's status menu"},
                          {"choose ID_OR_TITLE", "choose a menu item of the running copy"},
                          {"open-url URL", "hand a kelvarun link to the running copy"},
                          {"quit", "quit the running copy"},
                          {"add-computer TICKET", "pair the running copy with a computer and mount its drives"},
                          {"mounts", "the running copy's mounted computers"}},
                         [](const std::vector<std::string>& args) {
  kv::json::Json request = kv::json::Json::object();
  if (args.size() == 1 && (args[0] == "menu" || args[0] == "quit" || args[0] == "invite" || args[0] == "mounts")) {
    request["op"] = args[0];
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
    return kvtool::usage_error(std::string("usage: ") + kUsage);
  }
  auto dir = kv::settings::config_dir();
  if (!dir) {
    std::cerr << "kvtool: " << kv::settings::no_config_folder().to_string() << '\n';
    return 1;
  }
  auto answer = kv::platform::ui::control_request(kv::platform::ui::control_socket_path(*dir), request,
                                                  kv::system_clock(), 5s);
  if (!answer) {
    std::cerr << "kvtool: " << answer.error().to_string() << '\n';
    return 1;
  }
  kvtool::print_json_line(kv::json::compact(*answer));
  return (*answer)["ok"] == true ? 0 : 1;
});

}  // namespace
