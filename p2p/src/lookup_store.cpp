#include "p2p/src/lookup_store.h"

#include <algorithm>

#include "p2p/src/lookup_record.h"

namespace kv::p2p {

LookupStore::LookupStore(LookupLimits limits, Clock& clock) : limits_(limits), clock_(clock) {}

size_t LookupStore::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

bool LookupStore::take_token(const std::string& source) {
  const auto now = clock_.now();
  const double burst = limits_.publish_burst;
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    // A source not seen for the longest is forgotten: it starts afresh when it comes back.
    if (!recent_.empty() && buckets_.size() >= std::max<size_t>(limits_.max_publishers, 1)) {
      buckets_.erase(recent_.back());
      recent_.pop_back();
    }
    recent_.push_front(source);
    it = buckets_.emplace(source, Bucket{burst, now, recent_.begin()}).first;
  } else {
    recent_.splice(recent_.begin(), recent_, it->second.recent);
  }
  Bucket& b = it->second;
  if (limits_.publish_interval.count() <= 0) {
    b.tokens = burst;
  } else {
    b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at) /
                                              std::chrono::duration<double>(limits_.publish_interval));
  }
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void LookupStore::index(const EndpointId& id, const Entry& e) {
  Rank r{e.looked_up, e.expires, id};
  ranked_.insert(r);
  by_source_[e.source].insert(r);
  by_expiry_.emplace(e.expires, id);
}

void LookupStore::erase(std::unordered_map<EndpointId, Entry>::iterator it) {
  const Entry& e = it->second;
  Rank r{e.looked_up, e.expires, it->first};
  ranked_.erase(r);
  by_expiry_.erase({e.expires, it->first});
  if (auto s = by_source_.find(e.source); s != by_source_.end()) {
    s->second.erase(r);
    if (s->second.empty()) by_source_.erase(s);
  }
  records_.erase(it);
}

void LookupStore::make_room(const std::string& source, uint64_t now) {
  auto drop = [&](const EndpointId& id) { erase(records_.find(id)); };
  if (auto s = by_source_.find(source); s != by_source_.end() && s->second.size() >= limits_.max_per_source) {
    drop(std::get<2>(*s->second.begin()));
  }
  while (!records_.empty() && records_.size() >= limits_.max_records) {
    if (by_expiry_.begin()->first <= now) {
      drop(by_expiry_.begin()->second);
    } else {
      drop(std::get<2>(*ranked_.begin()));
    }
  }
}

Status LookupStore::publish(std::string_view bytes, std::string_view from) {
  // The signature is checked before anything counts against the source, and outside the
  // lock: resolves don't wait for it.
  KV_TRY(auto record, LookupRecord::decode(bytes));
  if (!record.signed_by_id()) {
    return Error("the record is not signed by its endpoint's key", ErrorKind::PermissionDenied);
  }
  const uint64_t now = clock_.unix_seconds();
  if (record.expires <= now) return Error("the record has expired", ErrorKind::InvalidData);
  if (record.expires - now > uint64_t(limits_.max_ttl.count())) {
    return Error("the record's expiry is too far ahead", ErrorKind::InvalidData);
  }
  const std::string source = source_of(from).key;
  std::lock_guard lock(mu_);
  if (!take_token(source)) {
    return Error("too many publishes from this address; try again later", ErrorKind::PermissionDenied);
  }
  if (limits_.max_records == 0 || limits_.max_per_source == 0) {
    return Error("the lookup table is full", ErrorKind::PermissionDenied);
  }
  auto it = records_.find(record.id);
  if (it != records_.end()) {
    if (it->second.expires > now) {
      if (it->second.bytes == bytes) return ok();  // published again to this server
      if (record.issued_ms <= it->second.issued_ms) {
        return Error("a newer record of this endpoint is kept", ErrorKind::AlreadyExists);
      }
    }
    erase(it);
  }
  make_room(source, now);
  Entry e{std::string(bytes), record.issued_ms, record.expires, source, false};
  index(record.id, e);
  records_.emplace(record.id, std::move(e));
  return ok();
}

std::optional<std::string> LookupStore::resolve(const EndpointId& id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  if (it->second.expires <= clock_.unix_seconds()) {
    erase(it);
    return std::nullopt;
  }
  if (!it->second.looked_up) {
    Entry& e = it->second;
    Rank old{false, e.expires, id};
    ranked_.erase(old);
    by_source_[e.source].erase(old);
    e.looked_up = true;
    ranked_.insert({true, e.expires, id});
    by_source_[e.source].insert({true, e.expires, id});
  }
  return it->second.bytes;
}

}  // namespace kv::p2p
