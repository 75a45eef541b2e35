/*
 * Implements the real clock and a manually driven one behind the same interface. FakeClock keeps
 * an elapsed time and a wall-clock base under one mutex; sleepers register their deadlines and
 * block until an advance moves the elapsed time far enough and notifies them.
 */
#include "core/src/clock.h"

#include <algorithm>
#include <thread>

namespace kv {

uint64_t Clock::unix_seconds() const {
  // The cast drops the fraction: 1.9 s gives 1.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

namespace {
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }
  void wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall_start) : wall_(wall_start) {}

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lock(mu_);
  return TimePoint(elapsed_);
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  // wall_ is the wall time at zero elapsed, so advancing moves both clocks together.
  return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

void FakeClock::sleep_until(TimePoint deadline) {
  std::unique_lock lock(mu_);
  ++sleepers_;
  // The iterator is kept so that waking removes this thread's own entry, not those of others with
  // an equal deadline.
  auto it = deadlines_.insert(deadline);
  cv_.notify_all();
  cv_.wait(lock, [&] { return TimePoint(elapsed_) >= deadline; });
  // The entry stays until this thread really runs again; until then advance_to_next_deadline sees
  // a reached deadline and refuses to move.
  deadlines_.erase(it);
  --sleepers_;
}

void FakeClock::wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) {
  constexpr std::chrono::milliseconds kSlice{10};
  auto left = deadline - now();
  if (left <= Duration::zero()) return;
  // With 25 ms left this waits at most 10 ms of real time; the caller then checks again.
  cv.wait_for(lock, std::min<Duration>(left, kSlice));
}

bool FakeClock::advance_to_next_deadline() {
  {
    std::lock_guard lock(mu_);
    if (deadlines_.empty()) return false;
    auto now = TimePoint(elapsed_);
    // A deadline already reached belongs to a thread that was woken and has not run yet.
    if (*deadlines_.begin() <= now) return false;
    elapsed_ = deadlines_.begin()->time_since_epoch();
  }
  // Notified after the mutex is released, so woken sleepers can take it at once.
  cv_.notify_all();
  return true;
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  cv_.notify_all();
}

void FakeClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  // With 10 s elapsed and t at 100 s the base becomes 90 s, so wall_now gives 100 s now and 103 s
  // after advancing by 3 s.
  wall_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace kv
