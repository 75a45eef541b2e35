#include "tray/tests/harness.h"

namespace kv::shell::testing {
namespace KV_UNITY_ID {

mount::SavedComputer computer(const std::string& name, uint8_t id) {
  mount::SavedComputer c;
  c.name = name;
  c.key[0] = id;
  return c;
}

class Shutdown : public Shell {
 protected:
  // Starts with three mounted computers.
  void start_with_mounts(Clock::Duration each_stop) {
    mounts->saved = {computer("A", 1), computer("B", 2), computer("C", 3)};
    mounts->stop_delay.time = each_stop;
    started();
    for (int i = 0; i < 500; ++i) {
      pump();
      int mounted = 0;
      for (const auto& c : app->computers) mounted += c.state == MountStateKind::Mounted;
      if (mounted == 3) break;
      std::this_thread::sleep_for(2ms);
    }
  }

  Clock::Duration timed_shut_down() {
    auto before = clock->now();
    while_time_runs([&] { app->shut_down(); }, 50ms);
    return clock->now() - before;
  }
};

TEST_F(Shutdown, WithNothingRunningItEndsAtOnce) {
  index->open_fails = true;
  remote->start_fails = true;
  started();
  auto before = clock->now();
  app->shut_down();
  EXPECT_EQ(clock->now(), before);
  EXPECT_FALSE(log->has("stderr Kelvarun: quitting took too long; exiting anyway"));
}

// Three mounts whose stops take 2 s each: two finish, the third is dropped when the 5 s
// pass, and remote access is still stopped afterwards.
TEST_F(Shutdown, MountsShareOneFiveSecondLimit) {
  start_with_mounts(2s);
  auto took = timed_shut_down();
  EXPECT_TRUE(log->has("unmounted A"));
  EXPECT_TRUE(log->has("unmounted B"));
  EXPECT_TRUE(log->has("unmount begins C"));
  EXPECT_FALSE(log->has("unmounted C"));
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 5s + 500ms);
  EXPECT_LT(log->at("unmounted B"), log->at("server shutdown begins"));
  EXPECT_TRUE(log->has("server shutdown ends"));
  EXPECT_TRUE(app->computers.empty());
  EXPECT_FALSE(app->server);
}

TEST_F(Shutdown, AHangingServerStopIsLeftAfterTwoSeconds) {
  remote->stop_delay.hang = true;
  started();
  auto took = timed_shut_down();
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 2s + 500ms);
  EXPECT_FALSE(log->has("server shutdown ends"));
  EXPECT_FALSE(log->has("exit 0"));
}

// When the mounts use their whole 5 s and the server its 2 s, the watchdog ends the
// process at 6 s with its message and status 0.
TEST_F(Shutdown, TheWatchdogEndsAStopThatRunsTooLong) {
  mounts->saved = {computer("A", 1)};
  mounts->stop_delay.hang = true;
  remote->stop_delay.hang = true;
  start_with_mounts(0s);
  mounts->stop_delay.hang = true;
  auto begin = clock->now();
  std::optional<Clock::TimePoint> fired;
  std::thread watcher([&] {
    if (log->wait_for("exit 0", 10s)) fired = clock->now();
  });
  while_time_runs([&] { app->shut_down(); }, 50ms);
  watcher.join();
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired - begin, 6s);
  EXPECT_LT(*fired - begin, 7s);
  EXPECT_TRUE(log->has("stderr Kelvarun: quitting took too long; exiting anyway"));
  EXPECT_LT(log->at("stderr Kelvarun: quitting took too long; exiting anyway"), log->at("exit 0"));
}

TEST_F(Shutdown, TheIndexerIsTakenOutAndDroppedOnItsOwnThread) {
  started();
  ASSERT_TRUE(log->wait_for("indexer started"));
  for (int i = 0; i < 200 && !status_of(app->indexer)(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(status_of(app->indexer)());
  app->shut_down();
  EXPECT_TRUE(log->has("indexer dropped"));
  EXPECT_FALSE(status_of(app->indexer)());
}

// A signal starts the watchdog itself: a main thread that is stuck somewhere and never
// reaches the stop still ends at the watchdog's limit.
TEST_F(Shutdown, ASignalArmsTheWatchdogEvenWhenTheLoopNeverHandlesIt) {
  make_app();
  // The watchdog arms once, whoever comes first.
  app->arm_watchdog();
  app->arm_watchdog();
  while_time_runs([&] { ASSERT_TRUE(log->wait_for("exit 0", 5s)); }, 200ms, false);
  auto lines = log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "stderr Kelvarun: quitting took too long; exiting anyway"), 1);
}

}  // namespace
}  // namespace kv::shell::testing
