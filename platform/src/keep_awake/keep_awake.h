#pragma once
// Keep-awake on Linux: while a KeepAwake lives, a `systemd-inhibit` child blocks idle and
// system sleep. The inhibitor holds on to a `tail --pid` watching this process, so it ends
// by itself shortly after the program ends, however it ends.

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/src/error.h"

namespace kv::platform {

struct KeepAwakeTool {
  std::string program;                // absolute path
  std::vector<std::string> args;      // the arguments, this process's id among them
  // A quick run that tells whether the tool can work here (empty program: none).
  std::string check_program;
  std::vector<std::string> check_args;
};

// systemd-inhibit blocking idle and sleep for as long as `pid` runs.
KeepAwakeTool inhibit_tool(pid_t pid);

class KeepAwake {
 public:
  // Starts the inhibitor for this process; fails when the tool is missing, when
  // systemd's login manager can't be reached (checked first, under a time limit) or
  // when it can't be started.
  static Result<KeepAwake> start();
  static Result<KeepAwake> start_with(const KeepAwakeTool& tool);

  KeepAwake(KeepAwake&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  KeepAwake& operator=(KeepAwake&& other) noexcept;
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  // Kills the tool (and what it started) and waits for it; never fails.
  ~KeepAwake();

  pid_t pid() const { return pid_; }

 private:
  explicit KeepAwake(pid_t pid) : pid_(pid) {}
  void stop();
  pid_t pid_ = -1;
};

}  // namespace kv::platform
