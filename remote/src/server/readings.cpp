#include "remote/src/server/readings.h"

#include <iterator>
#include <tuple>

namespace kv::remote {

Readings::Device& Readings::device(const std::string& name) {
  auto it = devices_.find(name);
  if (it != devices_.end()) return it->second;
  Device d;
  bool first = true;
  for (const auto& [_, other] : devices_) {
    if (first || other.used < d.used) d.used = other.used;
    first = false;
  }
  return devices_.emplace(name, d).first->second;
}

void Readings::start(Ticket t, Ask& a, Clock::TimePoint now) {
  a.turn = Turn::Read;
  a.started = now;
  ++devices_.at(a.device).reading;
  ++reading_;
  under_way_[a.what] = t;
}

void Readings::release(const Ask& a) {
  auto d = devices_.find(a.device);
  if (--d->second.asks == 0) devices_.erase(d);
}

Readings::Ticket Readings::ask(const std::string& device_name, const std::string& what, Clock::TimePoint now) {
  const Ticket t = next_++;
  Device& d = device(device_name);
  ++d.asks;
  Ask& a = asks_.emplace(t, Ask{device_name, what}).first->second;
  if (auto u = under_way_.find(what); u != under_way_.end()) {
    a.turn = Turn::Join;
    a.joined = u->second;
  } else if (d.reading < kPerDevice && reading_ < kInAll) {
    start(t, a, now);
  }
  return t;
}

Readings::Turn Readings::turn(Ticket t) const { return asks_.at(t).turn; }

void Readings::fill(Clock::TimePoint now, std::vector<Ticket>& started) {
  while (reading_ < kInAll) {
    auto best = asks_.end();
    std::tuple<size_t, Clock::Duration> best_rank{};
    for (auto it = asks_.begin(); it != asks_.end(); ++it) {
      if (it->second.turn != Turn::Wait) continue;
      const Device& d = devices_.at(it->second.device);
      if (d.reading >= kPerDevice) continue;
      // Asks are in age order: a later one wins only when strictly ahead.
      const auto rank = std::make_tuple(d.reading, d.used);
      if (best == asks_.end() || rank < best_rank) {
        best = it;
        best_rank = rank;
      }
    }
    if (best == asks_.end()) return;
    start(best->first, best->second, now);
    started.push_back(best->first);
    for (auto& [t, a] : asks_) {
      if (a.turn == Turn::Wait && a.what == best->second.what) {
        a.turn = Turn::Join;
        a.joined = best->first;
      }
    }
  }
}

Readings::Ended Readings::end(Ticket t, Clock::TimePoint now) {
  Ended out;
  auto it = asks_.find(t);
  Ask a = std::move(it->second);
  asks_.erase(it);
  Device& d = devices_.at(a.device);
  --d.reading;
  --reading_;
  d.used += now - a.started;
  under_way_.erase(a.what);
  for (auto j = asks_.begin(); j != asks_.end();) {
    if (j->second.turn == Turn::Join && j->second.joined == t) {
      out.joined.push_back(j->first);
      release(j->second);
      j = asks_.erase(j);
    } else {
      ++j;
    }
  }
  release(a);
  fill(now, out.reading);
  return out;
}

std::vector<Readings::Ticket> Readings::leave(Ticket t, Clock::TimePoint now) {
  std::vector<Ticket> started;
  auto it = asks_.find(t);
  if (it == asks_.end()) return started;
  Ask a = std::move(it->second);
  asks_.erase(it);
  if (a.turn == Turn::Read) {
    --devices_.at(a.device).reading;
    --reading_;
    under_way_.erase(a.what);
    for (auto& [_, j] : asks_) {
      if (j.turn == Turn::Join && j.joined == t) j.turn = Turn::Wait;
    }
  }
  release(a);
  fill(now, started);
  return started;
}

}  // namespace kv::remote
