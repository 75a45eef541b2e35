#include "p2p/src/lookup_store.h"

#include <algorithm>

#include "p2p/src/lookup_record.h"

namespace kv::p2p {

LookupStore::LookupStore(LookupLimits limits, Clock& clock) : limits_(limits), clock_(clock) {}

size_t LookupStore::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

bool LookupStore::take_token(std::string_view from) {
  const auto now = clock_.now();
  const double burst = limits_.publish_burst;
  // Tokens as they stand now: one more per interval since the last look, up to the burst.
  auto current = [&](const Bucket& b) {
    if (limits_.publish_interval.count() <= 0) return burst;
    return std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at) /
                                          std::chrono::duration<double>(limits_.publish_interval));
  };
  auto it = buckets_.find(std::string(from));
  if (it == buckets_.end()) {
    if (buckets_.size() >= limits_.max_publishers) {
      // Addresses whose bucket has filled up again are in the same state as new ones.
      std::erase_if(buckets_, [&](const auto& b) { return current(b.second) >= burst; });
      if (buckets_.size() >= limits_.max_publishers) return false;
    }
    it = buckets_.emplace(std::string(from), Bucket{burst, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = current(b);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void LookupStore::sweep_expired(uint64_t now) {
  // A full scan, at most once a second however many publishes meet a full table.
  if (clock_.now() - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = clock_.now();
  std::erase_if(records_, [&](const auto& r) { return r.second.expires <= now; });
}

Status LookupStore::publish(std::string_view bytes, std::string_view from) {
  {
    std::lock_guard lock(mu_);
    if (!take_token(from)) {
      return Error("too many publishes from this address; try again later", ErrorKind::PermissionDenied);
    }
  }
  // The signature is checked outside the lock: resolves don't wait for it.
  KV_TRY(auto record, LookupRecord::decode(bytes));
  if (!record.signed_by_id()) {
    return Error("the record is not signed by its endpoint's key", ErrorKind::PermissionDenied);
  }
  const uint64_t now = clock_.unix_seconds();
  if (record.expires <= now) return Error("the record has expired", ErrorKind::InvalidData);
  if (record.expires - now > uint64_t(limits_.max_ttl.count())) {
    return Error("the record's expiry is too far ahead", ErrorKind::InvalidData);
  }
  std::lock_guard lock(mu_);
  auto it = records_.find(record.id);
  if (it != records_.end() && it->second.expires > now) {
    if (it->second.bytes == bytes) return ok();  // published again to this server
    if (record.issued_ms <= it->second.issued_ms) {
      return Error("a newer record of this endpoint is kept", ErrorKind::AlreadyExists);
    }
  }
  if (it == records_.end() && records_.size() >= limits_.max_records) {
    sweep_expired(now);
    if (records_.size() >= limits_.max_records) return Error("the lookup table is full", ErrorKind::PermissionDenied);
  }
  records_[record.id] = Entry{std::string(bytes), record.issued_ms, record.expires};
  return ok();
}

std::optional<std::string> LookupStore::resolve(const EndpointId& id) {
  std::lock_guard lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  if (it->second.expires <= clock_.unix_seconds()) {
    records_.erase(it);
    return std::nullopt;
  }
  return it->second.bytes;
}

}  // namespace kv::p2p
