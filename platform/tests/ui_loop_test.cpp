#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/src/ui/event_channel.h"
#include "platform/src/ui/main_loop.h"

namespace kv::platform::ui {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

struct Tagged {
  int thread;
  int seq;
};

// Events from several threads reach the main loop complete, each thread's in its order,
// and the loop needs no deadline to deliver them.
TEST(MainLoop, DeliversEventsFromManyThreadsInPostingOrder) {
  constexpr int kThreads = 4, kEach = 500;
  auto channel = std::make_shared<Channel<Tagged>>();
  MainLoop loop(system_clock());
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  loop.watch_fd(channel->waker().fd(), [&] {
    channel->waker().drain();
    while (auto e = channel->try_take()) {
      seen[e->thread].push_back(e->seq);
      if (++total == kThreads * kEach) loop.exit(7);
    }
  });
  std::vector<std::thread> posters;
  loop.on_start([&] {
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([t, proxy = Proxy<Tagged>(channel)] {
        for (int i = 0; i < kEach; ++i) EXPECT_FALSE(proxy.post({t, i}).has_value());
      });
    }
  });
  EXPECT_EQ(loop.run(), 7);
  for (auto& p : posters) p.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(Channel, PostAfterCloseHandsTheEventBack) {
  auto channel = std::make_shared<Channel<std::string>>();
  Proxy<std::string> proxy(channel);
  EXPECT_FALSE(proxy.post("a").has_value());
  channel->close();
  auto back = proxy.post("b");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "b");
  EXPECT_FALSE(channel->try_take().has_value());
  EXPECT_TRUE(Proxy<std::string>().post("c").has_value());
}

// The deadline is read on the injected clock: moving a FakeClock past it fires the
// deadline callback at the next wake-up, and not before.
TEST(MainLoop, DeadlineFollowsTheInjectedClock) {
  FakeClock clock;
  auto channel = std::make_shared<Channel<int>>();
  MainLoop loop(clock);
  std::vector<std::string> log;
  loop.on_start([&] {
    log.push_back("start");
    loop.wait_until(clock.now() + 5s);
    channel->post(1);  // woken early: the deadline stays
  });
  loop.watch_fd(channel->waker().fd(), [&] {
    channel->waker().drain();
    while (auto e = channel->try_take()) {
      log.push_back("event " + std::to_string(*e));
      if (*e == 1) {
        clock.advance(4999ms);
        channel->post(2);
      } else if (*e == 2) {
        clock.advance(1ms);
        channel->post(3);
      }
    }
  });
  loop.on_deadline([&] {
    log.push_back("deadline");
    loop.exit(0);
  });
  EXPECT_EQ(loop.run(), 0);
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "start");
  EXPECT_EQ(log[1], "event 1");
  EXPECT_EQ(log[2], "event 2");
  // Event 3 and the deadline come in the same wake-up; the deadline never fires before 5 s.
  EXPECT_NE(std::find(log.begin(), log.end(), "deadline"), log.end());
  EXPECT_LT(std::find(log.begin(), log.end(), "event 2"), std::find(log.begin(), log.end(), "deadline"));
}

TEST(MainLoop, RealDeadlineFiresWithoutWakeUps) {
  MainLoop loop(system_clock());
  auto start = std::chrono::steady_clock::now();
  loop.on_start([&] { loop.wait_until(system_clock().now() + 30ms); });
  loop.on_deadline([&] { loop.exit(3); });
  EXPECT_EQ(loop.run(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace kv::platform::ui
