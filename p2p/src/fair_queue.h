#pragma once
// What waits for one receiver, shared fairly among those who send to it: a queue per
// sender, served in turn (deficit round robin, so that each sender gets about as many bytes
// through as the others), within one bound on the bytes of all of them. A sender is what
// the caller counts as one: a source (one host, or one IPv6 /64), not one connection, so
// that a host doesn't earn a larger share by opening more of them.
//
// A newcomer that finds the bound reached takes room from the sender that holds the most:
// its oldest item is dropped. When the newcomer's own sender would then hold the most, the
// newcomer is dropped instead. So one sender's flood costs only its own share, and a sender
// that sends little is neither dropped nor kept waiting behind it.
//
// Items are strings of bytes, or anything with a size() in bytes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace kv::p2p {

template <class Item = std::string>
class FairQueue {
 public:
  using Sender = std::string;
  // Bytes a sender may take out in one turn; an item larger than that waits for as many turns.
  static constexpr size_t kQuantum = 2048;

  // Queues `item` from `from` so that at most `bound` bytes wait in all. Returns how many
  // items were dropped to hold the bound, the newcomer included when it was refused.
  size_t push(const Sender& from, Item item, size_t bound) {
    const size_t size = item.size();
    size_t dropped = 0;
    while (bytes_ + size > bound) {
      if (heaviest_.empty()) return dropped + 1;
      const auto& [most, heavy] = *heaviest_.begin();
      if (heavy == from || of(from) + size > most) return dropped + 1;
      drop_oldest(Sender(heavy));
      ++dropped;
    }
    auto [it, fresh] = flows_.try_emplace(from);
    Flow& f = it->second;
    if (fresh) f.turn = turns_.insert(turns_.end(), from);
    const size_t old = f.bytes;
    f.items.push_back(std::move(item));
    f.bytes += size;
    bytes_ += size;
    settle(from, f, old);
    return dropped;
  }
  // Drops the oldest items of the senders that hold the most until at most `bound` bytes
  // wait; returns how many.
  size_t trim(size_t bound) {
    size_t dropped = 0;
    while (bytes_ > bound && !heaviest_.empty()) {
      drop_oldest(Sender(heaviest_.begin()->second));
      ++dropped;
    }
    return dropped;
  }
  // The next item in turn.
  std::optional<Item> pop() {
    while (!turns_.empty()) {
      const Sender s = turns_.front();
      Flow& f = flows_.at(s);
      if (!f.turn_started) {
        f.deficit += kQuantum;
        f.turn_started = true;
      }
      if (f.items.front().size() <= f.deficit) {
        const size_t old = f.bytes;
        Item item = std::move(f.items.front());
        f.items.pop_front();
        const size_t n = item.size();
        f.deficit -= n;
        f.bytes -= n;
        bytes_ -= n;
        settle(s, f, old);
        return item;
      }
      // Its turn is over: what it didn't spend carries over to its next turn.
      f.turn_started = false;
      turns_.splice(turns_.end(), turns_, f.turn);
    }
    return std::nullopt;
  }

  size_t bytes() const { return bytes_; }
  bool empty() const { return flows_.empty(); }
  size_t senders() const { return flows_.size(); }
  size_t of(const Sender& s) const {
    auto it = flows_.find(s);
    return it == flows_.end() ? 0 : it->second.bytes;
  }

 private:
  struct Flow {
    std::deque<Item> items;
    size_t bytes = 0;
    size_t deficit = 0;
    bool turn_started = false;
    typename std::list<Sender>::iterator turn;
  };
  using Weight = std::pair<size_t, Sender>;  // heaviest first

  void drop_oldest(const Sender& s) {
    Flow& f = flows_.at(s);
    const size_t old = f.bytes;
    const size_t n = f.items.front().size();
    f.items.pop_front();
    f.bytes -= n;
    bytes_ -= n;
    settle(s, f, old);
  }
  // Keeps the weight order and the turn order in step after `s` changed; forgets it once empty.
  void settle(const Sender& s, Flow& f, size_t old_bytes) {
    if (old_bytes > 0) heaviest_.erase({old_bytes, s});
    if (f.items.empty()) {
      turns_.erase(f.turn);
      flows_.erase(s);
      return;
    }
    heaviest_.insert({f.bytes, s});
  }

  std::unordered_map<Sender, Flow> flows_;
  std::set<Weight, std::greater<>> heaviest_;
  std::list<Sender> turns_;  // senders with something queued, the one whose turn it is first
  size_t bytes_ = 0;
};

}  // namespace kv::p2p
