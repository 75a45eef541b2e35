#pragma once
// What a lookup server keeps: the newest valid record per endpoint id, within bounds on
// the records kept in all, per source (one IPv4 address, or one IPv6 /64) and per block
// (an IPv6 /48), and on how fast one source and one block may publish valid records. A
// full table makes room for a newcomer instead of refusing it: an expired record goes
// first; then the source that holds the most records (in the block that holds the most,
// as admission.h counts them) gives up its least valuable one, never looked up before
// looked up, then the one that expires soonest. A source that holds only its own few is
// so never pushed out by one that holds many. A newcomer whose source would then hold as
// many as the heaviest is refused rather than take the place of a record looked up:
// records in use aren't traded for one more of the same.
//
// A record's signature is checked only when its source's allowance has room for it, and
// only a valid record spends that allowance: garbage costs a check but locks no neighbour
// behind the same address out. How many checks a connection may have made is the relay's
// to bound.

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // Valid publishes one source may make at once, and how often it earns another; a block
  // four times both.
  uint32_t publish_burst = 64;
  std::chrono::milliseconds publish_interval{5'000};
  // Sources (and blocks) whose publish rate is tracked; past it the least recently seen
  // hands what its allowance held on to the newcomer that replaces it.
  size_t max_publishers = 100'000;
  // Records one source may keep (a block four times as many); its own least valuable
  // record makes room past this.
  size_t max_per_source = 256;
};

class LookupStore {
 public:
  explicit LookupStore(LookupLimits limits = {}, Clock& clock = system_clock());

  // Keeps `record` from the network address `from`, or says why not. `forged` is set when
  // the record was checked and is not signed by its endpoint's key.
  Status publish(std::string_view record, std::string_view from, bool* forged = nullptr);
  // The newest valid record of `id`, as published.
  std::optional<std::string> resolve(const EndpointId& id);
  size_t size() const;
  // Signatures checked so far.
  uint64_t signature_checks() const { return checks_; }

 private:
  // A source's records, the first to go first: never looked up, then the soonest to expire.
  using Rank = std::tuple<bool, uint64_t, EndpointId>;
  struct Entry {
    std::string bytes;
    uint64_t issued_ms = 0;
    uint64_t expires = 0;
    Source source;
    FairShare::Ticket ticket = 0;
    bool looked_up = false;
  };
  using Records = std::unordered_map<EndpointId, Entry>;
  // The rest run with the mutex held.
  bool may_publish(const Source& s, Clock::TimePoint now) const;
  void index(Records::iterator it);
  void erase(Records::iterator it);
  // Room for one more record from `source`; false when there is none to be made.
  bool make_room(const Source& source, uint64_t now);

  LookupLimits limits_;
  Clock& clock_;
  mutable std::mutex mu_;
  Records records_;
  FairShare share_;
  std::unordered_map<FairShare::Ticket, EndpointId> by_ticket_;
  std::set<std::pair<uint64_t, EndpointId>> by_expiry_;
  std::unordered_map<std::string, std::set<Rank>> by_source_;
  SourceBudget publishes_;
  std::atomic<uint64_t> checks_{0};
};

}  // namespace kv::p2p
