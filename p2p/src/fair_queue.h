#pragma once
// What waits for one receiver, shared fairly among those who send to it: a queue per
// sender, served in turn (deficit round robin, so that each sender gets about as many bytes
// through as the others), within one bound on the bytes of all of them.
//
// A newcomer that finds the bound reached takes room from the sender that holds the most:
// its oldest item is dropped. When the newcomer's own sender would then hold the most, the
// newcomer is dropped instead. So one sender's flood costs only its own share, and a sender
// that sends little is neither dropped nor kept waiting behind it.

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

class FairQueue {
 public:
  using Sender = uint64_t;
  // Bytes a sender may take out in one turn; an item larger than that waits for as many turns.
  static constexpr size_t kQuantum = 2048;

  // Queues `item` from `from` so that at most `bound` bytes wait in all. Returns how many
  // items were dropped to hold the bound, the newcomer included when it was refused.
  size_t push(Sender from, std::string item, size_t bound);
  // Drops the oldest items of the senders that hold the most until at most `bound` bytes
  // wait; returns how many.
  size_t trim(size_t bound);
  // The next item in turn.
  std::optional<std::string> pop();

  size_t bytes() const { return bytes_; }
  bool empty() const { return flows_.empty(); }
  size_t senders() const { return flows_.size(); }
  size_t of(Sender s) const;

 private:
  struct Flow {
    std::deque<std::string> items;
    size_t bytes = 0;
    size_t deficit = 0;
    bool turn_started = false;
    std::list<Sender>::iterator turn;
  };
  using Weight = std::pair<size_t, Sender>;  // heaviest first
  void drop_oldest(Sender s);
  // Keeps the weight order and the turn order in step after `s` changed; forgets it once empty.
  void settle(Sender s, Flow& f, size_t old_bytes);

  std::unordered_map<Sender, Flow> flows_;
  std::set<Weight, std::greater<>> heaviest_;
  std::list<Sender> turns_;  // senders with something queued, the one whose turn it is first
  size_t bytes_ = 0;
};

}  // namespace kv::p2p
