#pragma once
// A child forked to run part of a test in a process of its own (another user id, a mount
// namespace of its own, a lock holder to be killed), without exec.
//
// Such a child may only be forked from a process with no other threads: a lock that
// another thread held at the fork (the allocator's, the sanitizer runtime's) stays held in
// the child for ever, and the child hangs at its first allocation. So the child is refused
// while the test process has other threads, with a clear failure instead of a hang; to
// start a program beside threads, use ToolProcess (posix_spawn) instead.
//
// The child's standard output and error go to an anonymous file that is read back for a
// failure's message, and every wait on it has a limit at which it is killed.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace kv::testing {

// Threads of this process, the calling one included.
inline int thread_count() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Waits until the pipe `fd` has something to read or its writer closed it; false when
// `until` passed first.
inline bool readable_by(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// One byte from `fd` (a pipe a child writes to), waiting at most `limit`; false when none
// came in time or the writer closed it.
inline bool read_one(int fd, char& c, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (readable_by(fd, until)) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
  return false;
}

// What a child writes to the pipe `fd` until it closes it, waiting at most `limit` in
// all; `complete` tells whether it was closed in time.
inline std::string read_all(int fd, std::chrono::milliseconds limit, bool* complete = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string out;
  if (complete) *complete = false;
  while (readable_by(fd, until)) {
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (complete) *complete = n == 0;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ForkedChild {
 public:
  // Runs `body` in the child; what it returns is the child's exit status.
  explicit ForkedChild(const std::function<int()>& body) {
    if (const int threads = thread_count(); threads != 1) {
      failure_ = "not forking: the test process has " + std::to_string(threads) + " threads";
      return;
    }
    out_ = ::memfd_create("forked-child-output", MFD_CLOEXEC);
    if (out_ < 0) {
      failure_ = std::string("memfd_create: ") + std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      failure_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    if (pid_ == 0) {
      ::dup2(out_, 1);
      ::dup2(out_, 2);
      ::_exit(body());
    }
  }
  ~ForkedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // The exit status (-1 when ended by a signal or never started); one still running at
  // the limit is killed.
  int wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = -1;
        break;
      }
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        timed_out_ = true;
        kill(SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }
  void kill(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }
  bool started() const { return failure_.empty(); }

  // What the child said, and how it ended: for a failure's message.
  std::string report() const {
    if (!failure_.empty()) return failure_;
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(out_, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
    std::string how = timed_out_ ? "killed at its time limit" : "exit status " + std::to_string(status_);
    return "the child: " + how + (out.empty() ? std::string(", said nothing") : ", said:\n" + out);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = -1;
  bool timed_out_ = false;
  std::string failure_;
};

}  // namespace kv::testing
