// The relay's policy towards those who connect: which connection gives way when it is
// full, and what handshakes a source and its block may start.

#include <gtest/gtest.h>

#include <vector>

#include "p2p/src/relay_policy.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using Standing = RelayPolicy::Standing;

TEST(RelayPolicy, WhoGivesWayWhenTheRelayIsFull) {
  // One source holds every place; each newcomer of it replaces the one the policy picks.
  const auto t0 = Clock::TimePoint{} + 1h;
  RelayPolicy policy({.max_connections = 6, .max_per_source = 6, .lookup_idle_time = 10s});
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
  std::vector<RelayPolicy::Ticket> tickets;
  for (const auto& m : members) {
    tickets.push_back(policy.add(from));
    policy.stand(tickets.back(), m.standing, t0);
  }
  policy.asked(tickets[1], t0 + 5s);
  policy.sweep(t0 + 12s);  // the second lookup client has asked nothing for 12 s, the first for 7

  // Those that give way first go oldest first; then the oldest of the rest.
  const std::vector<size_t> order = {2, 3, 4, 0, 1, 5};
  for (size_t i : order) {
    auto d = policy.admit(from);
    ASSERT_TRUE(d.admit);
    ASSERT_TRUE(d.evict);
    EXPECT_EQ(*d.evict, tickets[i]) << members[i].what;
    policy.remove(*d.evict);
    policy.stand(policy.add(from), Standing::Admitted, t0 + 12s);
  }

  // A lookup client that asks again no longer gives way first.
  RelayPolicy again({.max_connections = 2, .max_per_source = 2, .lookup_idle_time = 10s});
  const auto lookup = again.add(from), endpoint = again.add(from);
  again.stand(lookup, Standing::Lookup, t0);
  again.stand(endpoint, Standing::Admitted, t0);
  again.sweep(t0 + 10s);
  EXPECT_EQ(again.admit(from).evict, lookup);
  again.asked(lookup, t0 + 11s);
  EXPECT_EQ(again.admit(from).evict, lookup);  // the oldest, now that neither gives way first
  again.remove(lookup);
  EXPECT_EQ(again.give_way(), endpoint);
}

TEST(RelayPolicy, HandshakesAreChargedToTheSourceAndItsBlock) {
  const auto t0 = Clock::TimePoint{} + 1h;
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
  for (const auto& s : steps) {
    int allowed = 0;
    for (int i = 0; i < s.tries; ++i) allowed += policy.may_handshake(source_of(std::string_view(s.from)), t0 + s.at);
    EXPECT_EQ(allowed, s.allowed) << s.from << " at " << std::chrono::duration_cast<std::chrono::seconds>(s.at).count();
  }
  RelayPolicy unlimited({.handshake_burst = 0, .handshake_interval = 0ms});
  EXPECT_TRUE(unlimited.may_handshake(source_of("198.51.100.1"), t0));
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
