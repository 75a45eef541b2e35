// `render` and `render_frames` run the decoders in a helper process (kelvarun-preview):
// a file that crashes a decoder ends only the helper, and a decoder that hangs is
// killed when the step it waits on passes its deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/src/clock_wait.h"
#include "preview/src/engine.h"
#include "preview/src/wire.h"

extern char** environ;

namespace kv::preview {

namespace {

std::atomic<Clock*> g_clock{nullptr};
std::mutex g_observer_mu;
std::function<void(std::string_view)> g_observer;

void observe(std::string_view step) {
  std::lock_guard lock(g_observer_mu);
  if (g_observer) g_observer(step);
}

Clock& clock() {
  Clock* c = g_clock.load();
  return c ? *c : system_clock();
}

// The step a request starts in, before the helper names a platform step.
constexpr std::string_view kFirstStep = "rendering the preview";
// The helper's own deadlines fire first; this one catches a decoder that can't be interrupted.
constexpr auto kGrace = std::chrono::seconds(1);

Error crashed(const std::string& how) { return Error(how).context("crashed: decoder crashed"); }

// One helper process, reached through one end of a socket pair (its standard input and
// output are the other end). Helpers serve one request at a time and wait for the next;
// a few idle ones are kept, so the decoders' libraries load once rather than per file.
struct Helper {
  pid_t pid = -1;
  int fd = -1;
};

constexpr size_t kMaxIdle = 4;
std::mutex g_pool_mu;
std::vector<Helper> g_idle;

void discard(Helper& h, int* status = nullptr) {
  if (h.pid > 0) {
    ::kill(h.pid, SIGKILL);
    int st = 0;
    while (::waitpid(h.pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = st;
  }
  if (h.fd >= 0) ::close(h.fd);
  h = Helper{};
}

void give_back(Helper h) {
  std::lock_guard lock(g_pool_mu);
  if (g_idle.size() < kMaxIdle) {
    g_idle.push_back(h);
    return;
  }
  discard(h);
}

Result<Helper> spawn_helper() {
  const std::string& helper = local::helper_path();
  if (helper.empty()) return Error("the preview helper kelvarun-preview isn't installed");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Error::from_errno(errno, "couldn't start the preview helper");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>("serve"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return Error::from_errno(rc, "couldn't start the preview helper");
  }
  return Helper{pid, sv[0]};
}

bool send_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// An idle helper that takes the request, or a new one.
Result<Helper> helper_for(const std::string& request) {
  for (;;) {
    Helper h;
    {
      std::lock_guard lock(g_pool_mu);
      if (g_idle.empty()) break;
      h = g_idle.back();
      g_idle.pop_back();
    }
    if (send_all(h.fd, request)) return h;
    discard(h);
  }
  KV_TRY(Helper h, spawn_helper());
  if (!send_all(h.fd, request)) {
    discard(h);
    return Error("couldn't start the preview helper");
  }
  return h;
}

// Runs one request in a helper and gathers its entries; entries it didn't answer get the
// reason it stopped.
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
  auto started = helper_for(wire::request(args));
  if (!started.ok()) return finish(started.error());
  Helper h = *started;

  Clock& c = clock();
  std::string step(kFirstStep);
  uint32_t step_seconds = kDeadlineSeconds;
  auto deadline = c.now() + std::chrono::seconds(kDeadlineSeconds) + kGrace;
  std::string buf;
  bool ended = false;
  std::optional<Error> rest;
  char chunk[1 << 16];
  while (!ended && !rest) {
    if (c.now() >= deadline) {
      Error timeout = local::timed_out(step, step_seconds);
      // A frame that timed out skips the ones after it; a video that can't be opened in
      // time fails every frame alike.
      bool first = true;
      bool per_frame = step == "decoding a video frame";
      for (auto& g : got) {
        if (g) continue;
        if (first || !per_frame) g = timeout;
        else g = Error(cat("skipped: ", timeout.message()));
        first = false;
      }
      rest = timeout;
      break;
    }
    pollfd p{h.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, int(kClockWaitSlice.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(h.fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    for (;;) {
      auto m = wire::take(buf);
      if (!m.ok()) {
        rest = m.error();
        break;
      }
      if (!*m) break;
      if (auto* s = std::get_if<wire::Step>(&**m)) {
        step = s->text;
        if (s->seconds > 0) {
          step_seconds = s->seconds;
          deadline = c.now() + std::chrono::seconds(step_seconds) + kGrace;
        }
        // Told only once its deadline runs: time that passes from then on counts against it.
        observe(step);
      } else if (auto* e = std::get_if<wire::Entry>(&**m)) {
        if (e->index < got.size()) got[e->index] = std::move(e->value);
        // The next entry starts a fresh wait.
        deadline = c.now() + std::chrono::seconds(step_seconds) + kGrace;
      } else {
        ended = true;
        break;
      }
    }
  }
  if (ended && buf.empty()) {
    give_back(h);
    return finish(rest);
  }
  // Stopped, crashed, timed out or talking nonsense: this helper is done.
  bool gone = !rest;
  int status = 0;
  discard(h, &status);
  if (gone) {
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
      rest = crashed(cat("signal ", WTERMSIG(status), " (", ::strsignal(WTERMSIG(status)), ")"));
    } else if (WIFEXITED(status)) {
      rest = crashed(cat("the helper stopped with status ", WEXITSTATUS(status)));
    } else {
      rest = crashed("the helper was killed");
    }
  }
  return finish(rest);
}

}  // namespace

void set_clock(Clock* c) { g_clock.store(c); }

namespace local {
std::vector<std::string> helper_paths(const std::filesystem::path& program) {
  constexpr const char* kName = "kelvarun-preview";
  std::vector<std::string> out;
  if (!program.empty()) {
    std::filesystem::path dir = program.parent_path();
    out.push_back((dir / kName).string());
    out.push_back((dir / ".." / KV_PREVIEW_HELPER_DIR / kName).lexically_normal().string());
  }
  // A program run from its build tree takes the helper built with it over an older one
  // installed on the same machine.
  out.push_back(KV_PREVIEW_HELPER);
  out.push_back((std::filesystem::path(KV_INSTALL_PREFIX) / KV_PREVIEW_HELPER_DIR / kName).string());
  return out;
}

const std::string& helper_path() {
  static const std::string path = [] {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    for (const std::string& p : helper_paths(ec ? std::filesystem::path() : exe)) {
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::string();
  }();
  return path;
}


void set_step_observer(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(g_observer_mu);
  g_observer = std::move(observer);
}
}  // namespace local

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
