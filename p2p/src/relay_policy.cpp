#include "p2p/src/relay_policy.h"

namespace kv::p2p {

namespace {

// Sources whose handshake budget is kept; past it the least recently seen hands its level
// on to the newcomer that replaces it.
constexpr size_t kTrackedSources = 100'000;

Rate per_interval(double burst, std::chrono::milliseconds interval, double times) {
  const double per_second = interval.count() > 0 ? 1000.0 / double(interval.count()) : 0;
  return {per_second * times, burst * times};
}

}  // namespace

RelayPolicy::RelayPolicy(const RelayLimits& limits)
    : limits_(limits),
      share_({.total = limits.max_connections,
              .per_source = limits.max_per_source,
              .per_block = limits.max_per_source * kBlockShare}),
      handshakes_(per_interval(limits.handshake_burst, limits.handshake_interval, 1),
                  per_interval(limits.handshake_burst, limits.handshake_interval, kBlockShare), kTrackedSources) {}

RelayPolicy::Ticket RelayPolicy::add(const Source& from) {
  const Ticket t = share_.add(from, yielding(Standing::Unidentified));
  members_.emplace(t, Member{});
  return t;
}

void RelayPolicy::remove(Ticket t) {
  auto it = members_.find(t);
  if (it == members_.end()) return;
  busy_lookups_.erase({it->second.asked, t});
  members_.erase(it);
  share_.remove(t);
}

void RelayPolicy::stand(Ticket t, Standing s, Clock::TimePoint now) {
  auto it = members_.find(t);
  if (it == members_.end()) return;
  Member& m = it->second;
  busy_lookups_.erase({m.asked, t});
  m.standing = s;
  share_.set_yielding(t, yielding(s));
  if (s == Standing::Lookup) asked(t, now);
}

void RelayPolicy::asked(Ticket t, Clock::TimePoint now) {
  auto it = members_.find(t);
  if (it == members_.end() || it->second.standing != Standing::Lookup) return;
  Member& m = it->second;
  busy_lookups_.erase({m.asked, t});
  m.asked = now;
  busy_lookups_.insert({now, t});
  share_.set_yielding(t, false);
}

void RelayPolicy::sweep(Clock::TimePoint now) {
  while (!busy_lookups_.empty() && busy_lookups_.begin()->first + limits_.lookup_idle_time <= now) {
    share_.set_yielding(busy_lookups_.begin()->second, true);
    busy_lookups_.erase(busy_lookups_.begin());
  }
}

bool RelayPolicy::has_handshake(const Source& from, Clock::TimePoint now) const {
  return limits_.handshake_interval.count() <= 0 || handshakes_.can_pay(from, now);
}

bool RelayPolicy::may_handshake(const Source& from, Clock::TimePoint now) {
  return limits_.handshake_interval.count() <= 0 || handshakes_.pay(from, now);
}

}  // namespace kv::p2p
