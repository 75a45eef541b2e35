/*
 * Moves each connection from the waiting share to the admitted one, keeping one member record per
 * id whose stage tells which share its ticket belongs to. In the waiting share the ticket is the
 * connection's own id; admitted_ hands out its own tickets, so holders_ maps those back to ids.
 * Departures go through drop, which ignores an id already gone.
 */
#include "remote/src/share/places.h"

namespace kv::remote::share {

SharePlaces::Arrival SharePlaces::arrive(const p2p::Source& from) {
  Arrival a;
  a.id = next_++;
  const auto decision = waiting_.admit(from);
  if (!decision.admit) {
    // No waiting at all: it is gone as it comes.
    a.pushed_out = a.id;
    return a;
  }
  if (decision.evict) {
    a.pushed_out = *decision.evict;
    drop(*decision.evict);
  }
  waiting_.add(a.id, from);
  members_.emplace(a.id, Member{from, Stage::Waiting, a.id});
  return a;
}

SharePlaces::Checked SharePlaces::admit(Id id) {
  auto it = members_.find(id);
  if (it == members_.end()) return {};
  if (it->second.stage == Stage::Admitted) return {true, std::nullopt};
  const p2p::Source from = it->second.source;
  const auto decision = admitted_.admit(from);
  if (!decision.admit) {
    drop(id);
    return {};
  }
  Checked a{true, std::nullopt};
  if (decision.evict) {
    a.pushed_out = holders_.at(*decision.evict);
    drop(*a.pushed_out);
  }
  // The iterator outlives the drop above: erasing another element of an unordered_map leaves it
  // valid, and the one evicted is an admitted holder while this one still waits.
  Member& m = it->second;
  waiting_.remove(m.place);
  m.stage = Stage::Admitted;
  m.place = admitted_.add(from);
  holders_.emplace(m.place, id);
  return a;
}

void SharePlaces::leave(Id id) { drop(id); }

void SharePlaces::drop(Id id) {
  auto it = members_.find(id);
  if (it == members_.end()) return;
  if (it->second.stage == Stage::Admitted) {
    admitted_.remove(it->second.place);
    holders_.erase(it->second.place);
  } else {
    waiting_.remove(it->second.place);
  }
  members_.erase(it);
}

SharePlaces::Stage SharePlaces::stage(Id id) const {
  auto it = members_.find(id);
  return it == members_.end() ? Stage::Gone : it->second.stage;
}

}  // namespace kv::remote::share
