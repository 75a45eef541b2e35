#pragma once
// The main thread's loop: GLib's default main context, so that GTK and WebKitGTK can
// join it. File descriptors (the event channel's eventfd, sockets) wake it; one
// deadline, read on an injected clock, fires the timer callback.
//
// With a FakeClock the poll time-out is a guess in real time; a reached deadline is
// noticed at the next wake-up of any kind, so tests advance the clock and wake the loop.

#include <functional>
#include <optional>
#include <vector>

#include "core/src/clock.h"

namespace kv::platform::ui {

// What a loop handler may ask of the loop.
class LoopControl {
 public:
  virtual ~LoopControl() = default;
  // Wait until `deadline` (none: no deadline), then call the deadline callback.
  virtual void wait_until(std::optional<Clock::TimePoint> deadline) = 0;
  // End `run` with `code` once the current callback returns.
  virtual void exit(int code) = 0;
};

class MainLoop final : public LoopControl {
 public:
  explicit MainLoop(Clock& clock);
  ~MainLoop() override;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Calls `ready` on the loop's thread whenever `fd` is readable (level-triggered).
  void watch_fd(int fd, std::function<void()> ready);
  // Called once the loop runs, before anything else it dispatches.
  void on_start(std::function<void()> start);
  void on_deadline(std::function<void()> reached);

  void wait_until(std::optional<Clock::TimePoint> deadline) override;
  void exit(int code) override;

  // Runs until `exit`; returns its code.
  int run();

  Clock& clock() { return clock_; }
  std::optional<Clock::TimePoint> deadline() const { return deadline_; }

 private:
  struct Impl;
  Clock& clock_;
  std::optional<Clock::TimePoint> deadline_;
  std::function<void()> start_;
  std::function<void()> reached_;
  int code_ = 0;
  Impl* impl_;
};

}  // namespace kv::platform::ui
