// `render` and `render_frames` run the decoders in a helper process (kelvarun-preview):
// a file that crashes a decoder ends only the helper, and a decoder that hangs is
// killed when the step it waits on passes its deadline.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "core/src/clock_wait.h"
#include "preview/src/engine.h"
#include "preview/src/wire.h"

extern char** environ;

namespace kv::preview {

namespace {

std::atomic<Clock*> g_clock{nullptr};

Clock& clock() {
  Clock* c = g_clock.load();
  return c ? *c : system_clock();
}

// The step a request starts in, before the helper names a platform step.
constexpr std::string_view kFirstStep = "rendering the preview";
// The helper's own deadlines fire first; this one catches a decoder that can't be interrupted.
constexpr auto kGrace = std::chrono::seconds(1);

const std::string& helper_path() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      std::string exe(buf, size_t(n));
      std::string beside = exe.substr(0, exe.find_last_of('/') + 1) + "kelvarun-preview";
      if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
#ifdef KV_PREVIEW_HELPER
    if (::access(KV_PREVIEW_HELPER, X_OK) == 0) return std::string(KV_PREVIEW_HELPER);
#endif
    return std::string();
  }();
  return path;
}

Error crashed(const std::string& how) { return Error(how).context("crashed: decoder crashed"); }

// Runs the helper and gathers its entries; unanswered entries get the reason it ended.
std::vector<Result<Preview>> run_helper(const std::vector<std::string>& args, size_t count) {
  std::vector<std::optional<Result<Preview>>> got(count);
  auto finish = [&](const std::optional<Error>& rest) {
    std::vector<Result<Preview>> out;
    for (auto& g : got) {
      if (g) out.push_back(std::move(*g));
      else out.push_back(rest.value_or(Error("the preview helper gave no answer")));
    }
    return out;
  };
  const std::string& helper = helper_path();
  if (helper.empty()) return finish(Error("the preview helper kelvarun-preview isn't installed"));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return finish(Error::from_errno(errno, "couldn't start the preview helper"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(helper.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return finish(Error::from_errno(rc, "couldn't start the preview helper"));
  }

  Clock& c = clock();
  std::string step(kFirstStep);
  auto deadline = c.now() + std::chrono::seconds(kDeadlineSeconds) + kGrace;
  std::string buf;
  bool ended = false;
  std::optional<Error> rest;
  bool killed = false;
  char chunk[1 << 16];
  while (!ended) {
    if (c.now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      Error timeout = local::timed_out(step);
      // The entry being worked on timed out; the ones after it are skipped.
      bool first = true;
      for (auto& g : got) {
        if (g) continue;
        if (first) g = timeout;
        else g = Error(cat("skipped: ", timeout.message()));
        first = false;
      }
      rest = timeout;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, int(kClockWaitSlice.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    for (;;) {
      auto m = wire::take(buf);
      if (!m.ok()) {
        ::kill(pid, SIGKILL);
        killed = true;
        rest = m.error();
        ended = true;
        break;
      }
      if (!*m) break;
      if (auto* s = std::get_if<wire::Step>(&**m)) {
        step = s->text;
        if (s->fresh) deadline = c.now() + std::chrono::seconds(kDeadlineSeconds) + kGrace;
      } else if (auto* e = std::get_if<wire::Entry>(&**m)) {
        if (e->index < got.size()) got[e->index] = std::move(e->value);
        // The next entry starts a fresh wait.
        deadline = c.now() + std::chrono::seconds(kDeadlineSeconds) + kGrace;
      } else {
        ended = true;
        break;
      }
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!rest && !killed && !ended) {
    if (WIFSIGNALED(status)) {
      rest = crashed(cat("signal ", WTERMSIG(status), " (", ::strsignal(WTERMSIG(status)), ")"));
    } else {
      rest = crashed(cat("the helper stopped with status ", WEXITSTATUS(status)));
    }
  }
  return finish(rest);
}

}  // namespace

void set_clock(Clock* c) { g_clock.store(c); }

Result<Preview> render(const std::string& path, uint32_t max_px) {
  if (max_px == 0) return Error("max_px must be at least 1");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::from_errno(errno, cat("can't read ", path));
  auto out = run_helper({"render", path, std::to_string(max_px)}, 1);
  return std::move(out.front());
}

std::vector<Result<Preview>> render_frames(const std::string& path, std::span<const uint64_t> times_ms,
                                           uint32_t max_px) {
  if (times_ms.empty()) return {};
  std::vector<std::string> args = {"frames", path, std::to_string(max_px)};
  for (uint64_t t : times_ms) args.push_back(std::to_string(t));
  return run_helper(args, times_ms.size());
}

}  // namespace kv::preview
