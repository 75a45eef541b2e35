// A benchmark's other process: this same program started again with arguments of its
// own (`/proc/self/exe --serve ...`), as a peer on another computer would be a process
// of its own. The parent talks to it in lines: the child's standard output answers, its
// standard input asks; the child ends when its standard input does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kv::bench {

class Child {
 public:
  // Starts this program with `args`; none when it could not be started.
  static std::optional<Child> start(std::vector<std::string> args) {
    // A child that has ended makes a write to it fail, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    args.insert(args.begin(), "/proc/self/exe");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    pid_t pid = 0;
    int rv = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rv != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      return std::nullopt;
    }
    Child c;
    c.pid_ = pid;
    c.in_ = to_child[1];
    c.out_ = ::fdopen(from_child[0], "r");
    return c;
  }

  Child(Child&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_) {
    o.pid_ = -1;
    o.in_ = -1;
    o.out_ = nullptr;
  }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      std::swap(pid_, o.pid_);
      std::swap(in_, o.in_);
      std::swap(out_, o.out_);
    }
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  // The child's next line without its end, or none once it has ended.
  std::optional<std::string> read_line() {
    if (!out_) return std::nullopt;
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF;) {
      if (c == '\n') return line;
      line.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  bool write_line(const std::string& line) {
    std::string s = line + "\n";
    return in_ >= 0 && ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }

  // Closes its standard input and waits for it to end; true when it ended well.
  bool stop() {
    if (pid_ <= 0) return false;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    if (out_) std::fclose(out_);
    out_ = nullptr;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  std::FILE* out_ = nullptr;
};

// In the child: the parent's next line on standard input, or none once it has closed it.
inline std::optional<std::string> parent_line() {
  std::string line;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  return std::nullopt;
}

}  // namespace kv::bench
