#pragma once
// Waiting on a condition with a deadline on an injected Clock.
//
// The clock decides how long each wait on the condition variable lasts: the system
// clock sleeps until the deadline or the notification, a FakeClock waits in short
// real-time slices and is read between them, so moving it past the deadline ends the
// wait within one slice.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/src/clock.h"

namespace kv {

// Waits until `done()` holds (true) or `deadline` on `clock` has passed (false).
// `lock` must hold the mutex that guards what `done` reads.
template <class Pred>
bool wait_until(Clock& clock, std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                Clock::TimePoint deadline, Pred done) {
  while (!done()) {
    if (clock.now() >= deadline) return done();
    clock.wait_on(cv, lock, deadline);
  }
  return true;
}

}  // namespace kv
