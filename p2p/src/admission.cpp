/*
 * Sorts addresses into sources and blocks, picks whom a full table gives up, and meters starts
 * with token buckets. FairShare keeps every member in the group of its source and that of its
 * block, and ranks those groups, so the one to give way is read from the front. Group changes go
 * through update, which keeps the rankings true. PacedShare chains the parts: pay the budget, mark
 * stalled members as yielding, then ask FairShare. Admitting only decides; the caller removes the
 * evicted member and adds the newcomer.
 */
#include "p2p/src/admission.h"

#include <algorithm>

namespace kv::p2p {

Source source_of(const asio::ip::address& a) {
  if (a.is_v4()) return {a.to_string(), a.to_string()};
  const auto v6 = a.to_v6();
  // Unwrapped first, so a client counts the same whether it arrives over an IPv4 or a dual-stack
  // socket.
  if (v6.is_v4_mapped()) return source_of(asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6)));
  auto bytes = v6.to_bytes();
  // Keeping 8 of 16 bytes leaves the /64. The same array is then cut to 6 bytes for the /48, so
  // the key has to be built in between.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  std::string key = asio::ip::address_v6(bytes).to_string() + "/64";
  std::fill(bytes.begin() + 6, bytes.end(), 0);
  return {std::move(key), asio::ip::address_v6(bytes).to_string() + "/48"};
}

Source source_of(std::string_view address) {
  asio::error_code ec;
  auto a = asio::ip::make_address(std::string(address), ec);
  if (ec) return {std::string(address), std::string(address)};
  return source_of(a);
}

// The key comes last so that two groups never compare as equal; the set would otherwise drop one
// of them.
bool FairShare::HeaviestFirst::operator()(const Rank& a, const Rank& b) const {
  const auto& [count_a, yielding_a, newest_a, key_a] = a;
  const auto& [count_b, yielding_b, newest_b, key_b] = b;
  if (count_a != count_b) return count_a > count_b;
  if (yielding_a != yielding_b) return yielding_a;
  if (newest_a != newest_b) return newest_a > newest_b;
  return key_a < key_b;
}

FairShare::Rank FairShare::rank_of(const std::string& key, const Group& g) const {
  // Of those that yield, the one with the member still the longest goes first; of the
  // others, the one whose member gives way first (its oldest, or its newest).
  Ticket order = 0;
  if (!g.yielding.empty()) {
    // The ranking puts the larger value first, so the complement makes the older ticket win: of
    // tickets 3 and 8, ~3 is the larger.
    order = ~*g.yielding.begin();
  } else if (!g.all.empty()) {
    order = ties_ == Ties::LongestWaitingGoes ? ~*g.all.begin() : *g.all.rbegin();
  }
  return {g.all.size(), !g.yielding.empty(), order, key};
}

size_t FairShare::of_source(const Source& s) const {
  auto b = blocks_.find(s.block);
  if (b == blocks_.end()) return 0;
  auto it = b->second.sources.find(s.key);
  return it == b->second.sources.end() ? 0 : it->second.all.size();
}

size_t FairShare::of_block(const std::string& block) const {
  auto b = blocks_.find(block);
  return b == blocks_.end() ? 0 : b->second.members.all.size();
}

// One that yields (the one still the longest), else the one that has waited the longest,
// or the newest holder.
FairShare::Ticket FairShare::pick_in_source(const Group& g) const {
  // A group stays in the maps only while it has members, so all is never empty here.
  if (!g.yielding.empty()) return *g.yielding.begin();
  return ties_ == Ties::LongestWaitingGoes ? *g.all.begin() : *g.all.rbegin();
}

std::optional<FairShare::Ticket> FairShare::pick_in_block(const std::string& block, bool for_yielding) const {
  auto b = blocks_.find(block);
  if (b == blocks_.end() || b->second.ranked.empty()) return std::nullopt;
  // A block ranked ahead of as heavy a one only for a yielding member gives up a yielding
  // member (of its heaviest source that has one), and no live one.
  if (for_yielding) {
    // Say source a has two live members and b one that yields, in a block tied at 3 with another.
    // The block came first because of b, so b's member goes, though a is heavier.
    for (const auto& rank : b->second.ranked) {
      const Group& g = b->second.sources.at(std::get<3>(rank));
      if (!g.yielding.empty()) return *g.yielding.begin();
    }
  }
  // Its heaviest source gives way (ranked ahead of as heavy a one for a yielding member).
  const std::string& heaviest = std::get<3>(*b->second.ranked.begin());
  return pick_in_source(b->second.sources.at(heaviest));
}

std::optional<FairShare::Ticket> FairShare::pick_heaviest_block() const {
  if (ranked_.empty()) return std::nullopt;
  const auto& first = *ranked_.begin();
  const auto second = std::next(ranked_.begin());
  // Ahead of a block as heavy only for its yielding member (or for how long it has
  // been there).
  const bool for_yielding =
      std::get<1>(first) && second != ranked_.end() && std::get<0>(*second) == std::get<0>(first);
  return pick_in_block(std::get<3>(first), for_yielding);
}

FairShare::Decision FairShare::admit(const Source& from) const {
  // A limit of zero, the default, refuses everyone.
  if (limits_.total == 0 || limits_.per_source == 0 || limits_.per_block == 0) return {};
  std::optional<Ticket> victim;
  // The narrowest bound is checked first, so a source or block at its own bound replaces one of
  // its own members, even while the table has room.
  if (size_t n = of_source(from); n >= limits_.per_source) {
    victim = pick_in_source(blocks_.at(from.block).sources.at(from.key));
  } else if (of_block(from.block) >= limits_.per_block) {
    victim = pick_in_block(from.block);
  } else if (members_.size() >= limits_.total) {
    // The heaviest block gives way, unless the newcomer's own would then be the heaviest.
    const size_t heaviest = std::get<0>(*ranked_.begin());
    const size_t own = of_block(from.block);
    // With blocks at 3 and 1 in a full table of 4, a newcomer to the second makes 2, not above 3,
    // so the first gives one up. A newcomer to the first makes 4 and replaces one of its own.
    if (own + 1 > heaviest) {
      victim = pick_in_block(from.block);
    } else {
      victim = pick_heaviest_block();
      // Taking the place of a holder that moves would only move the tie: the newcomer is
      // refused.
      if (ties_ == Ties::NewcomerRefused && own + 1 == heaviest && victim && !yielding(*victim)) return {};
    }
  } else {
    return {true, std::nullopt};
  }
  if (!victim) return {};
  return {true, victim};
}

std::optional<FairShare::Ticket> FairShare::heaviest() const { return pick_heaviest_block(); }

template <class F>
void FairShare::update(const Member& m, F change) {
  Block& b = blocks_[m.block];
  Group& s = b.sources[m.key];
  // The old ranks have to go before the change: they are found by value, and afterwards rank_of
  // would compute different ones and leave the old behind.
  ranked_.erase(rank_of(m.block, b.members));
  b.ranked.erase(rank_of(m.key, s));
  change(b.members);
  change(s);
  if (!s.all.empty()) {
    b.ranked.insert(rank_of(m.key, s));
  } else {
    b.sources.erase(m.key);
  }
  if (!b.members.all.empty()) {
    ranked_.insert(rank_of(m.block, b.members));
  } else {
    blocks_.erase(m.block);
  }
}

FairShare::Ticket FairShare::add(const Source& from, bool yielding) {
  const Ticket t = next_++;
  add(t, from, yielding);
  return t;
}

void FairShare::add(Ticket t, const Source& from, bool yielding) {
  Member m{from.block, from.key, yielding};
  update(m, [&](Group& g) {
    g.all.insert(t);
    if (yielding) g.yielding.insert(t);
  });
  members_.emplace(t, std::move(m));
}

bool FairShare::yielding(Ticket t) const {
  auto it = members_.find(t);
  return it != members_.end() && it->second.yielding;
}

void FairShare::set_yielding(Ticket t, bool yielding) {
  auto it = members_.find(t);
  if (it == members_.end() || it->second.yielding == yielding) return;
  it->second.yielding = yielding;
  update(it->second, [&](Group& g) {
    if (yielding) {
      g.yielding.insert(t);
    } else {
      g.yielding.erase(t);
    }
  });
}

void FairShare::remove(Ticket t) {
  auto it = members_.find(t);
  if (it == members_.end()) return;
  update(it->second, [&](Group& g) {
    g.all.erase(t);
    g.yielding.erase(t);
  });
  // Erased last, because update reads the block and key through a reference into this entry.
  members_.erase(it);
}

double RateBudget::refilled(const Bucket& b, Clock::TimePoint now) const {
  // A time that isn't later earns nothing. Otherwise, at 4 a second with a burst of 64, a bucket
  // of 10 holds 12 after half a second.
  if (now <= b.at) return b.tokens;
  const double earned = std::chrono::duration<double>(now - b.at).count() * rate_.per_second;
  return std::min(rate_.burst, b.tokens + earned);
}

double RateBudget::available(const std::string& key, Clock::TimePoint now) const {
  auto it = buckets_.find(key);
  if (it != buckets_.end()) return refilled(it->second, now);
  if (buckets_.size() < max_keys_) return rate_.burst;
  // Foretells what take would hand this unknown key, without evicting anyone. At least one key is
  // kept, so a full table has a last entry.
  return refilled(buckets_.at(recent_.back()), now);
}

bool RateBudget::take(const std::string& key, Clock::TimePoint now, double cost) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    double tokens = rate_.burst;
    if (buckets_.size() >= max_keys_) {
      // The least recently used key gives way, and the newcomer starts where it was.
      auto old = buckets_.find(recent_.back());
      tokens = refilled(old->second, now);
      buckets_.erase(old);
      recent_.pop_back();
    }
    recent_.push_front(key);
    it = buckets_.emplace(key, Bucket{tokens, now, recent_.begin()}).first;
  } else {
    // Moves the list node without invalidating the iterator its bucket keeps. The key counts as
    // used even if the cost is then refused.
    recent_.splice(recent_.begin(), recent_, it->second.recent);
  }
  Bucket& b = it->second;
  b.tokens = refilled(b, now);
  // Never moves back, or the same stretch of time would be earned twice.
  b.at = std::max(b.at, now);
  if (b.tokens < cost) return false;
  b.tokens -= cost;
  return true;
}

bool SourceBudget::can_pay(const Source& from, Clock::TimePoint now) const {
  return sources_.available(from.key, now) >= 1 && blocks_.available(from.block, now) >= 1 &&
         (!all_ || all_->available("", now) >= 1);
}

bool SourceBudget::pay(const Source& from, Clock::TimePoint now) {
  // All budgets are checked before the first is charged, so the takes below, at the same time,
  // can't fail halfway.
  if (!can_pay(from, now)) return false;
  sources_.take(from.key, now);
  blocks_.take(from.block, now);
  if (all_) all_->take("", now);
  return true;
}

void StallWatch::moved(FairShare& share, FairShare::Ticket t, Clock::TimePoint now) {
  // The old entry has to go first: emplace wouldn't replace its time, and the pair left in
  // watched_ would mark the member as stalled too early.
  forget(t);
  since_.emplace(t, now);
  watched_.emplace(now, t);
  share.set_yielding(t, false);
}

void StallWatch::forget(FairShare::Ticket t) {
  auto it = since_.find(t);
  if (it == since_.end()) return;
  watched_.erase({it->second, t});
  since_.erase(it);
}

void StallWatch::sweep(FairShare& share, Clock::TimePoint now) {
  // Ordered by last move, so the loop ends at the first member not yet due. With a stall of 5
  // seconds, one that moved at 10 yields from 15 on.
  while (!watched_.empty() && watched_.begin()->first + stall_ <= now) {
    const FairShare::Ticket t = watched_.begin()->second;
    watched_.erase(watched_.begin());
    since_.erase(t);
    share.set_yielding(t, true);
  }
}

PacedShare::PacedShare(Limits limits)
    : share_(limits.share, Ties::LongestWaitingGoes),
      starts_(limits.per_source, limits.per_block, limits.max_keys, limits.overall),
      stalls_(limits.stall) {}

FairShare::Decision PacedShare::admit(const Source& from, Clock::TimePoint now) {
  // Paid before the share is asked, so a start stays charged even if the share then refuses it.
  if (!starts_.pay(from, now)) return {};
  // Comes before the decision, so that members stalled by now are the first to be replaced.
  stalls_.sweep(share_, now);
  return share_.admit(from);
}

FairShare::Ticket PacedShare::add(const Source& from, Clock::TimePoint now) {
  const FairShare::Ticket t = share_.add(from);
  stalls_.moved(share_, t, now);
  return t;
}

void PacedShare::progressed(FairShare::Ticket t, Clock::TimePoint now) {
  // A late report for a removed member is ignored; moved would otherwise start watching a ticket
  // that is gone.
  if (share_.contains(t)) stalls_.moved(share_, t, now);
}

void PacedShare::remove(FairShare::Ticket t) {
  stalls_.forget(t);
  share_.remove(t);
}

}  // namespace kv::p2p
