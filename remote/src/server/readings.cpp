#include "remote/src/server/readings.h"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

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

std::vector<Readings::Ticket> Readings::joined(Ticket t) const {
  std::vector<Ticket> out;
  for (const auto& [j, a] : asks_)
    if (a.turn == Turn::Join && a.joined == t) out.push_back(j);
  return out;
}

void Readings::fill(Clock::TimePoint now, std::vector<Ticket>& started, const Room& room) {
  while (reading_ < kInAll) {
    // Waiting asks of devices with a free slot, best first: the device reading least,
    // then the one whose readings took least time, then the oldest ask (asks are in age
    // order, and a later one goes first only when strictly ahead).
    std::vector<std::pair<std::tuple<size_t, Clock::Duration, Ticket>, Ticket>> ranked;
    for (const auto& [t, a] : asks_) {
      if (a.turn != Turn::Wait) continue;
      const Device& d = devices_.at(a.device);
      if (d.reading >= kPerDevice) continue;
      ranked.push_back({std::make_tuple(d.reading, d.used, t), t});
    }
    std::sort(ranked.begin(), ranked.end());
    auto best = asks_.end();
    for (const auto& [_, t] : ranked) {
      auto it = asks_.find(t);
      if (it->second.need > 0 && !(room && room(t, it->second.device, it->second.need))) continue;
      best = it;
      break;
    }
    if (best == asks_.end()) return;
    best->second.need = 0;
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

void Readings::stop_reading(Ticket t, const Ask& a) {
  --devices_.at(a.device).reading;
  --reading_;
  under_way_.erase(a.what);
  for (auto& [_, j] : asks_) {
    if (j.turn == Turn::Join && j.joined == t) j.turn = Turn::Wait;
  }
}

Readings::Ended Readings::end(Ticket t, Clock::TimePoint now, const Room& room) {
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
  fill(now, out.reading, room);
  return out;
}

std::vector<Readings::Ticket> Readings::leave(Ticket t, Clock::TimePoint now, const Room& room) {
  std::vector<Ticket> started;
  auto it = asks_.find(t);
  if (it == asks_.end()) return started;
  Ask a = std::move(it->second);
  asks_.erase(it);
  if (a.turn == Turn::Read) stop_reading(t, a);
  release(a);
  fill(now, started, room);
  return started;
}

std::vector<Readings::Ticket> Readings::again(Ticket t, size_t need, Clock::TimePoint now, const Room& room) {
  std::vector<Ticket> started;
  Ask& a = asks_.at(t);
  Device& d = devices_.at(a.device);
  d.used += now - a.started;
  // Those that joined it wait with it, for as much room.
  for (auto& [_, j] : asks_)
    if (j.turn == Turn::Join && j.joined == t) j.need = need;
  stop_reading(t, a);
  a.turn = Turn::Wait;
  a.need = need;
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
  return it != asks_.end() && it->second.turn == Turn::Wait && it->second.need > 0;
}

bool Readings::waiting_for_room() const {
  return std::any_of(asks_.begin(), asks_.end(),
                     [](const auto& a) { return a.second.turn == Turn::Wait && a.second.need > 0; });
}

}  // namespace kv::remote
