/*
 * Keeps signed endpoint records in one table, with side indexes by expiry, by ticket and by source
 * that decide what goes first when room is short. A publish is decoded, checked against its
 * source's allowance, verified with the mutex released, then checked again under the mutex before
 * it replaces an older record or has room made for it. A lookup returns the stored bytes and marks
 * the record as in use, which moves it back in the eviction order.
 */
#include "p2p/src/lookup_store.h"

#include <algorithm>

#include "p2p/src/lookup_record.h"

namespace kv::p2p {

namespace {

// With an interval of 5000 ms and a burst of 64, `times` 1 gives 0.2 per second and 64 at once. An
// interval of zero gives rate 0, which is not consulted: publishing is then unlimited.
Rate allowance(const LookupLimits& l, double times) {
  const double per_second = l.publish_interval.count() > 0 ? 1000.0 / double(l.publish_interval.count()) : 0;
  return {per_second * times, double(l.publish_burst) * times};
}

}  // namespace

LookupStore::LookupStore(LookupLimits limits, Clock& clock)
    : limits_(limits),
      clock_(clock),
      share_({.total = limits.max_records,
              .per_source = limits.max_per_source,
              .per_block = limits.max_per_source * kBlockShare},
             Ties::NewcomerRefused),
      publishes_(allowance(limits, 1), allowance(limits, kBlockShare), limits.max_publishers) {}

size_t LookupStore::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

// Only asks; the allowance is spent in publish() once a record has room. A zero burst refuses
// everyone, even when the interval is zero.
bool LookupStore::may_publish(const Source& s, Clock::TimePoint now) const {
  if (limits_.publish_burst == 0) return false;
  if (limits_.publish_interval.count() <= 0) return true;
  return publishes_.can_pay(s, now);
}

void LookupStore::index(Records::iterator it) {
  const Entry& e = it->second;
  by_source_[e.source.key].insert({e.looked_up, e.expires, it->first});
  by_expiry_.emplace(e.expires, it->first);
  by_ticket_.emplace(e.ticket, it->first);
}

// The entry itself goes last, because `e` and the key are references into it.
void LookupStore::erase(Records::iterator it) {
  const Entry& e = it->second;
  by_expiry_.erase({e.expires, it->first});
  by_ticket_.erase(e.ticket);
  share_.remove(e.ticket);
  if (auto s = by_source_.find(e.source.key); s != by_source_.end()) {
    s->second.erase({e.looked_up, e.expires, it->first});
    if (s->second.empty()) by_source_.erase(s);
  }
  records_.erase(it);
}

bool LookupStore::make_room(const Source& source, uint64_t now) {
  // Expired records go first, whoever published them.
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now && share_.room_needed(source)) {
    erase(records_.find(by_expiry_.begin()->second));
  }
  const auto decision = share_.admit(source);
  if (!decision.admit) return false;
  if (decision.evict) {
    // The source the share picked gives up its least valuable record.
    const Source& from = records_.at(by_ticket_.at(*decision.evict)).source;
    // The ticket only names the source; the record dropped is the first in that source's ranking.
    // False sorts before true, so {false, 900} goes before {true, 500}.
    erase(records_.find(std::get<2>(*by_source_.at(from.key).begin())));
  }
  return true;
}

Status LookupStore::publish(std::string_view bytes, std::string_view from, bool* forged) {
  KV_TRY(auto record, LookupRecord::decode(bytes));
  const Source source = source_of(from);
  {
    // A signature is checked only for a source that could keep the record if it is valid.
    std::lock_guard lock(mu_);
    if (!may_publish(source, clock_.now())) {
      return Error("too many publishes from this address; try again later", ErrorKind::PermissionDenied);
    }
  }
  // Outside the lock: resolves don't wait for it.
  ++checks_;
  if (!record.signed_by_id()) {
    if (forged) *forged = true;
    return Error("the record is not signed by its endpoint's key", ErrorKind::PermissionDenied);
  }
  const uint64_t now = clock_.unix_seconds();
  if (record.expires <= now) return Error("the record has expired", ErrorKind::InvalidData);
  // Can't wrap below zero, since `expires` is past `now` here.
  if (record.expires - now > uint64_t(limits_.max_ttl.count())) {
    return Error("the record's expiry is too far ahead", ErrorKind::InvalidData);
  }
  std::lock_guard lock(mu_);
  const auto at = clock_.now();
  // Other publishes may have spent the allowance while the mutex was released.
  if (!may_publish(source, at)) {
    return Error("too many publishes from this address; try again later", ErrorKind::PermissionDenied);
  }
  auto it = records_.find(record.id);
  if (it != records_.end()) {
    // An expired record doesn't hold back a new one, whatever its issue time.
    if (it->second.expires > now) {
      if (it->second.bytes == bytes) return ok();  // published again to this server
      if (record.issued_ms <= it->second.issued_ms) {
        return Error("a newer record of this endpoint is kept", ErrorKind::AlreadyExists);
      }
    }
    erase(it);
  }
  if (!make_room(source, now)) return Error("the lookup table is full", ErrorKind::PermissionDenied);
  if (limits_.publish_interval.count() > 0) publishes_.pay(source, at);
  auto [kept, fresh] = records_.emplace(
      record.id, Entry{std::string(bytes), record.issued_ms, record.expires, source, share_.add(source, true), false});
  index(kept);
  return ok();
}

std::optional<std::string> LookupStore::resolve(const EndpointId& id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  Entry& e = it->second;
  if (e.expires <= clock_.unix_seconds()) {
    erase(it);
    return std::nullopt;
  }
  if (!e.looked_up) {
    auto& ranks = by_source_[e.source.key];
    // The flag is part of the sorted key, so the old rank must leave the set before the new one
    // enters.
    ranks.erase({false, e.expires, id});
    e.looked_up = true;
    ranks.insert({true, e.expires, id});
    share_.set_yielding(e.ticket, false);
  }
  return e.bytes;
}

}  // namespace kv::p2p
