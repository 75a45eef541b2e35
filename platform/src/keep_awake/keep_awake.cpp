#include "platform/src/keep_awake/keep_awake.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/src/process.h"
#include "core/src/unicode.h"

extern char** environ;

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
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.program.c_str()));
  for (const auto& a : tool.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so stopping also ends what the tool started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, tool.program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error::from_errno(rc, tool.program);
  return KeepAwake(pid);
}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

KeepAwake::~KeepAwake() { stop(); }

void KeepAwake::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace kv::platform
