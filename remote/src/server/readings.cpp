/*
 * Keeps the books for whole-folder readings: an ask enters through `ask`, gets a slot at once,
 * joins the first ask of the same `what`, or waits. `end`, `leave`, `again` and `retry` each
 * finish in `fill`, which hands free slots to waiting asks and returns the tickets whose turn
 * came, for the caller to run. The counters must move together with each ask's turn, since `fill`
 * trusts them rather than recounting. A joined ask points straight at the one it follows, never at
 * another joined ask.
 */
#include "remote/src/server/readings.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

namespace kv::remote {

// A newcomer takes the least `used` among those present: beside holders at 5 s and 2 s it starts
// at 2 s, and alone at zero.
Readings::Holder& Readings::holder(const std::string& name) {
  auto it = holders_.find(name);
  if (it != holders_.end()) return it->second;
  Holder h;
  bool first = true;
  for (const auto& [_, other] : holders_) {
    if (first || other.used < h.used) h.used = other.used;
    first = false;
  }
  return holders_.emplace(name, h).first->second;
}

void Readings::start(Ticket t, Ask& a, Clock::TimePoint now) {
  (void)t;
  a.turn = Turn::Read;
  a.started = now;
  ++holders_.at(a.holder).reading;
  ++reading_;
  if (a.link) ++links_reading_;
}

// Dropping the last ask erases the holder and its `used` time, so references to it must not be
// used afterwards.
void Readings::release(const Ask& a) {
  auto h = holders_.find(a.holder);
  if (--h->second.asks == 0) holders_.erase(h);
}

// Keeps `for_room_` in step by counting only changes between zero and non-zero; going from 4 to 6
// leaves it alone.
void Readings::set_need(Ask& a, size_t need) {
  if ((a.need > 0) != (need > 0)) {
    if (need > 0) {
      ++for_room_;
    } else {
      --for_room_;
    }
  }
  a.need = need;
}

std::optional<Readings::Ticket> Readings::ask(const std::string& holder_name, const std::string& what,
                                              Clock::TimePoint now, Clock::TimePoint deadline, bool link) {
  // Joined asks count as waiting here too: 18 asks with 2 reading leave 16, so the next is
  // refused.
  if (auto h = holders_.find(holder_name);
      h != holders_.end() && h->second.asks - h->second.reading >= kWaitingPerHolder)
    return std::nullopt;
  const Ticket t = next_++;
  Holder& h = holder(holder_name);
  ++h.asks;
  Ask& a = asks_.emplace(t, Ask{holder_name, what, link, deadline}).first->second;
  if (auto f = first_.find(what); f != first_.end()) {
    a.turn = Turn::Join;
    a.joined = f->second;
    return t;
  }
  first_[what] = t;
  // No room is looked for here, as a new ask has no need yet.
  if (h.reading < kPerHolder && reading_ < kInAll && (!link || links_reading_ < kLinksInAll)) start(t, a, now);
  return t;
}

Readings::Turn Readings::turn(Ticket t) const { return asks_.at(t).turn; }

std::vector<Readings::Ticket> Readings::joined(Ticket t) const {
  std::vector<Ticket> out;
  for (const auto& [j, a] : asks_)
    if (a.turn == Turn::Join && a.joined == t) out.push_back(j);
  return out;
}

void Readings::fill(Clock::TimePoint now, std::vector<Ticket>& started, const Room& room) {
  // The least need each holder was found without room for: a larger one has none either.
  std::map<std::string, size_t> no_room;
  // One ask starts per pass, and the ranking is made afresh because each start changes the counts
  // it rests on.
  while (reading_ < kInAll) {
    // Waiting asks of holders with a free slot, best first: a device's, then the holder
    // reading least, then the one whose readings took least time, then the oldest ask.
    std::vector<std::pair<std::tuple<bool, size_t, Clock::Duration, Ticket>, Ticket>> ranked;
    for (const auto& [t, a] : asks_) {
      if (a.turn != Turn::Wait) continue;
      const Holder& h = holders_.at(a.holder);
      if (h.reading >= kPerHolder || (a.link && links_reading_ >= kLinksInAll)) continue;
      // False sorts before true, so devices come ahead of links; the ticket last makes the order
      // total.
      ranked.push_back({std::make_tuple(a.link, h.reading, h.used, t), t});
    }
    std::sort(ranked.begin(), ranked.end());
    auto best = asks_.end();
    for (const auto& [_, t] : ranked) {
      auto it = asks_.find(t);
      const Ask& a = it->second;
      if (a.need > 0) {
        auto nr = no_room.find(a.holder);
        // If 4 MB found no room, a need of 6 MB is skipped without asking, while 2 MB is still
        // tried.
        if (nr != no_room.end() && nr->second <= a.need) continue;
        ++room_looks_;
        if (!(room && room(t, a.need))) {
          no_room[a.holder] = nr == no_room.end() ? a.need : std::min(nr->second, a.need);
          continue;
        }
      }
      best = it;
      break;
    }
    if (best == asks_.end()) return;
    set_need(best->second, 0);
    start(best->first, best->second, now);
    started.push_back(best->first);
  }
}

// `t` must be held and reading, as its slot is given back unconditionally.
Readings::Ended Readings::end(Ticket t, Clock::TimePoint now, const Room& room) {
  Ended out;
  auto it = asks_.find(t);
  Ask a = std::move(it->second);
  asks_.erase(it);
  Holder& h = holders_.at(a.holder);
  --h.reading;
  --reading_;
  if (a.link) --links_reading_;
  h.used += now - a.started;
  if (auto f = first_.find(a.what); f != first_.end() && f->second == t) first_.erase(f);
  for (auto j = asks_.begin(); j != asks_.end();) {
    if (j->second.turn == Turn::Join && j->second.joined == t) {
      out.joined.push_back(j->first);
      release(j->second);
      j = asks_.erase(j);
    } else {
      ++j;
    }
  }
  // Comes after the last use of `h`, which this may erase.
  release(a);
  fill(now, out.reading, room);
  return out;
}

std::vector<Readings::Ticket> Readings::leave(Ticket t, Clock::TimePoint now, const Room& room) {
  std::vector<Ticket> started;
  auto it = asks_.find(t);
  if (it == asks_.end()) return started;
  Ask a = std::move(it->second);
  asks_.erase(it);
  if (a.turn == Turn::Read) {
    --holders_.at(a.holder).reading;
    --reading_;
    if (a.link) --links_reading_;
  }
  // The ask has already left the map, so its share of the count is taken off by hand.
  if (a.turn == Turn::Wait && a.need > 0) --for_room_;
  if (auto f = first_.find(a.what); f != first_.end() && f->second == t) {
    // The oldest ask that joined it takes its place, and the others join that one.
    first_.erase(f);
    Ticket next = 0;
    // Tickets ascend, so the first match is the oldest. If 4 leaves and 5, 7 and 9 had joined it,
    // 5 waits with 4's need, and 7 and 9 join 5.
    for (auto& [j, x] : asks_) {
      if (x.turn != Turn::Join || x.joined != t) continue;
      if (next == 0) {
        next = j;
        x.turn = Turn::Wait;
        x.joined = 0;
        x.need = 0;
        set_need(x, a.need);
        first_[a.what] = j;
      } else {
        x.joined = next;
      }
    }
  }
  release(a);
  fill(now, started, room);
  return started;
}

// Joined asks stay pointed at `t` and so wait with it. `t` itself may be among those returned, if
// room is found at once.
std::vector<Readings::Ticket> Readings::again(Ticket t, size_t need, Clock::TimePoint now, const Room& room) {
  std::vector<Ticket> started;
  Ask& a = asks_.at(t);
  Holder& h = holders_.at(a.holder);
  h.used += now - a.started;
  --h.reading;
  --reading_;
  if (a.link) --links_reading_;
  a.turn = Turn::Wait;
  set_need(a, need);
  fill(now, started, room);
  return started;
}

std::vector<Readings::Ticket> Readings::retry(Clock::TimePoint now, const Room& room) {
  std::vector<Ticket> started;
  fill(now, started, room);
  return started;
}

bool Readings::waits_for_room(Ticket t) const {
  auto it = asks_.find(t);
  if (it == asks_.end()) return false;
  const Ask* a = &it->second;
  if (a->turn == Turn::Join) a = &asks_.at(a->joined);
  return a->turn == Turn::Wait && a->need > 0;
}

std::vector<Readings::Ticket> Readings::expired(Clock::TimePoint now) const {
  std::vector<Ticket> out;
  for (const auto& [t, a] : asks_) {
    // A deadline equal to `now` has passed.
    if (a.deadline > now || a.turn == Turn::Read) continue;
    if (a.turn == Turn::Join && asks_.at(a.joined).turn == Turn::Read) continue;
    out.push_back(t);
  }
  return out;
}

std::optional<Clock::TimePoint> Readings::next_deadline() const {
  std::optional<Clock::TimePoint> next;
  for (const auto& [t, a] : asks_) {
    if (a.turn == Turn::Read) continue;
    // Skips the same asks as `expired`, so a timer set from this isn't woken for one that can't
    // expire.
    if (a.turn == Turn::Join && asks_.at(a.joined).turn == Turn::Read) continue;
    if (!next || a.deadline < *next) next = a.deadline;
  }
  return next;
}

}  // namespace kv::remote
