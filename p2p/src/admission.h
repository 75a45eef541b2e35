#pragma once
// Who the bounds on strangers count against, how a full bound makes room, and what a
// stranger may spend before work is done for it.
//
// A source is one IPv4 address or one IPv6 /64 (one host, one site). Sources lie in
// blocks: an IPv6 source in its /48, so that one allocation can't pose as thousands of
// sources; an IPv4 source is a block of its own. Callers may group by something else
// where the network address says nothing (the relay a peer comes through, with the
// peer's key as the source).
//
// A full table doesn't turn newcomers away. The block that holds the most gives up one of
// its members, from its source that holds the most: one marked as yielding (idle, making
// no progress) first, then the oldest. A newcomer from the heaviest block itself takes the
// place of one of its own. So no block or source holds more than its fair share for long
// while others wait, whatever its members have said.
//
// Budgets are token buckets per key, a bounded number of keys kept. A key forgotten to
// make room hands what its bucket held to the newcomer that replaces it, so cycling
// through more keys than are kept earns no fresh allowance.
//
// A paced share joins the two for work begun on a stranger's word (a handshake): each
// newcomer pays for its start from its source's and its block's budgets before anything
// is done for it, and members that have made no progress for a while yield.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <asio/ip/address.hpp>

#include "core/src/clock.h"

namespace kv::p2p {

struct Source {
  std::string key;    // what per-source bounds count against
  std::string block;  // what per-block bounds count against
  bool operator==(const Source&) const = default;
};

// An IPv4 address (also one mapped into IPv6) is a source and a block of its own; an IPv6
// address counts by its /64, in the block of its /48.
Source source_of(const asio::ip::address& a);
// The same for an address in text; anything else is a source and block of its own.
Source source_of(std::string_view address);

// Where a block's bound isn't set on its own, a block may hold (and spend) this many times
// what one of its sources may.
constexpr size_t kBlockShare = 4;

struct ShareLimits {
  size_t total = 0;
  size_t per_source = 0;
  size_t per_block = 0;
};

class FairShare {
 public:
  using Ticket = uint64_t;  // in order of arrival: a smaller ticket is an older member

  explicit FairShare(ShareLimits limits) : limits_(limits) {}

  struct Decision {
    bool admit = false;
    std::optional<Ticket> evict;  // who must leave first, when there is no room otherwise
  };
  // Whether a newcomer from `from` may come in, and whom it replaces. Changes nothing: the
  // caller removes the member it ends, then adds the newcomer.
  Decision admit(const Source& from) const;
  // Who gives way first when room is needed for no newcomer in particular (the process is
  // out of descriptors, say): the member a newcomer from a block of its own would replace.
  std::optional<Ticket> heaviest() const;
  Ticket add(const Source& from, bool yielding = false);
  // Yielding members give way before the others of their source.
  void set_yielding(Ticket t, bool yielding);
  void remove(Ticket t);

  size_t size() const { return members_.size(); }
  size_t of_source(const Source& s) const;
  size_t of_block(const std::string& block) const;
  const ShareLimits& limits() const { return limits_; }
  void set_total(size_t total) { limits_.total = total; }

 private:
  // Members of one source or one block: in arrival order, and those yielding.
  struct Group {
    std::set<Ticket> all;
    std::set<Ticket> yielding;
  };
  // Heaviest first: the most members, then one that has a yielding member, then the oldest.
  using Rank = std::tuple<size_t, bool, Ticket, std::string>;
  struct HeaviestFirst {
    bool operator()(const Rank& a, const Rank& b) const;
  };
  using Ranking = std::set<Rank, HeaviestFirst>;
  struct Block {
    Group members;
    std::unordered_map<std::string, Group> sources;
    Ranking ranked;  // its sources
  };
  struct Member {
    std::string block;
    std::string key;
    bool yielding = false;
  };
  static Rank rank_of(const std::string& key, const Group& g);
  // Calls `change` on the member's groups, keeping the rankings in step.
  template <class F>
  void update(const Member& m, F change);
  Ticket pick_in_source(const Group& g) const;
  std::optional<Ticket> pick_in_block(const std::string& block) const;

  ShareLimits limits_;
  Ticket next_ = 0;
  std::unordered_map<Ticket, Member> members_;
  std::unordered_map<std::string, Block> blocks_;
  Ranking ranked_;  // the blocks
};

struct Rate {
  double per_second = 0;
  double burst = 0;
};

class RateBudget {
 public:
  // `max_keys` buckets are kept at most; the least recently used gives way.
  RateBudget(Rate rate, size_t max_keys) : rate_(rate), max_keys_(max_keys < 1 ? 1 : max_keys) {}

  // What `key` may spend at `now`.
  double available(const std::string& key, Clock::TimePoint now) const;
  // Spends `cost` of `key`'s bucket if it holds that much.
  bool take(const std::string& key, Clock::TimePoint now, double cost = 1);
  size_t keys() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::TimePoint at{};
    std::list<std::string>::iterator recent;
  };
  double refilled(const Bucket& b, Clock::TimePoint now) const;

  Rate rate_;
  size_t max_keys_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> recent_;  // the most recently used first
};

// A budget paid by a source and its block together: a start is paid from both, or from
// neither when one of them can't.
class SourceBudget {
 public:
  SourceBudget(Rate per_source, Rate per_block, size_t max_keys)
      : sources_(per_source, max_keys), blocks_(per_block, max_keys) {}
  bool can_pay(const Source& from, Clock::TimePoint now) const;
  bool pay(const Source& from, Clock::TimePoint now);

 private:
  RateBudget sources_;
  RateBudget blocks_;
};

class PacedShare {
 public:
  struct Limits {
    ShareLimits share;
    Rate per_source;
    Rate per_block;
    size_t max_keys = 0;      // budgets kept, of sources and of blocks each
    Clock::Duration stall{};  // a member without progress for this long yields
  };
  explicit PacedShare(Limits limits);

  // Charges a newcomer's start to its source and block (to neither when one of them can't
  // pay, and then it is refused) and says whom it replaces, as FairShare::admit does.
  FairShare::Decision admit(const Source& from, Clock::TimePoint now);
  FairShare::Ticket add(const Source& from, Clock::TimePoint now);
  // The member moved on: it no longer yields, until it stalls again.
  void progressed(FairShare::Ticket t, Clock::TimePoint now);
  void remove(FairShare::Ticket t);
  const FairShare& share() const { return share_; }

 private:
  // Marks the members stalled by `now` as yielding.
  void mark_stalled(Clock::TimePoint now);

  Limits limits_;
  FairShare share_;
  SourceBudget starts_;
  // Members not yet yielding, by when they last made progress.
  std::set<std::pair<Clock::TimePoint, FairShare::Ticket>> moving_;
  std::unordered_map<FairShare::Ticket, Clock::TimePoint> progress_;
};

}  // namespace kv::p2p
