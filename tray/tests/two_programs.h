#pragma once
// Real copies of the program side by side on loopback, each with its own settings
// folder, driven only from outside: started as processes, reached through `kvtool ctl`.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/src/clock.h"
#include "core/src/fs.h"
#include "core/src/json.h"
#include "core/src/process.h"
#include "platform/src/ui/control_socket.h"

extern char** environ;

namespace kv::shell::testing {

using namespace std::chrono_literals;
inline const std::string kKelvarun = std::string(KV_BINARY_DIR) + "/tray/kelvarun";
inline const std::string kKvtool = std::string(KV_BINARY_DIR) + "/tools/kvtool";
inline const std::string kKvrelay = std::string(KV_BINARY_DIR) + "/p2p/kvrelay";

// Starts `program` with the test's environment, standard output into `out`.
inline pid_t spawn(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env,
                   const std::filesystem::path& out) {
  std::vector<std::string> all_env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("TARVOLK_", 0) != 0 && v.rfind("HOME=", 0) != 0 && v.rfind("XDG_", 0) != 0) all_env.push_back(v);
  }
  all_env.insert(all_env.end(), env.begin(), env.end());
  std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
  for (auto& e : all_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Polls until `done` holds, `limit` at most.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Whether the process ended within `limit` (and was reaped).
inline bool ended_within(pid_t pid, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whether this machine lets the tests make mount namespaces.
inline bool mount_namespaces() {
  auto probe = kv::process::run({.program = "/usr/bin/unshare", .args = {"-m", "--propagation", "private", "/bin/true"},
                                 .time_limit = 5s});
  return probe.ok() && probe->exit_code == 0;
}

// The end of a shell script run in a mount namespace that has made a drive at "$drive"
// and written its path to "$3.drive": it runs the program "$1" (errors into "$2") until
// the stop file "$3" appears, then removes the drive.
inline const std::string kRunUntilStop = R"("$1" 2>"$2" & pid=$!
while [ ! -e "$3" ] && kill -0 $pid 2>/dev/null; do sleep 0.1; done
kill -TERM $pid 2>/dev/null || true
wait $pid || true
umount "$drive"; rmdir "$drive"
)";

// The drive path such a script wrote beside the stop file; empty if none came within a minute.
inline std::string drive_made(const std::filesystem::path& stop) {
  std::string drive;
  eventually([&] {
    auto text = kv::fs::read_file(stop.string() + ".drive");
    if (text) drive = text->substr(0, text->find('\n'));
    return !drive.empty();
  });
  return drive;
}

// What the copy of the program with settings folder `config` answers `request` on its
// control socket (null when nothing answers). Asked from this process: a test that waits
// on the program asks again and again, and a kvtool started for each ask would take more
// of the processor than the program being waited on.
inline nlohmann::json ask_program(const std::filesystem::path& config, const kv::json::Json& request) {
  auto answer = kv::platform::ui::control_request(kv::platform::ui::control_socket_path(config), request,
                                                  kv::system_clock(), 5s);
  return answer ? nlohmann::json::parse(kv::json::compact(*answer), nullptr, false) : nlohmann::json();
}

// Whether the copy of the program with settings folder `config` shows its menu.
inline bool program_ready(const std::filesystem::path& config) {
  auto menu = ask_program(config, {{"op", "menu"}});
  return menu.is_object() && menu["ok"] == true;
}

// One computer's copy of the program, driven through `kvtool ctl` and watched through its
// control socket.
struct Copy {
  std::filesystem::path config;
  // What the copy answers the plain request `op` ("menu", "dialog", "mounts", "clipboard").
  nlohmann::json ask(const std::string& op) const { return ask_program(config, {{"op", op}}); }
  nlohmann::json ctl(const std::vector<std::string>& args, bool must = true) const {
    auto r = kv::process::run({.program = kKvtool, .args = args, .time_limit = 20s,
                               .extra_env = {"TARVOLK_CONFIG_DIR=" + config.string()}});
    if (!r.ok() || r->out.empty()) {
      EXPECT_FALSE(must) << "kvtool ctl failed: " << (r.ok() ? r->err : r.error().to_string());
      return nlohmann::json();
    }
    if (must) {
      EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    }
    return nlohmann::json::parse(r->out, nullptr, false);
  }
  // Answers the dialog with this title once it waits.
  void answer(const std::string& title, std::vector<std::string> args) const {
    nlohmann::json shown;
    EXPECT_TRUE(eventually([&] {
      shown = ask("dialog");
      return shown.is_object() && shown["dialog"].is_object() && shown["dialog"]["title"] == title;
    })) << title << ": " << shown;
    args.insert(args.begin(), {"ctl", "answer"});
    if (shown.is_object() && shown["dialog"].is_object()) {
      args.insert(args.end(), {"--dialog", shown["dialog"]["id"].dump()});
    }
    ctl(args);
  }
  bool ready() const { return program_ready(config); }
};

// Ends both programs of a test, however it ends: `outside` quits (its mounts go with it),
// and the stop file ends the program in the namespace, whose script removes the drive.
inline void end_both(const Copy& outside, pid_t outside_pid, const std::filesystem::path& stop, pid_t namespace_pid) {
  if (outside_pid > 0) {
    outside.ctl({"ctl", "quit"}, false);
    if (!ended_within(outside_pid, 10s)) {
      ::kill(outside_pid, SIGKILL);
      ::waitpid(outside_pid, nullptr, 0);
    }
  }
  (void)kv::fs::write_atomic(stop, "");
  // A failed start leaves -1, which kill would take for every process there is.
  if (namespace_pid > 0 && !ended_within(namespace_pid, 15s)) {
    ::kill(namespace_pid, SIGKILL);
    ::waitpid(namespace_pid, nullptr, 0);
  }
}

}  // namespace kv::shell::testing
