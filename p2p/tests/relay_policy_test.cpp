// The relay's policy towards those who connect: which connection gives way when it is
// full, when a newcomer may make a live one give way, and what handshakes a source, its
// block and all sources together may start.

#include <gtest/gtest.h>

#include <vector>

#include "p2p/src/relay_policy.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using Standing = RelayPolicy::Standing;
using Ticket = RelayPolicy::Ticket;

const auto t0 = Clock::TimePoint{} + 1h;

// A newcomer that arrives, pays for its handshake and says who it is, as the relay runs
// one: whom it made leave on the way.
std::vector<Ticket> join(RelayPolicy& policy, const Source& from, Standing standing, Clock::TimePoint at,
                         Ticket* ticket = nullptr) {
  auto a = policy.arrive(from, at);
  EXPECT_TRUE(a);
  if (!a) return {};
  auto left = a->leave;
  auto s = policy.start(a->ticket, at);
  EXPECT_TRUE(s.paid);
  if (s.leave) left.push_back(*s.leave);
  policy.stand(a->ticket, standing, at);
  if (ticket) *ticket = a->ticket;
  return left;
}

TEST(RelayPolicy, WhoGivesWayWhenTheRelayIsFull) {
  // One source holds every place; each newcomer of it replaces the one the policy picks.
  RelayPolicy policy({.max_connections = 6, .max_per_source = 6, .handshake_interval = 0ms, .lookup_idle_time = 10s});
  const Source from = source_of("198.51.100.1");
  struct Member {
    const char* what;
    Standing standing;
  };
  const std::vector<Member> members = {
      {"an endpoint", Standing::Admitted},
      {"a lookup client that asks now and then", Standing::Lookup},
      {"a lookup client that went quiet", Standing::Lookup},
      {"a refused one", Standing::Leaving},
      {"one that said nothing yet", Standing::Unidentified},
      {"a later endpoint", Standing::Admitted},
  };
  std::vector<Ticket> tickets;
  for (const auto& m : members) {
    auto a = policy.arrive(from, t0);
    ASSERT_TRUE(a && a->leave.empty());
    tickets.push_back(a->ticket);
    policy.stand(a->ticket, m.standing, t0);
  }
  policy.asked(tickets[1], t0 + 5s);
  policy.sweep(t0 + 12s);  // the second lookup client has asked nothing for 12 s, the first for 7

  // Those that give way first go as they came, each at the newcomer's arrival.
  std::vector<Ticket> newcomers;
  for (size_t i : {2, 3, 4}) {
    auto a = policy.arrive(from, t0 + 12s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->leave, std::vector<Ticket>{tickets[i]}) << members[i].what;
    EXPECT_FALSE(policy.start(a->ticket, t0 + 12s).leave);
    policy.stand(a->ticket, Standing::Admitted, t0 + 12s);
    newcomers.push_back(a->ticket);
  }
  // Then, among those that all move, the newest: the last newcomer, not the endpoints
  // that have long been there; and only once the one that replaces it has paid.
  auto a = policy.arrive(from, t0 + 12s);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->leave.empty()) << "an endpoint gave way to a newcomer that paid nothing";
  EXPECT_EQ(policy.waiting(), 1u);
  EXPECT_EQ(policy.start(a->ticket, t0 + 12s).leave, newcomers.back());
  EXPECT_EQ(policy.waiting(), 0u);
  EXPECT_EQ(policy.size(), 6u);

  // A lookup client that asks again no longer gives way first.
  RelayPolicy again({.max_connections = 2, .max_per_source = 2, .handshake_interval = 0ms, .lookup_idle_time = 10s});
  Ticket lookup = 0, endpoint = 0;
  join(again, from, Standing::Lookup, t0, &lookup);
  join(again, from, Standing::Admitted, t0, &endpoint);
  again.sweep(t0 + 10s);
  EXPECT_EQ(again.give_way(), lookup);
  again.asked(lookup, t0 + 11s);
  EXPECT_EQ(again.give_way(), endpoint);  // the newest, now that neither gives way first
  again.remove(endpoint);
  EXPECT_EQ(again.give_way(), lookup);
}

TEST(RelayPolicy, NewcomersThatWouldReplaceALiveConnectionWaitUntilTheyPay) {
  // Four endpoints fill the relay, three of them from /64s of one /48.
  RelayPolicy policy({.max_connections = 4, .max_per_source = 4, .handshake_burst = 1, .handshake_interval = 600s});
  std::vector<Ticket> endpoints(4);
  for (int i = 0; i < 4; ++i) {
    const std::string from = i < 3 ? "2001:db8:1:" + std::to_string(i + 1) + "::1" : "198.51.100.1";
    join(policy, source_of(std::string_view(from)), Standing::Admitted, t0, &endpoints[size_t(i)]);
  }
  // Silent connections from one address wait, and make room among themselves: none of the
  // endpoints goes, and the address holds a few waiting places at most.
  const Source silent = source_of("203.0.113.9");
  std::vector<Ticket> waiting;
  size_t left = 0;
  for (int i = 0; i < 40; ++i) {
    auto a = policy.arrive(silent, t0);
    ASSERT_TRUE(a) << i;
    for (Ticket t : a->leave) {
      EXPECT_EQ(std::count(endpoints.begin(), endpoints.end(), t), 0) << "an endpoint made room at arrival " << i;
      ++left;
    }
    waiting.push_back(a->ticket);
  }
  EXPECT_EQ(policy.waiting(), RelayPolicy::kWaiting / 4);
  EXPECT_EQ(left, 40 - RelayPolicy::kWaiting / 4);
  EXPECT_EQ(policy.share().size(), 4u);
  // Out of descriptors, a waiting one gives way first.
  const auto out_of_files = policy.give_way();
  ASSERT_TRUE(out_of_files);
  EXPECT_EQ(std::count(endpoints.begin(), endpoints.end(), *out_of_files), 0);

  // A newcomer from elsewhere that pays takes an endpoint's place: the newest of the /48.
  auto paying = policy.arrive(source_of("203.0.113.20"), t0);
  ASSERT_TRUE(paying && paying->leave.empty());
  auto started = policy.start(paying->ticket, t0);
  EXPECT_TRUE(started.paid);
  EXPECT_EQ(started.leave, endpoints[2]);
  EXPECT_FALSE(policy.arrive(source_of("203.0.113.20"), t0)) << "its address spent its one handshake";
  // The silent ones start at last: the first pays for its place, the next finds its
  // address's handshake spent and takes nothing (it is closed).
  auto first = policy.start(waiting.back(), t0);
  EXPECT_TRUE(first.paid);
  EXPECT_EQ(first.leave, endpoints[1]);
  EXPECT_FALSE(policy.start(waiting[waiting.size() - 2], t0).paid);
  EXPECT_EQ(policy.share().size(), 4u);
  // Once the two say who they are, every source holds one endpoint: a newcomer would only
  // tie with them, and is turned away.
  policy.stand(paying->ticket, Standing::Admitted, t0);
  policy.stand(waiting.back(), Standing::Admitted, t0);
  EXPECT_FALSE(policy.arrive(source_of("203.0.113.30"), t0));
}

TEST(RelayPolicy, HandshakesAreChargedToTheSourceItsBlockAndAllTogether) {
  RelayPolicy policy({.handshake_burst = 2, .handshake_interval = 1000ms});
  struct Step {
    const char* from;
    Clock::Duration at;
    int tries;
    int allowed;
  };
  const Step steps[] = {
      {"198.51.100.1", 0s, 3, 2},
      {"198.51.100.2", 0s, 1, 1},  // an address of its own
      {"198.51.100.1", 1s, 2, 1},  // a second earns one more
      // Four /64s of one /48 start two each; a fifth finds the /48's budget spent.
      {"2001:db8:1:1::1", 1s, 2, 2},
      {"2001:db8:1:2::1", 1s, 2, 2},
      {"2001:db8:1:3::1", 1s, 2, 2},
      {"2001:db8:1:4::1", 1s, 2, 2},
      {"2001:db8:1:5::1", 1s, 2, 0},
      {"2001:db8:2:5::1", 1s, 2, 2},
  };
  // A handshake paid for: its connection arrived and started it.
  auto handshake = [](RelayPolicy& p, const Source& from, Clock::TimePoint at) {
    auto a = p.arrive(from, at);
    return a && p.start(a->ticket, at).paid;
  };
  for (const auto& s : steps) {
    int allowed = 0;
    for (int i = 0; i < s.tries; ++i) allowed += handshake(policy, source_of(std::string_view(s.from)), t0 + s.at);
    EXPECT_EQ(allowed, s.allowed) << s.from << " at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count();
  }
  RelayPolicy unlimited({.handshake_burst = 0, .handshake_interval = 0ms});
  EXPECT_TRUE(handshake(unlimited, source_of("198.51.100.1"), t0));

  // All sources together: twelve addresses within their own budgets start five between
  // them, and earn two more a second.
  RelayPolicy total({.handshake_burst = 2, .handshake_interval = 1000ms, .total_handshake_burst = 5,
                     .total_handshake_rate = 2});
  int started = 0;
  for (int i = 1; i <= 12; ++i) started += handshake(total, source_of("198.51.100." + std::to_string(i)), t0);
  EXPECT_EQ(started, 5);
  started = 0;
  for (int i = 13; i <= 24; ++i) started += handshake(total, source_of("198.51.100." + std::to_string(i)), t0 + 1s);
  EXPECT_EQ(started, 2);
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
