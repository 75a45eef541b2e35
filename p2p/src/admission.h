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
// its members, from its source that holds the most: one marked as yielding (idle, making no
// progress) first. Of blocks (or sources) that hold as many, one with a yielding member goes
// first (the one whose yielding member has been there the longest), and gives up one that
// yields, never a live one. A newcomer from the heaviest block itself takes the place of one
// of its own. So no block or source holds more than its fair share for long while others
// wait, whatever its members have said.
//
// Where members that don't yield must decide, what they are decides (`Ties`):
// - members still before their check (a handshake, a connection that has shown no
//   credential yet): of blocks (or sources) that hold as many, the one whose member has
//   waited the longest gives it up, and a source gives up its oldest. An honest check
//   ends in a round trip or two, so a newcomer keeps its chance however many sources of
//   one member each keep arriving behind it;
// - holders that passed their check: a newcomer whose block would then hold as many as
//   the heaviest is refused, rather than pushing out someone served; where one does give
//   way (a source or block at its bound, or the heaviest when it holds more than that),
//   of those that hold as many the one whose newest came last gives up its newest, so
//   those who have long been there (devices behind one NAT, say) stay.
//
// Budgets are token buckets per key, a bounded number of keys kept. A key forgotten to
// make room hands what its bucket held to the newcomer that replaces it, so cycling
// through more keys than are kept earns no fresh allowance. A start is paid by its source,
// its block and, where there is one, the budget of all sources together: by all of them,
// or by none when one can't.
//
// A paced share joins the two for work begun on a stranger's word (a handshake): each
// newcomer pays for its start before anything is done for it, and members that have made
// no progress for a while yield. Its members are all before their check: of those that
// move, the one that has waited the longest gives way.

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

// Who gives way, where none that yields can, by what the members are (see above).
enum class Ties {
  LongestWaitingGoes,  // before their check: the one that came first
  NewcomerRefused,     // holders that passed it: a newcomer that would only tie; else the newest
};

class FairShare {
 public:
  using Ticket = uint64_t;  // in order of arrival: a smaller ticket is an older member

  FairShare(ShareLimits limits, Ties ties) : limits_(limits), ties_(ties) {}

  struct Decision {
    bool admit = false;
    std::optional<Ticket> evict;  // who must leave first, when there is no room otherwise
  };
  // Whether a newcomer from `from` may come in, and whom it replaces. Changes nothing: the
  // caller removes the member it ends, then adds the newcomer. Room has to be made when
  // it is refused or replaces someone (`room_needed`).
  Decision admit(const Source& from) const;
  bool room_needed(const Source& from) const {
    const Decision d = admit(from);
    return !d.admit || d.evict;
  }
  // Who gives way first when room is needed for no newcomer in particular (the process is
  // out of descriptors, say): the member a newcomer from a block of its own would replace.
  std::optional<Ticket> heaviest() const;
  Ticket add(const Source& from, bool yielding = false);
  // The same with the caller's own ticket, for a caller that numbers its members itself (in
  // order of arrival, never twice): it then always does so.
  void add(Ticket t, const Source& from, bool yielding = false);
  // Yielding members give way before the others.
  void set_yielding(Ticket t, bool yielding);
  bool yielding(Ticket t) const;
  bool contains(Ticket t) const { return members_.count(t) > 0; }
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
  // Heaviest first: the most members, then one that has a yielding member; then, of those
  // that have one, the one whose yielding member has been there the longest, and of the
  // others the one whose member gives way first by `ties_` (its oldest, or its newest).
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
  Rank rank_of(const std::string& key, const Group& g) const;
  // Calls `change` on the member's groups, keeping the rankings in step.
  template <class F>
  void update(const Member& m, F change);
  Ticket pick_in_source(const Group& g) const;
  // The member a block gives up: from its heaviest source, one that yields, else its oldest
  // or its newest by `ties_`. `for_yielding`: the block is ranked ahead of as heavy a one
  // only for a yielding member, and gives up one that yields.
  std::optional<Ticket> pick_in_block(const std::string& block, bool for_yielding = false) const;
  std::optional<Ticket> pick_heaviest_block() const;

  ShareLimits limits_;
  Ties ties_;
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

// A budget paid by a source, its block and (when it has one) all sources together: a
// start is paid from each, or from none when one of them can't.
class SourceBudget {
 public:
  SourceBudget(Rate per_source, Rate per_block, size_t max_keys, std::optional<Rate> overall = std::nullopt)
      : sources_(per_source, max_keys), blocks_(per_block, max_keys) {
    if (overall) all_.emplace(*overall, 1);
  }
  bool can_pay(const Source& from, Clock::TimePoint now) const;
  bool pay(const Source& from, Clock::TimePoint now);

 private:
  RateBudget sources_;
  RateBudget blocks_;
  std::optional<RateBudget> all_;
};

// Members that yield once they have made no progress for a while. Each is watched from its
// last move; one still for `stall` is marked yielding in its share, and watched again only
// once it moves.
class StallWatch {
 public:
  explicit StallWatch(Clock::Duration stall) : stall_(stall) {}
  // `t` moved at `now`: it yields no more, until it is still again.
  void moved(FairShare& share, FairShare::Ticket t, Clock::TimePoint now);
  void forget(FairShare::Ticket t);
  // Those still since `stall` by `now` yield from now on.
  void sweep(FairShare& share, Clock::TimePoint now);

 private:
  Clock::Duration stall_;
  std::set<std::pair<Clock::TimePoint, FairShare::Ticket>> watched_;  // by their last move
  std::unordered_map<FairShare::Ticket, Clock::TimePoint> since_;
};

class PacedShare {
 public:
  struct Limits {
    ShareLimits share;
    Rate per_source;
    Rate per_block;
    size_t max_keys = 0;      // budgets kept, of sources and of blocks each
    Clock::Duration stall{};  // a member without progress for this long yields
    std::optional<Rate> overall;  // the budget of all sources together, if any
  };
  explicit PacedShare(Limits limits);

  // Whether a start from `from` could be paid now; pays nothing.
  bool can_pay(const Source& from, Clock::TimePoint now) const { return starts_.can_pay(from, now); }
  // Charges a newcomer's start to its source, its block and all sources together (to none
  // when one of them can't pay, and then it is refused) and says whom it replaces, as
  // FairShare::admit does.
  FairShare::Decision admit(const Source& from, Clock::TimePoint now);
  FairShare::Ticket add(const Source& from, Clock::TimePoint now);
  // The member moved on: it no longer yields, until it stalls again.
  void progressed(FairShare::Ticket t, Clock::TimePoint now);
  void remove(FairShare::Ticket t);
  const FairShare& share() const { return share_; }

 private:
  FairShare share_;
  SourceBudget starts_;
  StallWatch stalls_;
};

}  // namespace kv::p2p
