#pragma once
// What a lookup server keeps: the newest valid record per endpoint id, within bounds on
// the records kept in all and on how fast one network address may publish.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/key.h"

namespace kv::p2p {

struct LookupLimits {
  // Records kept in all; one per endpoint id, each at most kMaxRecordBytes.
  size_t max_records = 100'000;
  // A record may not be valid for longer than this from its arrival.
  std::chrono::seconds max_ttl{24 * 3600};
  // Publishes one network address may make at once, and how often it earns another.
  uint32_t publish_burst = 64;
  std::chrono::milliseconds publish_interval{5'000};
  // Addresses whose publish rate is tracked; idle ones are forgotten past this.
  size_t max_publishers = 100'000;
};

class LookupStore {
 public:
  explicit LookupStore(LookupLimits limits = {}, Clock& clock = system_clock());

  // Keeps `record` from the network address `from`, or says why not.
  Status publish(std::string_view record, std::string_view from);
  // The newest valid record of `id`, as published.
  std::optional<std::string> resolve(const EndpointId& id);
  size_t size() const;

 private:
  struct Entry {
    std::string bytes;
    uint64_t issued_ms = 0;
    uint64_t expires = 0;
  };
  struct Bucket {
    double tokens = 0;
    Clock::TimePoint at;
  };
  bool take_token(std::string_view from);  // mutex held
  void sweep_expired(uint64_t now);         // mutex held

  LookupLimits limits_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<EndpointId, Entry> records_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::TimePoint last_sweep_{};
};

}  // namespace kv::p2p
