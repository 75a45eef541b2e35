#pragma once
// Waiting on a condition with a deadline on an injected Clock.
//
// A condition variable can't wait on a FakeClock's time, so the wait goes in short
// real-time slices and reads the clock between them: a FakeClock moved past the
// deadline ends the wait within one slice, and the system clock ends it on time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/src/clock.h"

namespace kv {

inline constexpr std::chrono::milliseconds kClockWaitSlice{10};

// Waits until `done()` holds (true) or `deadline` on `clock` has passed (false).
// `lock` must hold the mutex that guards what `done` reads.
template <class Pred>
bool wait_until(Clock& clock, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                Clock::TimePoint deadline, Pred done) {
  while (!done()) {
    auto left = deadline - clock.now();
    if (left <= Clock::Duration::zero()) return done();
    cv.wait_for(lock, std::min<Clock::Duration>(left, kClockWaitSlice));
  }
  return true;
}

}  // namespace kv
