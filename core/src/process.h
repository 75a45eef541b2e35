#pragma once
// Running system tools: posix_spawn of an absolute path, output captured, a time
// limit after which the child (and its process group) is killed.

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <spawn.h>
#include <sys/types.h>

#include "core/src/error.h"

namespace kv::process {

// Closes every descriptor above standard error in the child before it runs: a child
// starts with its three streams, whatever the program has open at that moment.
void close_other_descriptors(posix_spawn_file_actions_t& actions);

// Marks a descriptor that a library opened without the flag close-on-exec.
void close_on_exec(int fd);

struct Command {
  std::string program;              // absolute path; no PATH search, no shell
  std::vector<std::string> args;    // without the program name
  std::optional<std::string> stdin_text;  // fed to the child, then closed; none: /dev/null
  std::chrono::milliseconds time_limit{5000};
  std::vector<std::string> extra_env;     // "NAME=value" added to the inherited environment
};

struct Output {
  int exit_code = -1;        // -1 when ended by a signal
  int signal = 0;            // the signal that ended it, or 0
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
};

// Runs the command to its end. Fails when it can't start ("{program}: {os error}")
// or when it outruns its time limit ("{program} didn't finish within N s", kind
// TimedOut; the child is killed and reaped first).
Result<Output> run(const Command& command);

// A child left running (keep-awake and the like). Dropping it kills and reaps it.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Hands the process over to the caller, who then ends and reaps it.
  pid_t release() {
    pid_t pid = pid_;
    pid_ = -1;
    return pid;
  }
  // Whether the child has ended (reaps it when it has).
  bool has_exited();

 private:
  pid_t pid_ = -1;
};

struct SpawnOptions {
  // A process group of its own with default signal handling, so that ending the group
  // also ends whatever the tool starts.
  bool own_group = false;
};

// Starts `program` with `args`, standard streams shared with this process.
// Fails with "{program}: {os error}".
Result<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                    const SpawnOptions& options = {});

}  // namespace kv::process
