/*
 * Starts child processes with posix_spawn, either to completion with captured output (run) or left
 * running under a Child that owns the pid. run connects pipes, closes its copies of the child's
 * ends, then polls to feed input and collect output until both output streams end, and finally
 * waits for the exit, all against one deadline. Reaping is tied to ownership: a pid is waited for
 * once, and Child then forgets it by setting pid_ to -1. Both paths close descriptors above
 * standard error in the child.
 */
#include "core/src/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kv::process {

void close_other_descriptors(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

void close_on_exec(int fd) {
  // A failed F_GETFD gives -1 and nothing is changed; otherwise the other flags are kept.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

namespace {

struct Pipe {
  // -1 marks an end that isn't open, so whoever closes one early must reset it for the destructor.
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

Status make_pipe(Pipe& p) {
  int fds[2];
  // Setting O_CLOEXEC at creation leaves no moment in which a process started by another thread
  // could inherit a write end and hold back the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno(errno);
  p.r = fds[0];
  p.w = fds[1];
  return ok();
}

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  // The pointers borrow from `program` and `args`, which must outlive the spawn call. The list
  // ends with a null pointer, as exec requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawn attributes for a child in a process group of its own, with an empty signal
// mask and default handling of the signals a program may have caught or ignored.
struct GroupAttr {
  posix_spawnattr_t attr;
  GroupAttr() {
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered by the child's own pid, which is what lets kill_and_reap
    // signal -pid.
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
    // The values set above take effect only when their flags are given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~GroupAttr() { posix_spawnattr_destroy(&attr); }
  GroupAttr(const GroupAttr&) = delete;
  GroupAttr& operator=(const GroupAttr&) = delete;
};

// Needs a child started with GroupAttr and not yet reaped. Waiting after SIGKILL leaves no zombie,
// and a wait broken by a signal is begun again.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Output> run(const Command& command) {
  Pipe in, out, err;
  KV_CHECK(make_pipe(out));
  KV_CHECK(make_pipe(err));
  if (command.stdin_text) KV_CHECK(make_pipe(in));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in.r, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.w, 1);
  posix_spawn_file_actions_adddup2(&actions, err.w, 2);
  // File actions run in the order they were added, so this comes after the dup2 calls; earlier, it
  // would close the pipe ends they copy.
  close_other_descriptors(actions);

  // A process group of its own, so a time-out also ends what the tool started.
  GroupAttr group;

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : command.extra_env) env_store.push_back(e);
  // Pointers are taken only once env_store is complete, since its growth could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto argv = argv_of(command.program, command.args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &group.attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno. The Pipe destructors close the
  // ends on this return.
  if (rc != 0) return Error::from_errno(rc, command.program);

  ::close(out.w);
  // The parent must drop its write ends or reading would never reach end of file. The reset keeps
  // ~Pipe from closing a number that may have been reused.
  out.w = -1;
  ::close(err.w);
  err.w = -1;
  if (in.r >= 0) {
    ::close(in.r);
    in.r = -1;
  }

  Output result;
  std::string_view to_write = command.stdin_text ? std::string_view(*command.stdin_text) : std::string_view();
  // A blocking write of more than the pipe can take would stall here while the child waits for its
  // own output to be read.
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  // An empty text still means a pipe, closed at once so that the child reads end of file.
  if (in.w >= 0 && to_write.empty()) {
    ::close(in.w);
    in.w = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + command.time_limit;
  bool out_open = true, err_open = true;
  char buf[65536];
  // Ends when both streams do, not when the child exits, so a descendant holding one open keeps
  // this going up to the deadline.
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left already counts as timed out.
    if (left.count() <= 0) {
      kill_and_reap(pid);
      // The limit is rounded up to whole seconds: 1500 ms gives 2499 / 1000 = 2.
      return Error(command.program + " didn't finish within " +
                       std::to_string((command.time_limit.count() + 999) / 1000) + " s",
                   ErrorKind::TimedOut);
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { fds[n] = {out.r, POLLIN, 0}; out_i = n++; }
    if (err_open) { fds[n] = {err.r, POLLIN, 0}; err_i = n++; }
    if (in.w >= 0) { fds[n] = {in.w, POLLOUT, 0}; in_i = n++; }
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      // Saved first, because kill_and_reap makes calls that can change errno.
      int e = errno;
      kill_and_reap(pid);
      return Error::from_errno(e, command.program);
    }
    // Takes at most one buffer per round. A hang-up alone doesn't close the stream, since data may
    // remain; a read of 0 or a lasting error does.
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    drain(out_i, out.r, result.out, out_open);
    drain(err_i, err.r, result.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.w, to_write.data(), to_write.size());
      if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
      // Closing after the last byte gives the child its end of file. A partial write leaves the
      // rest for the next round.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) {
        ::close(in.w);
        in.w = -1;
      }
    }
  }
  // Output closed: wait for the exit, still under the time limit.
  for (;;) {
    int status = 0;
    // WNOHANG keeps the deadline in force for a child that closed its output but runs on.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
      }
      return result;
    }
    if (w < 0 && errno != EINTR) return Error::from_errno(errno, command.program);
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap(pid);
      return Error(command.program + " didn't finish within " +
                       std::to_string((command.time_limit.count() + 999) / 1000) + " s",
                   ErrorKind::TimedOut);
    }
    ::usleep(2000);
  }
}

Child& Child::operator=(Child&& other) noexcept {
  // Without this check, assigning a Child to itself would kill its process.
  if (this != &other) {
    this->~Child();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  // The test also matters for kill itself, where a pid of -1 would address every process this one
  // may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

bool Child::has_exited() {
  if (pid_ <= 0) return true;
  int status;
  pid_t w = ::waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    // Once reaped, the pid may be given to another process, so the destructor must no longer
    // signal it.
    pid_ = -1;
    return true;
  }
  return false;
}

Result<Child> spawn(const std::string& program, const std::vector<std::string>& args,
                    const SpawnOptions& options) {
  auto argv = argv_of(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  close_other_descriptors(actions);
  pid_t pid = -1;
  int rc;
  if (options.own_group) {
    GroupAttr group;
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &group.attr, argv.data(), environ);
  } else {
    // Without attributes the child stays in this process's group and inherits its signal mask.
    rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error::from_errno(rc, program);
  return Child(pid);
}

}  // namespace kv::process
