// The share server's places: each given back once whichever way its connection ends,
// and shared among sources so that none holds them all.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "remote/src/share/places.h"

namespace kv::remote::share {
namespace KV_UNITY_ID {

using p2p::Source;
using Stage = SharePlaces::Stage;

Source v4(int n) { return p2p::source_of("198.51.100." + std::to_string(n)); }
Source v6(int net) { return p2p::source_of("2001:db8:1:" + std::to_string(net) + "::1"); }

constexpr SharePlaces::Limits kSmall{.waiting = {4, 2, 3}, .admitted = {4, 2, 3}};

// A new connection from `from` passes its check.
SharePlaces::Id checked(SharePlaces& places, const Source& from) {
  const auto id = places.arrive(from).id;
  EXPECT_TRUE(places.admit(id).admitted);
  return id;
}

TEST(SharePlaces, EveryWayOutGivesBackWhatItHeldOnce) {
  const Source a = v4(1), b = v4(2), c = v4(3);
  struct Case {
    const char* way;
    std::function<void(SharePlaces&)> run;
  };
  const Case cases[] = {
      {"closed, refused or timed out before its check",
       [&](SharePlaces& p) {
         const auto id = p.arrive(a).id;
         EXPECT_EQ(p.waiting(), 1u);
         p.leave(id);
         p.leave(id);
       }},
      {"closed after its check, passed on two streams",
       [&](SharePlaces& p) {
         const auto id = checked(p, a);
         const auto again = p.admit(id);
         EXPECT_TRUE(again.admitted);
         EXPECT_FALSE(again.pushed_out);
         EXPECT_EQ(p.waiting(), 0u);
         EXPECT_EQ(p.admitted(), 1u);
         p.leave(id);
       }},
      {"pushed out while it waits, checked after",
       [&](SharePlaces& p) {
         const auto first = p.arrive(a).id, second = p.arrive(a).id;
         const auto third = p.arrive(a);
         EXPECT_EQ(third.pushed_out, first);
         EXPECT_EQ(p.stage(first), Stage::Gone);
         EXPECT_FALSE(p.admit(first).admitted);
         p.leave(first);
         EXPECT_EQ(p.waiting(), 2u);
         p.leave(second);
         p.leave(third.id);
       }},
      {"pushed out of its place by its own source",
       [&](SharePlaces& p) {
         const auto first = checked(p, a), second = checked(p, a);
         const auto third = p.arrive(a).id;
         EXPECT_EQ(p.admit(third).pushed_out, second);
         p.leave(second);
         EXPECT_EQ(p.admitted(), 2u);
         EXPECT_EQ(p.stage(first), Stage::Admitted);
         p.leave(first);
         p.leave(third);
       }},
      {"pushed out of its place by another source when all are taken",
       [&](SharePlaces& p) {
         std::vector<SharePlaces::Id> held{checked(p, a), checked(p, a), checked(p, b), checked(p, b)};
         const auto late = p.arrive(c).id;
         const auto in = p.admit(late);
         EXPECT_TRUE(in.admitted);
         ASSERT_TRUE(in.pushed_out);
         p.leave(*in.pushed_out);
         EXPECT_EQ(p.admitted(), 4u);
         for (auto id : held) p.leave(id);
         p.leave(late);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    SharePlaces p(kSmall);
    c.run(p);
    EXPECT_EQ(p.waiting(), 0u);
    EXPECT_EQ(p.admitted(), 0u);
    // Every place is free again: a full table comes in, nobody giving way.
    for (const Source& from : {a, a, b, b}) {
      const auto arrival = p.arrive(from);
      EXPECT_FALSE(arrival.pushed_out);
      EXPECT_FALSE(p.admit(arrival.id).pushed_out);
    }
    EXPECT_EQ(p.admitted(), 4u);
  }
}

TEST(SharePlaces, ARecipientAmongSourcesOfOneConnectionEachIsCheckedAndATieForAPlaceIsRefused) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6 /48s" : "IPv4 addresses");
    // Each its own source, and with IPv6 its own /48.
    auto from = [&](int n) { return ipv6 ? p2p::source_of("2001:db8:" + std::to_string(n) + "::1") : v4(n); };
    SharePlaces p({.waiting = {64, 16, 32}, .admitted = {32, 8, 16}});
    std::vector<SharePlaces::Id> strangers;
    for (int i = 0; i < 64; ++i) strangers.push_back(p.arrive(from(i)).id);
    // A recipient, then another stranger before the recipient's check: each pushes out the
    // stranger that has waited the longest, and the recipient takes a place.
    const auto recipient = p.arrive(from(100));
    EXPECT_EQ(recipient.pushed_out, strangers[0]);
    EXPECT_EQ(p.arrive(from(64)).pushed_out, strangers[1]);
    EXPECT_TRUE(p.admit(recipient.id).admitted);
    // 31 more pass their check, each from its own source: every place is taken, one each.
    for (int i = 2; i < 33; ++i) ASSERT_TRUE(p.admit(strangers[i]).admitted) << i;
    ASSERT_EQ(p.admitted(), 32u);
    // One more from a source of its own would only tie: it is refused, and nobody served is
    // pushed out.
    const auto late = p.admit(strangers[33]);
    EXPECT_FALSE(late.admitted);
    EXPECT_FALSE(late.pushed_out);
    EXPECT_EQ(p.stage(strangers[33]), Stage::Gone);
    EXPECT_EQ(p.stage(recipient.id), Stage::Admitted);
    EXPECT_EQ(p.admitted(), 32u);
  }
}

TEST(SharePlaces, HostileSourcesNeverHoldEveryPlaceNorPushOutOneOfTheFew) {
  // One IPv6 /48 of many /64s and a few IPv4 addresses come and go at random; a recipient
  // from an address of its own keeps its place all along.
  SharePlaces p({.waiting = {64, 16, 32}, .admitted = {32, 8, 16}});
  const auto honest = checked(p, v4(200));
  std::vector<Source> hostile;
  for (int i = 0; i < 40; ++i) hostile.push_back(v6(i));
  for (int i = 0; i < 3; ++i) hostile.push_back(v4(i));
  std::mt19937 random(7);
  std::vector<SharePlaces::Id> live;
  for (int step = 0; step < 4000; ++step) {
    const auto roll = random() % 8;
    if (roll < 2 && !live.empty()) {
      const size_t i = random() % live.size();
      p.leave(live[i]);
      live.erase(live.begin() + static_cast<long>(i));
    } else if (roll < 5 || live.empty()) {
      live.push_back(p.arrive(hostile[random() % hostile.size()]).id);
    } else {
      (void)p.admit(live[random() % live.size()]);
    }
    ASSERT_EQ(p.stage(honest), Stage::Admitted) << step;
    ASSERT_LE(p.admitted_share().of_block(v6(0).block), 16u);
    for (const auto& from : hostile) ASSERT_LE(p.admitted_share().of_source(from), 8u);
    ASSERT_LE(p.admitted(), 32u);
    ASSERT_LE(p.waiting(), 64u);
  }
  for (auto id : live) p.leave(id);
  p.leave(honest);
  EXPECT_EQ(p.admitted() + p.waiting(), 0u);
}

}  // namespace KV_UNITY_ID
}  // namespace kv::remote::share
