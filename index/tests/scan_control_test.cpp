#include <gtest/gtest.h>

#include <thread>

#include "index/src/scan_types.h"

namespace kv::index {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

// Disk counters the test moves by hand.
struct Counters {
  std::atomic<uint64_t> drive{0}, own{0};
  std::atomic<int> reads{0};
};

class FakeLoad : public LoadSource {
 public:
  explicit FakeLoad(Counters& c) : c_(c) {}
  std::optional<uint64_t> drive_bytes() override {
    ++c_.reads;
    return c_.drive.load();
  }
  uint64_t own_bytes() override { return c_.own.load(); }

 private:
  Counters& c_;
};

// Runs give_way on a thread while the fake clock moves in half-second steps; gives the
// fake time it took.
Clock::Duration timed_give_way(FakeClock& clock, ScanControl& control, Counters& c, uint64_t bytes_per_step,
                               std::function<void(int)> each_step = {}) {
  auto start = clock.now();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    control.give_way();
    done = true;
  });
  for (int step = 0; !done && step < 200; ++step) {
    while (!done && clock.sleepers() == 0) std::this_thread::sleep_for(100us);
    if (done) break;
    if (each_step) each_step(step);
    c.drive += bytes_per_step;
    clock.advance(500ms);
    // Let the worker wake and act on this half second before the next one.
    auto until = std::chrono::steady_clock::now() + 20ms;
    while (!done && clock.sleepers() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100us);
    std::this_thread::sleep_for(2ms);
  }
  worker.join();
  return clock.now() - start;
}

TEST(GiveWay, PausesAboveEightMillionBytesASecondOfOthers) {
  struct Case {
    uint64_t per_second;
    bool pauses;
  } cases[] = {{8'000'001, true}, {8'000'000, false}};
  for (const auto& c : cases) {
    FakeClock clock;
    Counters n;
    ScanControl control(clock);
    control.watch_load_with(std::make_unique<FakeLoad>(n));
    n.drive += c.per_second;
    clock.advance(1s);
    bool paused_seen = false;
    auto took = timed_give_way(clock, control, n, 0, [&](int) { paused_seen = paused_seen || control.progress().paused; });
    EXPECT_EQ(paused_seen, c.pauses) << c.per_second;
    if (c.pauses) {
      EXPECT_GE(took, 5s);
    } else {
      EXPECT_EQ(took, 0s);
    }
    EXPECT_FALSE(control.progress().paused);
  }
}

TEST(GiveWay, CancelEndsAPauseAndOwnTrafficDoesNotCount) {
  FakeClock clock;
  Counters n;
  ScanControl control(clock);
  control.watch_load_with(std::make_unique<FakeLoad>(n));
  n.drive += 20'000'000;
  clock.advance(1s);
  auto took = timed_give_way(clock, control, n, 0, [&](int step) {
    if (step == 2) control.cancel = true;
  });
  EXPECT_LE(took, 1500ms);
  EXPECT_FALSE(control.progress().paused);

  // Only this process moving bytes: no pause.
  ScanControl mine(clock);
  mine.watch_load_with(std::make_unique<FakeLoad>(n));
  n.drive += 50'000'000;
  n.own += 50'000'000;
  clock.advance(1s);
  EXPECT_EQ(timed_give_way(clock, mine, n, 0), 0s);

  // A drive without a disk never pauses anyone.
  ScanControl none(clock);
  none.watch_load_with(nullptr);
  none.give_way();
}

TEST(GiveWay, SamplesNoMoreThanOnceInFiftyMilliseconds) {
  FakeClock clock;
  Counters n;
  DriveLoad load(std::make_unique<FakeLoad>(n), clock);
  n.drive += 1'000'000;
  clock.advance(100ms);
  double first = load.others_bytes_per_sec();
  EXPECT_DOUBLE_EQ(first, 10'000'000.0);
  int reads = n.reads;
  n.drive += 5'000'000;
  clock.advance(10ms);
  EXPECT_DOUBLE_EQ(load.others_bytes_per_sec(), first);
  EXPECT_EQ(n.reads, reads);
  // A counter that went down counts as no traffic.
  n.drive = 0;
  clock.advance(100ms);
  EXPECT_DOUBLE_EQ(load.others_bytes_per_sec(), 0.0);
}

}  // namespace
}  // namespace kv::index
