/*
 * Decides who holds a place on a full relay and charges for TLS handshakes. A newcomer enters
 * through arrive, either straight into the share or among those who wait; start charges its
 * handshake and moves one that waited into the share. After that stand and asked keep its standing
 * and last lookup current, which settles who yields next. drop picks the set to take a ticket from
 * by its waits flag, so flag and set must change together.
 */
#include "p2p/src/relay_policy.h"

namespace kv::p2p {

namespace {

// Sources whose handshake budget is kept; past it the least recently seen hands its level
// on to the newcomer that replaces it.
constexpr size_t kTrackedSources = 100'000;

// An interval of 250 ms with a burst of 64 earns 4 a second, up to 64; times scales both. A zero
// interval earns nothing here, but has_handshake and start then don't consult the budget.
Rate per_interval(double burst, std::chrono::milliseconds interval, double times) {
  const double per_second = interval.count() > 0 ? 1000.0 / double(interval.count()) : 0;
  return {per_second * times, burst * times};
}

std::optional<Rate> overall(const RelayLimits& l) {
  if (l.total_handshake_burst <= 0) return std::nullopt;
  return Rate{l.total_handshake_rate, l.total_handshake_burst};
}

}  // namespace

// With kWaiting at 16, one source may hold 4 waiting places and one block 8.
RelayPolicy::RelayPolicy(const RelayLimits& limits)
    : limits_(limits),
      share_({.total = limits.max_connections,
              .per_source = limits.max_per_source,
              .per_block = limits.max_per_source * kBlockShare},
             Ties::NewcomerRefused),
      // Those who wait make room among themselves, a source and a block at a time.
      waiting_({.total = kWaiting, .per_source = kWaiting / 4, .per_block = kWaiting / 2}, Ties::LongestWaitingGoes),
      handshakes_(per_interval(limits.handshake_burst, limits.handshake_interval, 1),
                  per_interval(limits.handshake_burst, limits.handshake_interval, kBlockShare), kTrackedSources,
                  overall(limits)),
      quiet_lookups_(limits.lookup_idle_time) {}

// Only looks: the charge is made in start, so a source may pass here and still fail to pay there.
bool RelayPolicy::has_handshake(const Source& from, Clock::TimePoint now) const {
  return limits_.handshake_interval.count() <= 0 || handshakes_.can_pay(from, now);
}

std::optional<RelayPolicy::Arrival> RelayPolicy::arrive(const Source& from, Clock::TimePoint now) {
  // A source that has spent its handshakes is turned away at once: it would be at its
  // first bytes anyway.
  if (!has_handshake(from, now)) return std::nullopt;
  const auto decision = share_.admit(from);
  if (!decision.admit) return std::nullopt;
  Arrival a;
  a.ticket = next_++;
  // A place that is free, or held by a connection that already yields, costs no live connection,
  // so the newcomer gets it unpaid.
  if (!decision.evict || share_.yielding(*decision.evict)) {
    if (decision.evict) {
      a.leave.push_back(*decision.evict);
      drop(*decision.evict);
    }
    share_.add(a.ticket, from, yielding(Standing::Unidentified));
    members_.emplace(a.ticket, Member{from});
    return a;
  }
  // Room would come from a connection that moves: the newcomer waits until it pays.
  const auto wait = waiting_.admit(from);
  if (!wait.admit) return std::nullopt;
  if (wait.evict) {
    a.leave.push_back(*wait.evict);
    drop(*wait.evict);
  }
  waiting_.add(a.ticket, from, true);
  members_.emplace(a.ticket, Member{from, Standing::Unidentified, true});
  return a;
}

RelayPolicy::Start RelayPolicy::start(Ticket t, Clock::TimePoint now) {
  auto it = members_.find(t);
  if (it == members_.end()) return {};
  Member& m = it->second;
  if (limits_.handshake_interval.count() > 0 && !handshakes_.pay(m.source, now)) return {};
  if (!m.waits) return {true, std::nullopt};
  waiting_.remove(t);
  m.waits = false;
  Start s{true, std::nullopt};
  // Asked afresh: no place was reserved in arrive, and the share may have changed since.
  const auto decision = share_.admit(m.source);
  if (!decision.admit) return {};
  if (decision.evict) {
    s.leave = *decision.evict;
    // m stays valid, as erasing another entry of an unordered_map leaves references to this one
    // alone.
    drop(*decision.evict);
  }
  share_.add(t, m.source, yielding(m.standing));
  return s;
}

void RelayPolicy::drop(Ticket t) {
  auto it = members_.find(t);
  if (it == members_.end()) return;
  quiet_lookups_.forget(t);
  if (it->second.waits) {
    waiting_.remove(t);
  } else {
    share_.remove(t);
  }
  members_.erase(it);
}

void RelayPolicy::remove(Ticket t) { drop(t); }

void RelayPolicy::stand(Ticket t, Standing s, Clock::TimePoint now) {
  auto it = members_.find(t);
  if (it == members_.end()) return;
  Member& m = it->second;
  // Recorded even while it waits, since start reads it when adding the ticket to the share.
  m.standing = s;
  if (m.waits) return;
  quiet_lookups_.forget(t);
  share_.set_yielding(t, yielding(s));
  if (s == Standing::Lookup) quiet_lookups_.moved(share_, t, now);
}

void RelayPolicy::asked(Ticket t, Clock::TimePoint now) {
  auto it = members_.find(t);
  if (it == members_.end() || it->second.standing != Standing::Lookup || it->second.waits) return;
  quiet_lookups_.moved(share_, t, now);
}

// Only names the ticket: it stays a member until the caller removes it.
std::optional<RelayPolicy::Ticket> RelayPolicy::give_way() const {
  if (auto t = waiting_.heaviest()) return t;
  return share_.heaviest();
}

}  // namespace kv::p2p
