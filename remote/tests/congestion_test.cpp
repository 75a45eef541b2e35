/*
 * Drives the `PacedStartup` wrapper through the `Controller` interface with a scripted controller
 * in place of its inner one, so exact numbers decide each outcome. A `Script` is shared by the
 * fixture, the factory and the controllers it builds: tests set the window, pacing rate and
 * bandwidth there and read back which calls got through. Data goes from the test to the wrapper,
 * which forwards a call, absorbs it or first replaces its inner controller. The last test is
 * separate and checks the transport's configuration.
 */
#include "remote/src/congestion.h"

#include <gtest/gtest.h>

namespace kv::remote::congestion {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

// What the scripted inner controller reports, and what it was told.
struct Script {
  uint64_t window = 200'000;
  uint64_t initial_window = 65'536;
  std::optional<uint64_t> pacing;
  // In bits per second, while pacing rates and the cap are in bytes: 80'000'000 here means
  // 10,000,000 bytes per second.
  std::optional<uint64_t> bandwidth_bits;
  std::vector<std::string> calls;  // "g{generation}:{operation}"
  // Gets one entry per controller built, so its size doubles as the generation number.
  std::vector<uint16_t> built_mtus;
};

// Keeps no measurements of its own: queries read the shared `Script` when called, so a test can
// change an answer between two calls, and notifications only append to its log. The generation
// tells which instance was called.
class ScriptedInner : public Controller {
 public:
  ScriptedInner(std::shared_ptr<Script> s, int generation) : s_(std::move(s)), gen_(generation) {}
  std::string debug_text() const override { return "Scripted(" + std::to_string(gen_) + ")"; }
  void on_data_sent(Instant, uint64_t, uint64_t) override { log("data_sent"); }
  void on_packet_sent(Instant, uint64_t bytes, uint64_t) override { log("sent " + std::to_string(bytes)); }
  void on_window_limited(Instant) override { log("window_limited"); }
  void on_ack(Instant, Instant, uint64_t, bool, const RttEstimator&) override { log("ack"); }
  void on_end_acks(Instant, uint64_t, bool, std::optional<uint64_t>) override { log("end_acks"); }
  void on_congestion_event(Instant, Instant, bool, uint64_t) override { log("congestion"); }
  void on_packet_lost(uint64_t bytes, uint64_t, Instant) override { log("lost " + std::to_string(bytes)); }
  void on_spurious_congestion_event() override { log("spurious"); }
  void on_mtu_update(uint16_t mtu) override { log("mtu " + std::to_string(mtu)); }
  void on_ack_frequency_update(uint64_t, Duration) override { log("ack_frequency"); }
  uint64_t window() const override { return s_->window; }
  ControllerMetrics metrics() const override { return {s_->window, s_->pacing, s_->bandwidth_bits}; }
  // The clone shares the same `Script`. Adding 100 keeps its number apart from those the factory
  // gives: a clone of generation 1 is 101, while a rebuild is 2.
  std::unique_ptr<Controller> clone_box() const override { return std::make_unique<ScriptedInner>(s_, gen_ + 100); }
  uint64_t initial_window() const override { return s_->initial_window; }
  Controller* as_any() override { return this; }
  int generation() const { return gen_; }

 private:
  void log(const std::string& what) { s_->calls.push_back("g" + std::to_string(gen_) + ":" + what); }
  std::shared_ptr<Script> s_;
  int gen_;
};

class PacedStartupTest : public ::testing::Test {
 protected:
  // Also called by hand in the table tests, to give each case a new script, wrapper and budget.
  // Script values must be set after it, because it replaces `s`.
  void SetUp() override {
    s = std::make_shared<Script>();
    // The factory captures this local pointer rather than reading the member, so it stays tied to
    // its own script when `s` is replaced.
    auto script = s;
    factory = std::make_shared<Bbr>(65'536, [script](const std::shared_ptr<const Bbr3Config>& config, Instant,
                                                      uint16_t mtu) -> std::unique_ptr<Controller> {
      // Runs on every build, so a rebuild after idling must carry the same initial window too.
      EXPECT_EQ(config->initial_window, 65'536u);
      script->built_mtus.push_back(mtu);
      // The size is read after the push, so the first controller is generation 1.
      return std::make_unique<ScriptedInner>(script, static_cast<int>(script->built_mtus.size()));
    });
    c = factory->build(t0, 1200);
    // Borrowed from `c` and valid only until `c` is replaced. A restart swaps the inner
    // controller, not the wrapper, so `p` survives it.
    p = static_cast<PacedStartup*>(c->as_any());
  }
  int generation() const { return static_cast<const ScriptedInner&>(p->inner()).generation(); }
  // One ack of a packet sent `sample` ago, then the end of the batch.
  void ack(Instant now, Duration sample, Duration smoothed, Duration min, uint64_t in_flight) {
    // The estimator takes the smoothed, latest and minimum RTT in that order. The send time is set
    // back by the sample so that both tell the same story.
    p->on_ack(now, now - sample, 1200, false, RttEstimator{smoothed, sample, min});
    p->on_end_acks(now, in_flight, false, 1);
  }

  std::shared_ptr<Script> s = std::make_shared<Script>();
  std::shared_ptr<Bbr> factory;
  std::unique_ptr<Controller> c;
  PacedStartup* p = nullptr;
  Instant t0 = Instant() + 1000s;
};

TEST_F(PacedStartupTest, CapStartsAtTheFirstAckAndNeverFalls) {
  s->pacing = 50'000'000;
  EXPECT_FALSE(p->cap());
  EXPECT_EQ(p->metrics().pacing_rate, 50'000'000u);  // BBR3's own rate before any RTT
  ack(t0 + 100ms, 100ms, 100ms, 100ms, 5000);
  EXPECT_EQ(p->cap(), 1'817'313u);  // 2.773 x 65,536 / 0.1 s, truncated
  // The reported rate is the smaller of the inner rate and the cap: 50,000,000 is cut to
  // 1,817,313.
  EXPECT_EQ(p->metrics().pacing_rate, 1'817'313u);
  s->pacing = 1'000'000;
  EXPECT_EQ(p->metrics().pacing_rate, 1'000'000u);  // below the cap: unchanged
  EXPECT_EQ(p->metrics().congestion_window, s->window);

  s->bandwidth_bits = 80'000'000;  // 10 MB/s: the cap rises to 27.73 MB/s
  ack(t0 + 200ms, 100ms, 100ms, 100ms, 5000);
  EXPECT_EQ(p->cap(), 27'730'000u);
  // 8,000 bits is 1,000 bytes per second, which alone would give a cap of 2,773.
  s->bandwidth_bits = 8'000;  // a lower estimate never lowers the cap
  ack(t0 + 300ms, 100ms, 100ms, 100ms, 5000);
  EXPECT_EQ(p->cap(), 27'730'000u);
}

TEST_F(PacedStartupTest, LatestSampleStandsInForMissingSmoothedRtt) {
  // No end of batch follows, so the cap must already be set by the ack itself.
  p->on_ack(t0 + 50ms, t0, 1200, false, RttEstimator{std::nullopt, 50ms, 50ms});
  EXPECT_EQ(p->cap(), static_cast<uint64_t>(2.773 * 65'536 / 0.05));
}

TEST_F(PacedStartupTest, LossAbsorption) {
  struct Case {
    const char* name;
    // Judged against the bandwidth in bytes: 8,000,000 bits is 1,000,000 bytes per second, and the
    // "probing hard" row paces one byte over twice that.
    std::optional<uint64_t> pacing;
    std::optional<uint64_t> bandwidth_bits;
    // With a minimum of 40 ms and 5 ms of tolerance the limit is 45 ms, so 44 ms passes and 46 ms
    // counts as a queue.
    Duration ack_sample;
    uint64_t lost;
    bool absorbed;
  };
  // min RTT 40 ms: tolerance is max(5 ms, 5 ms) = 5 ms. Budget after 100 x 1200 bytes sent: 6,000.
  std::vector<Case> cases = {
      {"quiet path", 1'000'000, 8'000'000, 44ms, 1200, true},
      {"queue building", 1'000'000, 8'000'000, 46ms, 1200, false},
      {"loss above the budget", 1'000'000, 8'000'000, 40ms, 6001, false},
      {"probing hard", 2'000'001, 8'000'000, 40ms, 1200, false},
      {"no bandwidth estimate", 1'000'000, std::nullopt, 40ms, 1200, false},
      {"zero bandwidth estimate", 1'000'000, 0, 40ms, 1200, false},
      {"no pacing rate", std::nullopt, 8'000'000, 40ms, 1200, false},
  };
  for (auto& k : cases) {
    SetUp();
    s->pacing = k.pacing;
    s->bandwidth_bits = k.bandwidth_bits;
    // Each packet earns 5% of its size: 100 x 1200 x 0.05 = 6,000, below the ceiling of 14,800
    // that the default window gives.
    for (int i = 0; i < 100; ++i) p->on_packet_sent(t0, 1200, i);
    ack(t0 + 50ms, k.ack_sample, 40ms, 40ms, 120'000);
    double before = p->loss_budget();
    EXPECT_DOUBLE_EQ(before, 6000.0) << k.name;
    // Drops the sends and acks, leaving only what the loss itself causes.
    s->calls.clear();
    p->on_packet_lost(k.lost, 7, t0 + 60ms);
    // Lost bytes leave the in-flight count whether or not the inner controller hears of the loss.
    EXPECT_EQ(p->in_flight(), 120'000 - k.lost) << k.name;
    if (k.absorbed) {
      EXPECT_TRUE(s->calls.empty()) << k.name;
      EXPECT_DOUBLE_EQ(p->loss_budget(), before - k.lost) << k.name;
    } else {
      EXPECT_EQ(s->calls, std::vector<std::string>{"g1:lost " + std::to_string(k.lost)}) << k.name;
      EXPECT_DOUBLE_EQ(p->loss_budget(), before) << k.name;  // untouched
    }
  }
}

TEST_F(PacedStartupTest, NoAbsorptionBeforeAnyAckAndInFlightNeverBelowZero) {
  s->pacing = 1'000'000;
  s->bandwidth_bits = 8'000'000;
  p->on_packet_sent(t0, 1200, 0);
  // More is lost than was sent; the unsigned count must stop at zero instead of wrapping round.
  p->on_packet_lost(5000, 0, t0);
  EXPECT_EQ(s->calls.back(), "g1:lost 5000");
  EXPECT_EQ(p->in_flight(), 0u);
}

TEST_F(PacedStartupTest, BudgetGrowsWithSendingUpToItsCeilingWhichFollowsTheDatagramSize) {
  s->window = 100'000;  // ceiling 0.05 x 100,000 + 4 x 1200 = 9,800
  // Would earn 60,000 without the ceiling.
  for (int i = 0; i < 1000; ++i) p->on_packet_sent(t0, 1200, i);
  EXPECT_DOUBLE_EQ(p->loss_budget(), 9800.0);
  p->on_mtu_update(1452);
  EXPECT_EQ(s->calls.back(), "g1:mtu 1452");
  EXPECT_EQ(p->mtu(), 1452);
  // These sends earn 7,260 more, enough to pass the new ceiling of 10,808 from 9,800.
  for (int i = 0; i < 100; ++i) p->on_packet_sent(t0, 1452, 1000 + i);
  EXPECT_DOUBLE_EQ(p->loss_budget(), 5000.0 + 4 * 1452.0);
}

TEST_F(PacedStartupTest, IdleRestart) {
  struct Case {
    const char* name;
    Duration idle;
    uint64_t window;
    // With an RTT of 0.1 s, 600,000 gives 60,000 bytes, below the initial window of 65,536;
    // 655,360 gives exactly 65,536, which is not below it.
    std::optional<uint64_t> pacing;
    bool restarts;
  };
  std::vector<Case> cases = {
      {"idle shorter than the RTT, window collapsed", 99ms, 10'000, std::nullopt, false},
      {"idle a full RTT, window collapsed", 100ms, 10'000, std::nullopt, true},
      {"idle a full RTT, window healthy", 150ms, 200'000, std::nullopt, false},
      {"idle a full RTT, pacing x RTT below the initial window", 150ms, 200'000, 600'000, true},
      {"idle a full RTT, pacing x RTT at the initial window", 150ms, 200'000, 655'360, false},
  };
  for (auto& k : cases) {
    SetUp();
    p->on_mtu_update(1400);
    ack(t0 + 100ms, 100ms, 100ms, 100ms, 0);  // nothing in flight from t0 + 100 ms
    uint64_t old_cap = *p->cap();
    s->window = k.window;
    s->pacing = k.pacing;
    s->bandwidth_bits = 80'000'000;  // the old controller's cap grows past the fresh one's
    // Acked at the same instant as before, so the idle time still counts from t0 + 100 ms.
    ack(t0 + 100ms, 100ms, 100ms, 100ms, 0);
    ASSERT_GT(*p->cap(), old_cap) << k.name;
    // A rebuilt controller reads the same script, so a leftover estimate could raise its cap as
    // well.
    s->bandwidth_bits.reset();
    s->calls.clear();
    p->on_packet_sent(t0 + 100ms + k.idle, 1200, 9);
    EXPECT_EQ(generation(), k.restarts ? 2 : 1) << k.name;
    if (k.restarts) {
      EXPECT_EQ(s->built_mtus.back(), 1400) << k.name;  // the current datagram size
      EXPECT_EQ(p->cap(), old_cap) << k.name;           // from the fresh controller, not the old cap
      // The packet that ends the idle period goes to the new controller alone.
      EXPECT_EQ(s->calls, std::vector<std::string>{"g2:sent 1200"}) << k.name;
    } else {
      EXPECT_EQ(s->calls, std::vector<std::string>{"g1:sent 1200"}) << k.name;
    }
    EXPECT_EQ(p->in_flight(), 1200u);
  }
}

TEST_F(PacedStartupTest, NoRestartWhileDataIsInFlight) {
  ack(t0 + 100ms, 100ms, 100ms, 100ms, 0);
  p->on_packet_sent(t0 + 100ms, 1200, 1);  // in flight again, idle ends
  // Collapsed, and the next send comes 800 ms later with a 100 ms RTT: only the packet in flight
  // prevents a restart.
  s->window = 1000;
  p->on_packet_sent(t0 + 900ms, 1200, 2);
  EXPECT_EQ(generation(), 1);
}

TEST_F(PacedStartupTest, ForwardsTheOtherOperationsAndClonesItsState) {
  p->on_data_sent(t0, 10, 10);
  p->on_window_limited(t0);
  p->on_congestion_event(t0, t0, false, 1200);
  p->on_spurious_congestion_event();
  p->on_ack_frequency_update(2, 25ms);
  EXPECT_EQ(s->calls, (std::vector<std::string>{"g1:data_sent", "g1:window_limited", "g1:congestion", "g1:spurious",
                                                "g1:ack_frequency"}));
  EXPECT_EQ(p->window(), s->window);
  EXPECT_EQ(p->initial_window(), 65'536u);

  // Gives the clone something to copy: a budget of 60, a cap and 1200 bytes in flight.
  p->on_packet_sent(t0, 1200, 1);
  ack(t0 + 100ms, 100ms, 100ms, 100ms, 1200);
  auto copy = p->clone_box();
  // The cast fails if cloning returned the bare inner controller instead of a wrapper.
  auto* q = dynamic_cast<PacedStartup*>(copy->as_any());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(static_cast<const ScriptedInner&>(q->inner()).generation(), 101);  // a clone of the inner controller
  EXPECT_EQ(q->cap(), p->cap());
  EXPECT_EQ(q->loss_budget(), p->loss_budget());
  EXPECT_EQ(q->in_flight(), p->in_flight());
  std::string text = p->debug_text();
  // `rfind` from position 0 matches only at the start, making this a prefix check.
  EXPECT_EQ(text.rfind("PacedStartup { inner: Scripted(1)", 0), 0u) << text;
  EXPECT_NE(text.find("cap: Some(1817313)"), std::string::npos) << text;
}

// The wrapper takes no part here: the config names the built-in algorithm and the builder's
// factory stays empty.
TEST(TransportConfig, RunsOnBbr2WithTheInitialWindowRecorded) {
  auto t = transport_config();
  EXPECT_EQ(t.congestion, p2p::TransportConfig::Congestion::Bbr2);
  EXPECT_EQ(t.initial_window, 65'536u);
  EXPECT_FALSE(transport_config_builder().controller_factory);  // nothing to wrap in this ngtcp2
}

}  // namespace
}  // namespace kv::remote::congestion
