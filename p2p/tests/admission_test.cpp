// Fair admission and budgets for strangers: who counts against which bound, who gives way
// when a table is full, and allowances that can't be renewed by changing address.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "p2p/src/admission.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

TEST(AdmissionSource, AddressesCountByHostAndByAllocation) {
  struct Case {
    const char* address;
    Source want;
  };
  const Case cases[] = {
      {"192.0.2.7", {"192.0.2.7", "192.0.2.7"}},
      {"::ffff:192.0.2.7", {"192.0.2.7", "192.0.2.7"}},
      {"2001:db8:1:2:3:4:5:6", {"2001:db8:1:2::/64", "2001:db8:1::/48"}},
      {"2001:db8:1:ffff::1", {"2001:db8:1:ffff::/64", "2001:db8:1::/48"}},
      {"relay.example", {"relay.example", "relay.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(source_of(std::string_view(c.address)), c.want) << c.address;
}

Source v4(int n) { return source_of("198.51.100." + std::to_string(n)); }
Source v6(int block, int net, int host = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", block, net, host);
  return source_of(std::string_view(text));
}

// Adds a newcomer the way a server does: the member it replaces goes first.
std::optional<FairShare::Ticket> arrive(FairShare& share, const Source& from, bool yielding = false) {
  auto d = share.admit(from);
  if (!d.admit) return std::nullopt;
  if (d.evict) share.remove(*d.evict);
  return share.add(from, yielding);
}

TEST(FairShare, ANewcomerTakesThePlaceOfTheHeaviestInsteadOfBeingTurnedAway) {
  FairShare share({.total = 6, .per_source = 4, .per_block = 5});
  // Room: everyone comes in.
  auto a1 = arrive(share, v4(1));
  auto a2 = arrive(share, v4(1), /*yielding=*/true);
  auto a3 = arrive(share, v4(1));
  auto b1 = arrive(share, v4(2));
  auto b2 = arrive(share, v4(2));
  auto c1 = arrive(share, v4(3));
  ASSERT_TRUE(a1 && a2 && a3 && b1 && b2 && c1);
  EXPECT_EQ(share.size(), 6u);

  struct Step {
    const char* what;
    Source from;
    std::optional<FairShare::Ticket> evicted;
  };
  const Step steps[] = {
      // Full: the heaviest source gives up its yielding member first, then its oldest.
      {"a stranger: the heaviest's yielding member goes", v4(4), a2},
      // .1 and .2 now hold two each; the tie goes to the oldest member.
      {"another stranger: the oldest of the heaviest goes", v4(5), a1},
      // The newcomer's own source would be the heaviest: it replaces one of its own.
      {".2 again, as heavy as anyone: its own oldest goes", v4(2), b1},
  };
  for (const auto& s : steps) {
    auto d = share.admit(s.from);
    ASSERT_TRUE(d.admit) << s.what;
    EXPECT_EQ(d.evict, s.evicted) << s.what;
    share.remove(*d.evict);
    share.add(s.from);
  }
  // The lightest source kept its one member throughout.
  EXPECT_EQ(share.of_source(v4(3)), 1u);
  EXPECT_EQ(share.size(), 6u);
  // Room for no one in particular comes from the heaviest too: .2's oldest.
  EXPECT_EQ(share.heaviest(), b2);
  EXPECT_FALSE(FairShare({.total = 1, .per_source = 1, .per_block = 1}).heaviest());
}

TEST(FairShare, SourceAndBlockBoundsMakeRoomWithinThemselves) {
  FairShare share({.total = 100, .per_source = 2, .per_block = 3});
  auto first = arrive(share, v6(1, 1));
  auto yielding = arrive(share, v6(1, 1, 2), true);
  // A source at its bound: its own yielding member gives way.
  auto d = share.admit(v6(1, 1, 3));
  ASSERT_TRUE(d.admit);
  EXPECT_EQ(d.evict, yielding);
  share.remove(*d.evict);
  share.add(v6(1, 1, 3));
  // Another /64 of the same /48 fills the block's bound; past it, the block's heaviest
  // source (the first /64, two members) gives up its oldest, not the lighter /64.
  arrive(share, v6(1, 2));
  d = share.admit(v6(1, 3));
  ASSERT_TRUE(d.admit);
  EXPECT_EQ(d.evict, first);
  // Other blocks are untouched by all this.
  EXPECT_FALSE(share.admit(v6(2, 1)).evict);
  EXPECT_FALSE(FairShare({.total = 0, .per_source = 1, .per_block = 1}).admit(v4(1)).admit);
}

TEST(FairShare, StrangersFromManySourcesNeverPushOutTheFew) {
  // Strangers keep arriving from a few IPv4 addresses and from many /64s of one /48 while
  // ordinary peers, each from an address of its own, come now and then. Whatever the
  // order, no ordinary peer is pushed out, and no block holds much more than its share.
  FairShare share({.total = 60, .per_source = 30, .per_block = 40});
  std::mt19937 rng(7);
  std::map<int, FairShare::Ticket> ordinary;
  std::set<FairShare::Ticket> gone;
  for (int i = 0; i < 5000; ++i) {
    Source from;
    const bool peer = i % 250 == 0;
    if (peer) {
      from = v4(100 + i / 250);
    } else if (rng() % 2) {
      from = v4(1 + rng() % 4);
    } else {
      from = v6(7, 1 + rng() % 500);
    }
    auto d = share.admit(from);
    ASSERT_TRUE(d.admit);
    if (d.evict) {
      share.remove(*d.evict);
      gone.insert(*d.evict);
    }
    auto t = share.add(from, !peer && rng() % 3 == 0);
    if (peer) ordinary[i] = t;
  }
  EXPECT_EQ(ordinary.size(), 20u);
  for (auto& [i, t] : ordinary) EXPECT_FALSE(gone.count(t)) << "the peer that came at step " << i;
  // 20 peers hold one each; 5 blocks of strangers share the other 40.
  for (int n = 1; n <= 4; ++n) EXPECT_LE(share.of_block(v4(n).block), 9u) << n;
  EXPECT_LE(share.of_block(v6(7, 1).block), 9u);
}

TEST(RateBudget, SpendsWhatItEarnsAndCyclingKeysEarnsNothing) {
  const auto t0 = Clock::TimePoint{} + 1h;
  RateBudget budget({.per_second = 2, .burst = 4}, /*max_keys=*/3);
  struct Step {
    const char* key;
    Clock::Duration at;
    bool want;
  };
  const Step steps[] = {
      {"a", 0s, true}, {"a", 0s, true}, {"a", 0s, true}, {"a", 0s, true}, {"a", 0s, false},
      // Half a second earns one more.
      {"a", 500ms, true}, {"a", 500ms, false},
      // A second key has a bucket of its own.
      {"b", 500ms, true},
  };
  for (const auto& s : steps) EXPECT_EQ(budget.take(s.key, t0 + s.at), s.want) << s.key << " at " << s.at.count();

  // Drain three keys, then come back as ever new keys: each starts where a forgotten one
  // was, so none brings a fresh allowance.
  RateBudget cycled({.per_second = 1, .burst = 10}, 3);
  for (const char* k : {"x", "y", "z"}) {
    while (cycled.take(k, t0)) {
    }
  }
  int spent = 0;
  for (int i = 0; i < 1000; ++i) spent += cycled.take("new" + std::to_string(i), t0);
  EXPECT_EQ(spent, 0);
  EXPECT_EQ(cycled.keys(), 3u);
  // A key forgotten only after it refilled hands on a full bucket.
  EXPECT_DOUBLE_EQ(cycled.available("later", t0 + 1min), 10);
  EXPECT_TRUE(cycled.take("later", t0 + 1min, 10));
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
