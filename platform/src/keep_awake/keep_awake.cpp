/*
 * Ties a sleep-blocking child process to the life of a KeepAwake object. start_with runs the
 * tool's check when it has one, spawns the tool in its own process group and passes the pid to the
 * object. The destructor and move assignment both go through stop, which kills the group and reaps
 * the child.
 */
#include "platform/src/keep_awake/keep_awake.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/src/process.h"
#include "core/src/unicode.h"

namespace kv::platform {

KeepAwakeTool inhibit_tool(pid_t pid) {
  return KeepAwakeTool{
      .program = "/usr/bin/systemd-inhibit",
      .args = {"--what=idle:sleep", "--who=Kelvarun", "--why=Drives are shared on the network", "--mode=block",
               "/usr/bin/tail", "--pid=" + std::to_string(pid), "-f", "/dev/null"},
      .check_program = "/usr/bin/systemd-inhibit",
      .check_args = {"--list", "--no-pager", "--no-legend"},
  };
}

Result<KeepAwake> KeepAwake::start() { return start_with(inhibit_tool(::getpid())); }

Result<KeepAwake> KeepAwake::start_with(const KeepAwakeTool& tool) {
  if (!tool.check_program.empty()) {
    auto check = process::run({.program = tool.check_program, .args = tool.check_args,
                               .time_limit = std::chrono::seconds(3)});
    if (!check.ok()) return check.error().context("keeping awake isn't available here");
    if (!check->success()) {
      std::string why(unicode::trim(unicode::from_utf8_lossy(check->err)));
      if (why.empty()) why = tool.check_program + " ended with exit status " + std::to_string(check->exit_code);
      return Error(why).context("keeping awake isn't available here");
    }
  }
  // A process group of its own, so stopping also ends what the tool started.
  KV_TRY(auto child, process::spawn(tool.program, tool.args, {.own_group = true}));
  // The child handle gives up the pid here, and the KeepAwake built from it does the killing and
  // waiting from then on.
  pid_t pid = child.release();
  return KeepAwake(pid);
}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    // The child held so far must end first, or its pid would be overwritten and nothing could stop
    // or reap it.
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

KeepAwake::~KeepAwake() { stop(); }

void KeepAwake::stop() {
  // A moved-from or stopped object holds -1, and kill(-1) would signal every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status;
  // Waiting reaps the killed child so that no zombie stays; a wait cut short by a signal is
  // repeated.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace kv::platform
