/*
 * Queues bytes per sender, drops from the heaviest when over a bound, and hands items out in
 * turns. Adding, dropping and taking an item each adjust the flow's count and the total, then end
 * in settle, which refiles the sender by weight or forgets it. The weight order picks whom to drop
 * from, the turn list whom to serve.
 */
#include "p2p/src/fair_queue.h"

namespace kv::p2p {

size_t FairQueue::of(Sender s) const {
  auto it = flows_.find(s);
  return it == flows_.end() ? 0 : it->second.bytes;
}

void FairQueue::settle(Sender s, Flow& f, size_t old_bytes) {
  // The set is keyed by the byte count before the change, so callers save it first.
  if (old_bytes > 0) heaviest_.erase({old_bytes, s});
  if (f.items.empty()) {
    // Must precede the erase below, which destroys `f` and its unspent deficit; callers can't use
    // `f` afterwards.
    turns_.erase(f.turn);
    flows_.erase(s);
    return;
  }
  heaviest_.insert({f.bytes, s});
}

void FairQueue::drop_oldest(Sender s) {
  Flow& f = flows_.at(s);
  const size_t old = f.bytes;
  const size_t n = f.items.front().size();
  f.items.pop_front();
  f.bytes -= n;
  bytes_ -= n;
  settle(s, f, old);
}

size_t FairQueue::push(Sender from, std::string item, size_t bound) {
  const size_t size = item.size();
  size_t dropped = 0;
  while (bytes_ + size > bound) {
    if (heaviest_.empty()) return dropped + 1;
    const auto [most, heavy] = *heaviest_.begin();
    // With bound 100, A holding 60 and B 40, 30 more from B is refused (70 > 60), but 20 more
    // costs A its oldest.
    if (heavy == from || of(from) + size > most) return dropped + 1;
    drop_oldest(heavy);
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

size_t FairQueue::trim(size_t bound) {
  size_t dropped = 0;
  while (bytes_ > bound && !heaviest_.empty()) {
    drop_oldest(heaviest_.begin()->second);
    ++dropped;
  }
  return dropped;
}

std::optional<std::string> FairQueue::pop() {
  while (!turns_.empty()) {
    const Sender s = turns_.front();
    Flow& f = flows_.at(s);
    // The flag outlives a returned item, so later pops continue the turn without another quantum.
    if (!f.turn_started) {
      f.deficit += kQuantum;
      f.turn_started = true;
    }
    // A 5000-byte item goes out on the third turn, at 6144, leaving 1144.
    if (f.items.front().size() <= f.deficit) {
      const size_t old = f.bytes;
      std::string item = std::move(f.items.front());
      f.items.pop_front();
      f.deficit -= item.size();
      f.bytes -= item.size();
      bytes_ -= item.size();
      settle(s, f, old);
      return item;
    }
    // Its turn is over: what it didn't spend carries over to its next turn.
    f.turn_started = false;
    // Splicing moves the node itself, so `f.turn` stays valid.
    turns_.splice(turns_.end(), turns_, f.turn);
  }
  return std::nullopt;
}

}  // namespace kv::p2p
