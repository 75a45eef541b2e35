#pragma once
// What a lookup server keeps: the newest valid record per endpoint id, within bounds on
// the records kept in all and per source (one IPv4 address, or one IPv6 /64), and on
// how fast one source may publish valid records. A full table or a source at its bound
// makes room for a newcomer instead of refusing it: an expired record goes first, then
// one never looked up, then the one that expires soonest.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/admission.h"
#include "p2p/src/key.h"

namespace kv::p2p {

struct LookupLimits {
  // Records kept in all; one per endpoint id, each at most kMaxRecordBytes.
  size_t max_records = 100'000;
  // A record may not be valid for longer than this from its arrival.
  std::chrono::seconds max_ttl{24 * 3600};
  // Valid publishes one source may make at once, and how often it earns another.
  uint32_t publish_burst = 64;
  std::chrono::milliseconds publish_interval{5'000};
  // Sources whose publish rate is tracked; the least recently seen is forgotten past this.
  size_t max_publishers = 100'000;
  // Records one source may keep; its own least valuable record makes room past this.
  size_t max_per_source = 256;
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
  // What goes first when room is needed: records never looked up, then the soonest to expire.
  using Rank = std::tuple<bool, uint64_t, EndpointId>;
  struct Entry {
    std::string bytes;
    uint64_t issued_ms = 0;
    uint64_t expires = 0;
    std::string source;
    bool looked_up = false;
  };
  struct Bucket {
    double tokens = 0;
    Clock::TimePoint at;
    std::list<std::string>::iterator recent;
  };
  // The rest run with the mutex held.
  bool take_token(const std::string& source);
  void index(const EndpointId& id, const Entry& e);
  void erase(std::unordered_map<EndpointId, Entry>::iterator it);
  void make_room(const std::string& source, uint64_t now);

  LookupLimits limits_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<EndpointId, Entry> records_;
  std::set<Rank> ranked_;
  std::set<std::pair<uint64_t, EndpointId>> by_expiry_;
  std::unordered_map<std::string, std::set<Rank>> by_source_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> recent_;  // sources by their last publish, the latest first
};

}  // namespace kv::p2p
