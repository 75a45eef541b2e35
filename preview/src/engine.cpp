/*
 * Chooses a renderer for a file by its kind, falls back to the thumbnail path when an image or
 * video renderer fails, and keeps the deadlines that steps run under. A step gets its Deadline
 * from start_step; passed() then moves it later by the time the working process waited for a
 * processor, as cpu_wait reports it. Both render functions refuse a zero size, check the path and
 * cap max_px before they choose. The last two functions turn a JPEG into a brightness grid and
 * compare two such grids.
 */
#include "preview/src/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "core/src/helper.h"
#include "preview/src/braw.h"

namespace kv::preview {

namespace local {

Error timed_out(std::string_view step, uint32_t seconds) {
  return Error(cat(step, " timed out after ", seconds, "s"), ErrorKind::TimedOut);
}

namespace {
std::mutex g_wait_mu;
std::function<Clock::Duration(pid_t)> g_wait_source;
// A wait shorter than this is no reason to go on waiting.
constexpr Clock::Duration kLeastCredit = std::chrono::milliseconds(10);
}  // namespace

Clock::Duration cpu_wait(const Clock& clock, pid_t pid) {
  {
    std::lock_guard lock(g_wait_mu);
    // The source runs with g_wait_mu held, so it must not call cpu_wait or set_cpu_wait itself.
    if (g_wait_source) return g_wait_source(pid);
  }
  return &clock == &system_clock() ? helper::cpu_wait(pid) : Clock::Duration(0);
}

void set_cpu_wait(std::function<Clock::Duration(pid_t)> source) {
  std::lock_guard lock(g_wait_mu);
  g_wait_source = std::move(source);
}

Deadline Deadline::in(Clock& clock, Clock::Duration d, pid_t pid) {
  const Clock::TimePoint now = clock.now();
  return Deadline{&clock, now + d, now + d * kMostStretch, pid, cpu_wait(clock, pid)};
}

bool Deadline::passed() const {
  // Example: a 10 s step starts at 0, so `at` is 10 and `latest` 30. If the process has waited 4 s
  // when 10 is reached, `at` becomes 14, and only waiting beyond those 4 s can move it again.
  if (clock->now() < at) return false;
  if (at >= latest) return true;
  Clock::Duration now_waited = cpu_wait(*clock, pid);
  if (now_waited - waited < kLeastCredit) return true;
  at = std::min(at + (now_waited - waited), latest);
  waited = now_waited;
  return clock->now() >= at;
}

Deadline start_step(const Watch& w, std::string_view step, const Deadline* shared, uint32_t seconds) {
  if (w.step) w.step(step, shared ? 0 : seconds);
  Clock* clock = w.clock ? w.clock : &system_clock();
  // This is a copy: when its `at` moves, the shared deadline stays where it was.
  if (shared) return *shared;
  return Deadline::in(*clock, std::chrono::seconds(seconds));
}

namespace {

Status readable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::from_errno(errno, cat("can't read ", path));
  return ok();
}

}  // namespace

Result<Preview> render(const std::string& path, uint32_t max_px, const Watch& w) {
  if (max_px == 0) return Error("max_px must be at least 1");
  KV_CHECK(readable(path));
  max_px = std::min(max_px, kMaxSide);
  auto k = kind(path);
  if (k == PreviewKind::Braw) return braw::render(path, max_px, &w);
  Result<Preview> first = Error("no preview");
  if (k == PreviewKind::Image) {
    first = image(path, max_px);
  } else if (k == PreviewKind::Video) {
    first = video_poster(path, max_px, w);
  } else {
    return thumbnail(path, max_px, w);
  }
  // A time-out is final, as a second renderer would make the caller wait all over again.
  if (first.ok() || first.error().kind() == ErrorKind::TimedOut) return first;
  auto second = thumbnail(path, max_px, w);
  if (second.ok()) return second;
  return first;
}

std::vector<Result<Preview>> render_frames(const std::string& path, std::span<const uint64_t> times_ms,
                                           uint32_t max_px, const Watch& w) {
  if (times_ms.empty()) return {};
  // Results are matched to times by index, so a failure of the whole request still gives one error
  // per time.
  auto all = [&](const Error& e) {
    std::vector<Result<Preview>> out;
    for (size_t i = 0; i < times_ms.size(); ++i) out.push_back(Error(e.to_string(), e.kind()));
    return out;
  };
  if (max_px == 0) return all(Error("max_px must be at least 1"));
  if (Status s = readable(path); !s.ok()) return all(s.error());
  max_px = std::min(max_px, kMaxSide);
  auto k = kind(path);
  if (k == PreviewKind::Video) return video_frames(path, times_ms, max_px, kFrameQuality, w);
  if (k == PreviewKind::Braw) return braw::render_frames(path, times_ms, max_px, kFrameQuality, &w);
  return all(Error("not a video this build can read"));
}

}  // namespace local

Result<std::vector<uint8_t>> luma_signature(std::span<const uint8_t> jpeg) {
  auto rgb = decode_jpeg(jpeg, 64);
  if (!rgb.ok()) return Error("not an image");
  std::vector<uint8_t> grid = luma_grid(*rgb);
  return grid;
}

float signature_distance(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Empty or unequal grids count as wholly different. Example: {0, 255} against {255, 255} sums to
  // 255, and 255 / (2 × 255) gives 0.5.
  if (a.size() != b.size() || a.empty()) return 1.0f;
  uint32_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += uint32_t(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
  return float(sum) / (float(a.size()) * 255.0f);
}

}  // namespace kv::preview
