// Fair admission and budgets for strangers: who counts against which bound, who gives way
// when a table is full, and allowances that can't be renewed by changing address.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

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
  FairShare share({.total = 6, .per_source = 4, .per_block = 5}, Ties::NewcomerRefused);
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
      // Full: the heaviest source gives up its yielding member first, then its newest.
      {"a stranger: the heaviest's yielding member goes", v4(4), a2},
      // .1 and .2 now hold two each; the tie goes to the one whose newest came last.
      {"another stranger: the newest of the heaviest goes", v4(5), b2},
      // The newcomer's own source would be the heaviest: it replaces one of its own.
      {".1 again, heavier than anyone then: its own newest goes", v4(1), a3},
  };
  FairShare::Ticket last = 0;
  for (const auto& s : steps) {
    auto d = share.admit(s.from);
    ASSERT_TRUE(d.admit) << s.what;
    EXPECT_EQ(d.evict, s.evicted) << s.what;
    share.remove(*d.evict);
    last = share.add(s.from);
  }
  // The lightest source, and the first of each other source, kept their members throughout.
  EXPECT_EQ(share.of_source(v4(3)), 1u);
  EXPECT_EQ(share.of_source(v4(1)), 2u);
  EXPECT_EQ(share.of_source(v4(2)), 1u);
  EXPECT_EQ(share.size(), 6u);
  // Room for no one in particular comes from the heaviest too: .1's newest.
  EXPECT_EQ(share.heaviest(), last);
  ASSERT_TRUE(a1 && b1);
  EXPECT_FALSE(FairShare({.total = 1, .per_source = 1, .per_block = 1}, Ties::NewcomerRefused).heaviest());
}

TEST(FairShare, SourceAndBlockBoundsMakeRoomWithinThemselves) {
  FairShare share({.total = 100, .per_source = 2, .per_block = 3}, Ties::NewcomerRefused);
  auto first = arrive(share, v6(1, 1));
  auto yielding = arrive(share, v6(1, 1, 2), true);
  // A source at its bound: its own yielding member gives way.
  auto d = share.admit(v6(1, 1, 3));
  ASSERT_TRUE(d.admit);
  EXPECT_EQ(d.evict, yielding);
  share.remove(*d.evict);
  const auto third = share.add(v6(1, 1, 3));
  // Another /64 of the same /48 fills the block's bound; past it, the block's heaviest
  // source (the first /64, two members) gives up its newest, not the lighter /64.
  arrive(share, v6(1, 2));
  d = share.admit(v6(1, 3));
  ASSERT_TRUE(d.admit);
  EXPECT_EQ(d.evict, third);
  EXPECT_NE(d.evict, first);
  // Other blocks are untouched by all this.
  EXPECT_FALSE(share.admit(v6(2, 1)).evict);
  EXPECT_FALSE(FairShare({.total = 0, .per_source = 1, .per_block = 1}, Ties::LongestWaitingGoes).admit(v4(1)).admit);
}

TEST(FairShare, AYieldingMemberGivesWayBeforeALiveOneOfItsBlock) {
  // A /48 whose first /64 holds two live members and whose second holds one that yields,
  // as heavy as an IPv4 address with three live ones: the /48 goes first, for its yielding
  // member, and it is that member that gives way, not a live one of its heavier /64.
  FairShare share({.total = 6, .per_source = 6, .per_block = 6}, Ties::NewcomerRefused);
  const auto live1 = arrive(share, v6(1, 1, 1));
  const auto live2 = arrive(share, v6(1, 1, 2));
  const auto stalled = arrive(share, v6(1, 2), true);
  std::optional<FairShare::Ticket> newest_v4;
  for (int i = 0; i < 3; ++i) newest_v4 = arrive(share, v4(7));
  auto d = share.admit(v4(9));
  ASSERT_TRUE(d.admit);
  EXPECT_EQ(d.evict, stalled);
  EXPECT_NE(d.evict, live1);
  EXPECT_NE(d.evict, live2);
  // Once it has moved on, neither block yields: the tie goes to the one whose newest came
  // last, and that newest goes.
  share.set_yielding(*stalled, false);
  d = share.admit(v4(9));
  EXPECT_EQ(d.evict, newest_v4);
}

TEST(FairShare, ABlockGivesWayFromItsHeaviestSource) {
  // Members arrive in order, then a newcomer: who gives way for it.
  struct Member {
    Source from;
    bool yielding;
  };
  struct Case {
    const char* what;
    ShareLimits limits;
    std::vector<Member> members;
    Source newcomer;
    size_t gone;  // which of the members
  };
  const Source near = v6(1, 1), neighbour = v6(1, 2), third = v6(1, 3);
  const Case cases[] = {
      {"a /48 at its bound, all yielding (records no one looked up yet): the oldest of the /64 "
       "that holds the most goes, not an older one of a neighbour's /64",
       {.total = 100, .per_source = 10, .per_block = 4},
       {{neighbour, true}, {near, true}, {near, true}, {near, true}},
       third,
       1},
      {"the heaviest /64 gives up its yielding member before its live ones, whatever yields elsewhere",
       {.total = 100, .per_source = 10, .per_block = 4},
       {{neighbour, true}, {near, false}, {near, true}, {near, false}},
       third,
       2},
      {"a heaviest /64 whose members all move gives up its newest, though a lighter one yields",
       {.total = 100, .per_source = 10, .per_block = 4},
       {{neighbour, true}, {near, false}, {near, false}, {near, false}},
       third,
       3},
      {"/64s that hold as many, all yielding: the one whose member has waited the longest gives it up",
       {.total = 100, .per_source = 10, .per_block = 3},
       {{near, true}, {neighbour, true}, {v6(1, 4), true}},
       third,
       0},
      {"a /48 ahead of an as heavy address only for yielding members gives up one that yields, "
       "of its heaviest /64 that has one, and no live member",
       {.total = 12, .per_source = 10, .per_block = 10},
       {{third, true},
        {near, false},
        {near, false},
        {near, false},
        {neighbour, false},
        {neighbour, true},
        {v4(7), false},
        {v4(7), false},
        {v4(7), false},
        {v4(7), false},
        {v4(7), false},
        {v4(7), false}},
       v4(9),
       5},
      {"so does one ahead of an as heavy address that yields too, for its member still the longest",
       {.total = 6, .per_source = 10, .per_block = 10},
       {{third, true}, {near, false}, {near, false}, {v4(7), false}, {v4(7), true}, {v4(7), false}},
       v4(9),
       0},
  };
  for (const auto& c : cases) {
    FairShare share(c.limits, Ties::NewcomerRefused);
    std::vector<FairShare::Ticket> tickets;
    for (const auto& m : c.members) {
      auto t = arrive(share, m.from, m.yielding);
      ASSERT_TRUE(t) << c.what;
      tickets.push_back(*t);
    }
    ASSERT_EQ(share.size(), c.members.size()) << c.what;
    auto d = share.admit(c.newcomer);
    ASSERT_TRUE(d.admit) << c.what;
    EXPECT_EQ(d.evict, tickets[c.gone]) << c.what;
  }
}

TEST(FairShare, StrangersFromManySourcesNeverPushOutTheFew) {
  // Strangers keep arriving from a few IPv4 addresses and from many /64s of one /48 while
  // ordinary peers, each from an address of its own, come now and then. Whatever the
  // order, and whatever the members are, no ordinary peer is pushed out, and no block
  // holds much more than its share.
  for (const Ties ties : {Ties::LongestWaitingGoes, Ties::NewcomerRefused}) {
    SCOPED_TRACE(ties == Ties::NewcomerRefused ? "holders" : "before their check");
    FairShare share({.total = 60, .per_source = 30, .per_block = 40}, ties);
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
      // Holders turn away a stranger whose block would only tie with the heaviest; never a peer.
      if (!d.admit && ties == Ties::NewcomerRefused && !peer) continue;
      ASSERT_TRUE(d.admit) << i;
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
}

// `n` sources of one member each: IPv4 addresses, or IPv6 /48s.
std::vector<Source> one_each(int n, bool ipv6) {
  std::vector<Source> out;
  for (int i = 1; i <= n; ++i) out.push_back(ipv6 ? v6(i, 1) : v4(i));
  return out;
}

TEST(FairShare, WhoGivesWayDependsOnWhetherTheMembersPassedTheirCheck) {
  // Members arrive in order, none yielding unless said, then a newcomer: who gives way for
  // it before the members' check and once they hold their places (none: it is refused).
  struct Member {
    Source from;
    bool yielding = false;
  };
  struct Case {
    const char* what;
    ShareLimits limits;
    std::vector<Member> members;
    Source newcomer;
    std::optional<size_t> waiting_gone, holder_gone;  // which of the members
  };
  auto members = [](const std::vector<Source>& from) {
    std::vector<Member> out;
    for (const auto& s : from) out.push_back({s});
    return out;
  };
  const ShareLimits wide{.total = 64, .per_source = 16, .per_block = 32};
  const ShareLimits five{.total = 5, .per_source = 4, .per_block = 4};
  const Case cases[] = {
      {"64 addresses of one each, and a 65th", wide, members(one_each(64, false)), v4(65), 0, std::nullopt},
      {"64 IPv6 /48s of one each, and a 65th", wide, members(one_each(64, true)), v6(65, 1), 0, std::nullopt},
      {"two addresses hold two, the newcomer's one: it would tie", five,
       members({v4(2), v4(1), v4(1), v4(2), v4(3)}), v4(3), 0, std::nullopt},
      {"the heaviest holds more than the newcomer's would", five, members({v4(1), v4(1), v4(1), v4(2), v4(3)}),
       v4(4), 0, 2},
      {"the newcomer's own address would be the heaviest: it gives up one of its own", five,
       members({v4(2), v4(1), v4(2), v4(3), v4(1)}), v4(2), 0, 2},
      {"an address at its bound gives up one of its own",
       {.total = 64, .per_source = 2, .per_block = 4},
       members({v4(1), v4(2), v4(1)}),
       v4(1),
       0,
       2},
      {"a tie where one yields: it gives way, and no holder is refused",
       {.total = 3, .per_source = 4, .per_block = 4},
       {{v4(1)}, {v4(2), true}, {v4(3)}},
       v4(4),
       1,
       1},
  };
  for (const auto& c : cases) {
    for (const Ties ties : {Ties::LongestWaitingGoes, Ties::NewcomerRefused}) {
      const bool holders = ties == Ties::NewcomerRefused;
      SCOPED_TRACE(std::string(c.what) + (holders ? ", holders" : ", before their check"));
      FairShare share(c.limits, ties);
      std::vector<FairShare::Ticket> tickets;
      for (const auto& m : c.members) tickets.push_back(share.add(m.from, m.yielding));
      const auto gone = holders ? c.holder_gone : c.waiting_gone;
      const auto d = share.admit(c.newcomer);
      EXPECT_TRUE(share.room_needed(c.newcomer));
      EXPECT_EQ(d.admit, gone.has_value());
      if (gone) {
        EXPECT_EQ(d.evict, tickets[*gone]);
      }
    }
  }
}

TEST(FairShare, BeforeTheirCheckANewcomerOutlastsTheStrangersThatComeAfterIt) {
  // Strangers of one connection each fill every place, from addresses or from /48s, and
  // keep coming from ever new ones; a recipient arrives among them. The next 63 take the
  // places of those that came before it; only the 64th takes its own.
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6 /48s" : "IPv4 addresses");
    FairShare share({.total = 64, .per_source = 16, .per_block = 32}, Ties::LongestWaitingGoes);
    const auto from = one_each(64 + 1 + 64, ipv6);
    for (int i = 0; i < 64; ++i) share.add(from[i]);
    const auto recipient = arrive(share, from[64]);
    ASSERT_TRUE(recipient);
    for (int i = 65; i < 64 + 64; ++i) {
      ASSERT_TRUE(arrive(share, from[i])) << i;
      ASSERT_TRUE(share.contains(*recipient)) << "pushed out by the stranger that came " << i - 64 << "th after it";
    }
    EXPECT_EQ(share.admit(from.back()).evict, recipient);
    EXPECT_EQ(share.size(), 64u);
  }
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

TEST(PacedShare, ANewcomerPaysForItsStartFromItsSourceItsBlockAndAllOrNone) {
  const auto t0 = Clock::TimePoint{} + 1h;
  // A source's single start never comes back; a block earns one a second.
  PacedShare paced({.share = {.total = 100, .per_source = 100, .per_block = 100},
                    .per_source = {.per_second = 0, .burst = 1},
                    .per_block = {.per_second = 1, .burst = 2},
                    .max_keys = 8,
                    .stall = 1h});
  struct Step {
    const char* what;
    Source from;
    Clock::Duration at;
    bool admitted;
  };
  const Step steps[] = {
      {"a source's start", v6(1, 1), 0s, true},
      {"its second: the source can't pay", v6(1, 1), 0s, false},
      {"another /64 of the block", v6(1, 2), 0s, true},
      {"a third: the block can't pay", v6(1, 3), 0s, false},
      {"another block pays for itself", v6(2, 1), 0s, true},
      // Refused for its block, the third /64 was charged nothing: it still has its start.
      {"the third once its block earned one", v6(1, 3), 1s, true},
  };
  for (const auto& s : steps) {
    auto d = paced.admit(s.from, t0 + s.at);
    EXPECT_EQ(d.admit, s.admitted) << s.what;
    if (d.admit) paced.add(s.from, t0 + s.at);
  }
  EXPECT_EQ(paced.share().size(), 4u);

  // All sources together: two starts at once, one more a second, whoever asks. A source
  // refused for want of the overall budget still has its own start later.
  PacedShare total({.share = {.total = 100, .per_source = 100, .per_block = 100},
                    .per_source = {.per_second = 0, .burst = 1},
                    .per_block = {.per_second = 0, .burst = 4},
                    .max_keys = 8,
                    .stall = 1h,
                    .overall = Rate{.per_second = 1, .burst = 2}});
  const Step overall[] = {
      {"a first address", v4(1), 0s, true},
      {"a second", v4(2), 0s, true},
      {"a third: all together can't pay", v4(3), 0s, false},
      {"the third a second later", v4(3), 1s, true},
      {"a fourth at the same moment", v4(4), 1s, false},
  };
  for (const auto& s : overall) EXPECT_EQ(total.admit(s.from, t0 + s.at).admit, s.admitted) << s.what;
}

TEST(PacedShare, MembersWithoutProgressYieldFirst) {
  const auto t0 = Clock::TimePoint{} + 1h;
  PacedShare paced({.share = {.total = 3, .per_source = 3, .per_block = 3},
                    .per_source = {.per_second = 100, .burst = 100},
                    .per_block = {.per_second = 100, .burst = 100},
                    .max_keys = 8,
                    .stall = 2s});
  const auto oldest = paced.add(v4(1), t0);
  const auto younger = paced.add(v4(1), t0 + 500ms);
  paced.add(v4(2), t0);
  // The oldest moved on since; only the younger has been still for two seconds.
  paced.progressed(oldest, t0 + 1500ms);
  auto d = paced.admit(v4(3), t0 + 2600ms);
  EXPECT_EQ(d.evict, younger);
  // Progress takes a member out of the yielding: among handshakes that move, the one that
  // has waited the longest goes.
  paced.progressed(younger, t0 + 2700ms);
  d = paced.admit(v4(3), t0 + 2800ms);
  EXPECT_EQ(d.evict, oldest);
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
