#pragma once
// Time, injected: every time-out, back-off, expiry and deadline reads a Clock, so
// that tests drive time with a FakeClock instead of waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace kv {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time for time-outs and deadlines.
  virtual TimePoint now() const = 0;
  // Wall-clock time for records and expiries.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Blocks the calling thread until `deadline` on this clock.
  virtual void sleep_until(TimePoint deadline) = 0;
  // Waits on `cv` (with `lock` held) until it is notified or `deadline` on this clock has
  // passed, or for a while less: callers check their condition and the clock again.
  // The real clock sleeps until the deadline itself.
  virtual void wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) = 0;

  void sleep_for(Duration d) { sleep_until(now() + d); }
  // Whole seconds since the Unix epoch (0 for times before it).
  uint64_t unix_seconds() const;
};

// The process's real clocks.
Clock& system_clock();

// A clock that moves only when told. Sleepers wake when `advance` passes their deadline.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point(
                         std::chrono::seconds(1'700'000'000)));

  TimePoint now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_until(TimePoint deadline) override;
  // The condition variable belongs to the waiter, so a move of this clock can't notify
  // it: the wait lasts a short real-time slice, after which the caller reads the clock.
  void wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override;

  void advance(Duration d);
  void set_wall(std::chrono::system_clock::time_point t);
  // How many threads sleep on this clock right now.
  int sleepers() const;
  // Moves time to the earliest deadline of the threads sleeping on this clock, but only
  // when every one of them is still waiting (none was woken and has yet to run), so a
  // test that steps time this way never skips past what a woken thread does next.
  // Returns false when it did not move.
  bool advance_to_next_deadline();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Duration elapsed_{0};
  std::chrono::system_clock::time_point wall_;
  int sleepers_ = 0;
  std::multiset<TimePoint> deadlines_;
};

}  // namespace kv
