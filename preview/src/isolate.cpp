// `render` and `render_frames` run the decoders in a helper process (kelvarun-preview):
// a file that crashes a decoder ends only the helper, and a decoder that hangs is
// killed when the step it waits on passes its deadline.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/src/helper.h"
#include "preview/src/engine.h"
#include "preview/src/wire.h"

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

// Helpers serve one request at a time and wait for the next; a few idle ones are kept.
helper::Pool& pool() {
  static auto* p = new helper::Pool("the preview helper kelvarun-preview", 4);
  return *p;
}

std::vector<std::string> helper_argv() { return {local::helper_path(), "serve"}; }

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
  auto started = pool().start(helper_argv(), wire::request(args));
  if (!started.ok()) return finish(started.error());
  helper::Process h = *started;

  Clock& c = clock();
  std::string step(kFirstStep);
  uint32_t step_seconds = kDeadlineSeconds;
  // The helper's time waiting for a processor is left out, as its own deadlines leave it out.
  auto wait_for = [&](uint32_t seconds) {
    return local::Deadline::in(c, std::chrono::seconds(seconds) + kGrace, h.pid);
  };
  local::Deadline deadline = wait_for(kDeadlineSeconds);
  std::string buf;
  bool ended = false;
  std::optional<Error> rest;
  while (!ended && !rest) {
    if (deadline.passed()) {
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
    if (!helper::read_some(h, buf)) break;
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
          deadline = wait_for(step_seconds);
        }
        // Told only once its deadline runs: time that passes from then on counts against it.
        observe(step);
      } else if (auto* e = std::get_if<wire::Entry>(&**m)) {
        if (e->index < got.size()) got[e->index] = std::move(e->value);
        // The next entry starts a fresh wait.
        deadline = wait_for(step_seconds);
      } else {
        ended = true;
        break;
      }
    }
  }
  if (ended && buf.empty()) {
    pool().give_back(helper_argv(), h);
    return finish(rest);
  }
  // Stopped, crashed, timed out or talking nonsense: this helper is done.
  bool gone = !rest;
  int status = 0;
  helper::discard(h, &status);
  if (gone) rest = crashed(helper::how_it_ended(status));
  return finish(rest);
}

}  // namespace

void set_clock(Clock* c) { g_clock.store(c); }

namespace local {
std::vector<std::string> helper_paths(const std::filesystem::path& program) {
  return helper::private_paths(program, KV_PREVIEW_HELPER_DIR, "kelvarun-preview", KV_PREVIEW_HELPER, KV_INSTALL_PREFIX);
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
