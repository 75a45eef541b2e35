#include "remote/src/server/held_listings.h"

#include <algorithm>
#include <iterator>

namespace kv::remote {

void HeldListings::hold(const std::string& who, Holder& h, const List& list, size_t bytes) {
  auto [o, fresh] = objects_.try_emplace(list.get(), Object{bytes, {}});
  if (fresh) {
    bytes_ += bytes;
    peak_ = std::max(peak_, bytes_);
  }
  if (o->second.holders[who]++ == 0) {
    h.kept_bytes += o->second.bytes;
    ++h.listings;
  }
}

void HeldListings::let_go(const std::string& who, Holder& h, const void* list) {
  auto o = objects_.find(list);
  if (o == objects_.end()) return;
  auto mine = o->second.holders.find(who);
  if (mine != o->second.holders.end() && --mine->second == 0) {
    o->second.holders.erase(mine);
    h.kept_bytes -= o->second.bytes;
    --h.listings;
  }
  if (o->second.holders.empty()) {
    bytes_ -= o->second.bytes;
    objects_.erase(o);
  }
}

void HeldListings::forget_if_empty(Holders::iterator h) {
  if (h->second.kept.empty() && h->second.reading_bytes == 0) holders_.erase(h);
}

void HeldListings::drop(Holders::iterator h, size_t i) {
  auto& kept = h->second.kept;
  // The listing itself is freed off the caller's lock once its last owner lets go.
  List gone = std::move(kept[i].list);
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
  let_go(h->first, h->second, gone.get());
  forget_if_empty(h);
}

std::optional<size_t> HeldListings::first_to_go(const Holder& h, bool unread, Clock::TimePoint now,
                                                const std::set<uint64_t>& gone) const {
  std::optional<size_t> best;
  for (size_t i = 0; i < h.kept.size(); ++i) {
    const Kept& k = h.kept[i];
    if (unread && !k.last_page && now - k.read < kReadFor) continue;
    if (gone.count(k.made)) continue;
    if (!best) {
      best = i;
      continue;
    }
    const Kept& b = h.kept[*best];
    if (std::pair(!k.last_page, k.read) < std::pair(!b.last_page, b.read)) best = i;
  }
  return best;
}

void HeldListings::drop_expired(Clock::TimePoint now) {
  for (auto h = holders_.begin(); h != holders_.end();) {
    auto next = std::next(h);
    for (size_t i = h->second.kept.size(); i-- > 0;) {
      if (now - h->second.kept[i].read < kKeptFor) continue;
      List gone = std::move(h->second.kept[i].list);
      h->second.kept.erase(h->second.kept.begin() + static_cast<std::ptrdiff_t>(i));
      let_go(h->first, h->second, gone.get());
    }
    forget_if_empty(h);
    h = next;
  }
}

std::optional<HeldListings::Found> HeldListings::find(const std::string& holder,
                                                      const std::optional<std::string>& name,
                                                      const std::string& key, uint64_t offset,
                                                      Clock::TimePoint now) {
  drop_expired(now);
  auto h = holders_.find(holder);
  if (h == holders_.end()) return std::nullopt;
  Kept* found = nullptr;
  for (auto& k : h->second.kept) {
    if (k.key != key || (name && k.name != *name)) continue;
    if (k.last_page ? offset != *k.last_page : offset > k.from + k.size) continue;
    if (offset < k.from) continue;
    if (!found || std::pair(!k.last_page, k.made) > std::pair(!found->last_page, found->made)) found = &k;
  }
  if (!found) return std::nullopt;
  found->read = now;
  return Found{found->list, found->from, found->name, found->last_page.has_value()};
}

void HeldListings::keep_last_page(const std::string& holder, const std::string& name, uint64_t offset, Piece page,
                                  const CutFrom& cut) {
  auto h = holders_.find(holder);
  if (h == holders_.end()) return;
  auto k = std::find_if(h->second.kept.begin(), h->second.kept.end(),
                        [&](const Kept& x) { return x.name == name && !x.last_page; });
  if (k == h->second.kept.end()) return;
  k->last_page = offset;
  // While others read the listing it stays whole, for them; the last reader to finish
  // leaves only a page, to every leftover of it: one from where the earliest of their
  // last pages began, which holds each of theirs (they all end where the listing does).
  const void* whole = k->list.get();
  auto o = objects_.find(whole);
  if (o == objects_.end()) return;
  std::vector<std::pair<std::string, Kept*>> leftovers;
  uint64_t from = offset;
  for (const auto& [who, _] : o->second.holders) {
    for (auto& x : holders_.at(who).kept) {
      if (x.list.get() != whole) continue;
      if (!x.last_page) return;
      leftovers.emplace_back(who, &x);
      from = std::min(from, *x.last_page);
    }
  }
  if (from < offset) page = cut(from);
  // All let go of the whole listing before the page counts.
  std::vector<List> old;
  for (auto& [who, x] : leftovers) {
    old.push_back(std::move(x->list));
    let_go(who, holders_.at(who), old.back().get());
  }
  for (auto& [who, x] : leftovers) {
    x->list = page.list;
    x->from = from;
    x->size = page.size;
    hold(who, holders_.at(who), x->list, page.bytes);
  }
}

bool HeldListings::keep(const std::string& holder, const std::string& name, const std::string& key,
                        Clock::TimePoint now, List list, size_t size, size_t bytes) {
  drop_expired(now);
  // A listing the holder keeps already counts for it once; one nobody keeps yet counts
  // in all too.
  auto o = objects_.find(list.get());
  const bool fresh = o == objects_.end();
  const bool mine = !fresh && o->second.holders.count(holder) > 0;
  const auto drops = room_for(holder, mine ? 0 : fresh ? bytes : o->second.bytes, fresh ? bytes : 0, now);
  if (!drops) return false;
  let_go_of(drops);
  auto h = holders_.try_emplace(holder).first;
  auto held = [&] {
    auto o = objects_.find(list.get());
    return o != objects_.end() && o->second.holders.count(holder) > 0;
  };
  while (!held() && h->second.listings >= bounds_.kept) {
    auto i = first_to_go(h->second, true, now);
    if (!i) break;
    List gone = std::move(h->second.kept[*i].list);
    h->second.kept.erase(h->second.kept.begin() + static_cast<std::ptrdiff_t>(*i));
    let_go(holder, h->second, gone.get());
  }
  h->second.kept.push_back(Kept{name, key, ++made_, now, list, 0, size, std::nullopt});
  hold(holder, h->second, list, bytes);
  return true;
}

std::optional<HeldListings::Drops> HeldListings::room_for(const std::string& holder, size_t mine, size_t all,
                                                          Clock::TimePoint now) const {
  // Worked out on what would be left, letting go of nothing: the kept listings that
  // would be gone by then, and what each holder and all of them would be freed of.
  Drops drops;
  std::set<uint64_t> gone;
  std::map<std::string, size_t> freed;
  size_t freed_all = 0;
  std::map<std::pair<const void*, std::string>, size_t> names_gone;  // of a listing, by a holder
  std::map<const void*, size_t> holders_gone;                       // holders that let go of a listing
  auto used = [&](const std::string& who) {
    auto h = holders_.find(who);
    if (h == holders_.end()) return size_t{0};
    auto f = freed.find(who);
    return h->second.used() - (f == freed.end() ? 0 : f->second);
  };
  auto drop = [&](Holders::const_iterator h, size_t i) {
    const Kept& k = h->second.kept[i];
    gone.insert(k.made);
    drops.emplace_back(h->first, k.made);
    const void* list = k.list.get();
    const Object& o = objects_.at(list);
    if (++names_gone[{list, h->first}] < o.holders.at(h->first)) return;
    freed[h->first] += o.bytes;
    if (++holders_gone[list] == o.holders.size()) freed_all += o.bytes;
  };
  // The holder's own bound: its listings nobody reads make room.
  const auto own = holders_.find(holder);
  while (used(holder) + mine > bounds_.holder_bytes) {
    if (own == holders_.end()) return std::nullopt;
    auto i = first_to_go(own->second, true, now, gone);
    if (!i) return std::nullopt;
    drop(own, *i);
  }
  // The bound in all: listings nobody reads, of whoever holds the most of all; then
  // listings of a holder holding at least what this one would.
  while (bytes_ - freed_all + all > bounds_.all_bytes) {
    auto from = holders_.end();
    std::optional<size_t> which;
    for (auto h = holders_.begin(); h != holders_.end(); ++h) {
      auto i = first_to_go(h->second, true, now, gone);
      if (i && (from == holders_.end() || used(h->first) > used(from->first))) {
        from = h;
        which = i;
      }
    }
    if (from == holders_.end()) {
      const size_t wants = used(holder) + mine;
      for (auto h = holders_.begin(); h != holders_.end(); ++h) {
        if (h->first == holder || used(h->first) < wants) continue;
        auto i = first_to_go(h->second, false, now, gone);
        if (i && (from == holders_.end() || used(h->first) > used(from->first))) {
          from = h;
          which = i;
        }
      }
      if (from == holders_.end()) return std::nullopt;
    }
    drop(from, *which);
  }
  return drops;
}

void HeldListings::let_go_of(const std::optional<Drops>& drops) {
  if (!drops) return;
  for (const auto& [who, made] : *drops) {
    auto h = holders_.find(who);
    const auto& kept = h->second.kept;
    auto k = std::find_if(kept.begin(), kept.end(), [made = made](const Kept& x) { return x.made == made; });
    drop(h, static_cast<size_t>(k - kept.begin()));
  }
}

bool HeldListings::make_room(const std::string& holder, size_t bytes, Clock::TimePoint now) {
  drop_expired(now);
  const auto drops = room_for(holder, bytes, bytes, now);
  let_go_of(drops);
  return drops.has_value();
}

void HeldListings::charge(const std::string& holder, const Reading& r, size_t before) {
  holders_[holder].reading_bytes += r.bytes() - before;
  bytes_ += r.bytes() - before;
  peak_ = std::max(peak_, bytes_);
}

bool HeldListings::reserve(uint64_t reading, const std::string& holder, size_t bytes, Clock::TimePoint now) {
  auto it = readings_.find(reading);
  Reading r = it == readings_.end() ? Reading{holder} : it->second;
  const size_t before = it == readings_.end() ? 0 : r.bytes();
  r.reserved = std::max(r.reserved, bytes);
  if (r.bytes() > before && !make_room(holder, r.bytes() - before, now)) return false;
  charge(holder, r, before);
  readings_[reading] = std::move(r);
  return true;
}

bool HeldListings::grow(uint64_t reading, const std::string& holder, size_t bytes, Clock::TimePoint now) {
  auto it = readings_.find(reading);
  Reading r = it == readings_.end() ? Reading{holder} : it->second;
  const size_t before = it == readings_.end() ? 0 : r.bytes();
  r.used += bytes;
  if (r.bytes() > before && !make_room(holder, r.bytes() - before, now)) return false;
  charge(holder, r, before);
  readings_[reading] = std::move(r);
  return true;
}

void HeldListings::end_reading(uint64_t reading) {
  auto r = readings_.find(reading);
  if (r == readings_.end()) return;
  auto h = holders_.find(r->second.holder);
  h->second.reading_bytes -= r->second.bytes();
  bytes_ -= r->second.bytes();
  readings_.erase(r);
  forget_if_empty(h);
}

size_t HeldListings::bytes_of(const std::string& holder) const {
  auto h = holders_.find(holder);
  return h == holders_.end() ? 0 : h->second.used();
}

size_t HeldListings::listings_of(const std::string& holder) const {
  auto h = holders_.find(holder);
  return h == holders_.end() ? 0 : h->second.listings;
}

}  // namespace kv::remote
