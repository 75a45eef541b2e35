#pragma once
// A tool process started beside a test: its standard output on a pipe, read under a
// time limit, and its standard error into a file (or shared with the test's).
//
// It is started with posix_spawn, never fork and exec by hand: a test process has threads
// of its own (a fake service, a watchdog), and a forked child that allocates or touches
// the environment before exec can wait for ever on a lock one of them held at the fork.
// Every wait here has a limit; at the limit the process is killed, so that the test ends
// with what the process said instead of hanging.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kv::testing {

class ToolProcess {
 public:
  // `env` entries ("NAME=value") replace the test's own of the same name.
  ToolProcess(const std::string& program, const std::vector<std::string>& args,
              const std::optional<std::filesystem::path>& err, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all_env = env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      const std::string name = v.substr(0, v.find('='));
      bool replaced = false;
      for (const auto& mine : env) replaced = replaced || mine.substr(0, mine.find('=')) == name;
      if (!replaced) all_env.push_back(v);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : all_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      failure_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (err) posix_spawn_file_actions_addopen(&actions, 2, err->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      pid_ = -1;
      failure_ = program + ": " + std::strerror(rc);
    }
  }
  ~ToolProcess() {
    signal(SIGKILL);
    reap(true);
    if (out_ >= 0) ::close(out_);
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // The next line of standard output, without its end; what came before the output
  // ended, or before the limit passed (then the process is killed).
  std::string line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string s = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return s;
      }
      if (!fill(until)) return std::exchange(buffer_, std::string());
    }
  }
  // Standard output until it ends, or until the limit passes (then the process is killed).
  std::string rest(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (fill(until)) {
    }
    return std::exchange(buffer_, std::string());
  }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status (-1 when ended by a signal); one still running at the limit is killed.
  int wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && !reap(false)) {
      if (std::chrono::steady_clock::now() >= until) {
        timed_out_ = true;
        signal(SIGKILL);
        reap(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // The process id while it runs (-1 once reaped or never started).
  pid_t pid() const { return pid_; }
  // Whether a wait reached its limit, so that the process was killed.
  bool timed_out() const { return timed_out_; }
  // Why the process couldn't be started (empty when it was).
  const std::string& failure() const { return failure_; }

 private:
  // Reads what is there; false once the output has ended or the limit has passed.
  bool fill(std::chrono::steady_clock::time_point until) {
    if (out_ < 0) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        signal(SIGKILL);
        return false;
      }
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }
  bool reap(bool block) {
    if (pid_ <= 0) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == 0) return false;
    if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    pid_ = -1;
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  bool timed_out_ = false;
  std::string buffer_;
  std::string failure_;
};

}  // namespace kv::testing
