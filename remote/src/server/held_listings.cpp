#include "remote/src/server/held_listings.h"

#include <algorithm>
#include <iterator>

namespace kv::remote {

HeldListings::Holders::iterator HeldListings::holder_of(const ListingHolder& who) {
  auto h = holders_.try_emplace(who.id).first;
  h->second.block = who.block;
  return h;
}

size_t HeldListings::bound_of(const ListingHolder& holder) const {
  return holder.is_link() ? bounds_.link_bytes() : bounds_.holder_bytes;
}

size_t HeldListings::let_go_unfreed() const {
  const size_t unfreed = unfreed_->bytes();
  return unfreed > kept_bytes_ ? unfreed - kept_bytes_ : 0;
}

void HeldListings::hold(const std::string& who, Holder& h, const List& list, size_t bytes) {
  auto [o, fresh] = objects_.try_emplace(list.get(), Object{bytes, {}});
  if (fresh) {
    bytes_ += bytes;
    kept_bytes_ += bytes;
  }
  if (o->second.holders[who]++ == 0) {
    h.kept_bytes += o->second.bytes;
    ++h.listings;
  }
  note_peak();
}

void HeldListings::let_go(Holders::iterator h, size_t i, bool stays) {
  auto& kept = h->second.kept;
  // The listing itself is freed off the caller's lock once its last owner lets go; it
  // counts in all until then (`let_go_unfreed`).
  List gone = std::move(kept[i].list);
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
  auto o = objects_.find(gone.get());
  if (o != objects_.end()) {
    auto mine = o->second.holders.find(h->first);
    if (mine != o->second.holders.end() && --mine->second == 0) {
      o->second.holders.erase(mine);
      h->second.kept_bytes -= o->second.bytes;
      --h->second.listings;
    }
    if (o->second.holders.empty()) {
      bytes_ -= o->second.bytes;
      kept_bytes_ -= o->second.bytes;
      objects_.erase(o);
    }
  }
  if (!stays) forget_if_empty(h);
}

void HeldListings::forget_if_empty(Holders::iterator h) {
  if (h->second.kept.empty() && h->second.readings == 0) holders_.erase(h);
}

std::optional<size_t> HeldListings::first_to_go(const Holder& h, bool unread, Clock::TimePoint now,
                                                const std::set<uint64_t>& gone) const {
  std::optional<size_t> best;
  for (size_t i = 0; i < h.kept.size(); ++i) {
    const Kept& k = h.kept[i];
    if (unread && !k.last_page && now - k.read < kReadFor) continue;
    if (gone.count(k.order)) continue;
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
    for (size_t i = h->second.kept.size(); i-- > 0;)
      if (now - h->second.kept[i].read >= kKeptFor) let_go(h, i, true);
    forget_if_empty(h);
    h = next;
  }
}

std::optional<Clock::TimePoint> HeldListings::next_change(Clock::TimePoint now) const {
  std::optional<Clock::TimePoint> next;
  auto note = [&](Clock::TimePoint t) {
    if (t > now && (!next || t < *next)) next = t;
  };
  for (const auto& [_, h] : holders_) {
    for (const auto& k : h.kept) {
      note(k.read + kReadFor);
      note(k.read + kKeptFor);
    }
  }
  return next;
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
    if (!found || std::pair(!k.last_page, k.order) > std::pair(!found->last_page, found->order)) found = &k;
  }
  if (!found) return std::nullopt;
  found->read = now;
  return Found{found->list, found->from, found->name, found->last_page.has_value()};
}

void HeldListings::keep_last_page(const std::string& holder, const std::string& name, uint64_t offset,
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
  struct Leftover {
    std::string holder;
    Kept kept;
  };
  std::vector<Leftover> leftovers;
  uint64_t from = offset;
  for (const auto& [who, _] : o->second.holders) {
    for (const auto& x : holders_.at(who).kept) {
      if (x.list.get() != whole) continue;
      if (!x.last_page) return;
      leftovers.push_back({who, x});
      from = std::min(from, *x.last_page);
    }
  }
  const size_t now_held = bytes();
  const std::optional<Piece> page = cut(from, now_held < bounds_.all_bytes ? bounds_.all_bytes - now_held : 0);
  if (page) unfreed_->count(page->bytes);
  // All let go of the whole listing, and keep the page in its place.
  for (auto& l : leftovers) {
    auto lh = holders_.find(l.holder);
    auto& kept = lh->second.kept;
    auto at = std::find_if(kept.begin(), kept.end(), [&](const Kept& x) { return x.order == l.kept.order; });
    let_go(lh, static_cast<size_t>(at - kept.begin()), page.has_value());
  }
  if (!page) return;
  for (auto& l : leftovers) {
    auto& lh = holders_.at(l.holder);
    l.kept.list = page->list;
    l.kept.from = from;
    l.kept.size = page->size;
    lh.kept.push_back(l.kept);
    hold(l.holder, lh, page->list, page->bytes);
  }
}

bool HeldListings::keep(const ListingHolder& holder, const std::string& name, const std::string& key,
                        Clock::TimePoint now, List list, size_t size, size_t bytes) {
  drop_expired(now);
  // A listing the holder keeps already counts for it once.
  auto o = objects_.find(list.get());
  const bool mine = o != objects_.end() && o->second.holders.count(holder.id) > 0;
  const size_t more = mine ? 0 : o != objects_.end() ? o->second.bytes : bytes;
  if (!make_room(holder, more, list.get(), bytes, now)) return false;
  auto h = holder_of(holder);
  auto held = [&] {
    auto o = objects_.find(list.get());
    return o != objects_.end() && o->second.holders.count(holder.id) > 0;
  };
  while (!held() && h->second.listings >= bounds_.kept) {
    auto i = first_to_go(h->second, true, now);
    if (!i) break;
    let_go(h, *i, true);
  }
  h->second.kept.push_back(Kept{name, key, ++order_, now, list, 0, size, std::nullopt});
  hold(holder.id, h->second, list, bytes);
  return true;
}

std::optional<HeldListings::Plan> HeldListings::room_for(const ListingHolder& who, size_t mine, const void* list,
                                                         size_t bytes, Clock::TimePoint now) const {
  // Worked out on what would be left, letting go of nothing: the kept listings that
  // would be gone by then, and what each holder would be freed of.
  Drops drops;
  std::set<uint64_t> gone;
  std::map<std::string, size_t> freed;
  std::map<std::pair<const void*, std::string>, size_t> names_gone;  // of a listing, by a holder
  auto still_holds = [&](const void* l, const std::string& h, size_t names) {
    auto it = names_gone.find({l, h});
    return (it == names_gone.end() ? 0 : it->second) < names;
  };
  auto is_link = [&](const std::string& h) {
    auto it = holders_.find(h);
    return it != holders_.end() && it->second.block.has_value();
  };
  auto used = [&](const std::string& h) {
    auto it = holders_.find(h);
    if (it == holders_.end()) return size_t{0};
    auto f = freed.find(h);
    return it->second.used() - (f == freed.end() ? 0 : f->second);
  };
  // What the holders `in` counts hold together, each listing once, and what they would
  // hold more.
  auto together = [&](const auto& in) {
    size_t sum = 0;
    bool has_list = false;
    for (const auto& [l, o] : objects_) {
      for (const auto& [h, names] : o.holders) {
        if (!in(h) || !still_holds(l, h, names)) continue;
        sum += o.bytes;
        has_list |= l == list;
        break;
      }
    }
    for (const auto& [_, r] : readings_)
      if (in(r.holder)) sum += r.bytes();
    return sum + (list ? (has_list ? 0 : bytes) : mine);
  };
  auto drop = [&](Holders::const_iterator h, size_t i) {
    const Kept& k = h->second.kept[i];
    gone.insert(k.order);
    drops.emplace_back(h->first, k.order);
    const void* l = k.list.get();
    const Object& o = objects_.at(l);
    if (++names_gone[{l, h->first}] == o.holders.at(h->first)) freed[h->first] += o.bytes;
  };
  // Until `over()` no longer holds, lets go among the holders `in` counts: first of
  // listings nobody reads, of the one holding the most; then of listings being read, of
  // the one holding the most that `may_take` allows.
  auto give_way = [&](const auto& over, const auto& in, const auto& may_take) {
    while (over()) {
      auto from = holders_.end();
      size_t which = 0;
      for (bool unread : {true, false}) {
        for (auto h = holders_.begin(); h != holders_.end(); ++h) {
          if (!in(h->first) || (!unread && !may_take(h->first))) continue;
          auto i = first_to_go(h->second, unread, now, gone);
          if (i && (from == holders_.end() || used(h->first) > used(from->first))) {
            from = h;
            which = *i;
          }
        }
        if (from != holders_.end()) break;
      }
      if (from == holders_.end()) return false;
      drop(from, which);
    }
    return true;
  };
  const std::string& me = who.id;
  const size_t wants = used(me) + mine;
  auto nobody = [](const std::string&) { return false; };
  auto own = [&](const std::string& h) { return h == me; };
  auto anyone = [](const std::string&) { return true; };
  // A holder holding at least what this one would.
  auto holds_more = [&](const std::string& h) { return h != me && used(h) >= wants; };
  if (!give_way([&] { return used(me) + mine > bound_of(who); }, own, nobody)) return std::nullopt;
  if (who.is_link()) {
    auto in_block = [&](const std::string& h) {
      auto it = holders_.find(h);
      return it != holders_.end() && it->second.block == who.block;
    };
    auto block_over = [&] { return together(in_block) > bounds_.block_bytes(); };
    if (!give_way(block_over, in_block, holds_more)) return std::nullopt;
    auto links_over = [&] { return together(is_link) > bounds_.links_bytes(); };
    if (!give_way(links_over, is_link, holds_more)) return std::nullopt;
  }
  // In all, listings give way until what stays held leaves room, once all that is let go
  // of is freed. A device takes room from link holders' listings first, whoever holds
  // more; a link holder never from a device's listing being read.
  auto all_over = [&] { return together(anyone) > bounds_.all_bytes; };
  if (!who.is_link()) (void)give_way(all_over, anyone, is_link);
  auto may_take = [&](const std::string& h) { return (!who.is_link() || is_link(h)) && holds_more(h); };
  if (!give_way(all_over, anyone, may_take)) return std::nullopt;
  // Until then, what is let go of (those that go now among it) stays in memory: listings
  // counted as they came into this care and no longer kept by anyone. A listing about to
  // be kept for the first time is among them already, when it was counted.
  size_t still_kept = 0;
  for (const auto& [l, o] : objects_) {
    for (const auto& [h, names] : o.holders) {
      if (!still_holds(l, h, names)) continue;
      still_kept += o.bytes;
      break;
    }
  }
  size_t unfreed = unfreed_->bytes();
  if (list && !objects_.count(list)) unfreed -= std::min(unfreed, bytes);
  const size_t let_go = unfreed > still_kept ? unfreed - still_kept : 0;
  return Plan{std::move(drops), together(anyone) + let_go <= bounds_.all_bytes};
}

bool HeldListings::make_room(const ListingHolder& holder, size_t mine, const void* list, size_t bytes,
                             Clock::TimePoint now) {
  drop_expired(now);
  const auto plan = room_for(holder, mine, list, bytes, now);
  if (!plan) return false;
  for (const auto& [who, order] : plan->drops) {
    auto h = holders_.find(who);
    const auto& kept = h->second.kept;
    auto k = std::find_if(kept.begin(), kept.end(), [order = order](const Kept& x) { return x.order == order; });
    let_go(h, static_cast<size_t>(k - kept.begin()));
  }
  return plan->now;
}

bool HeldListings::charge(uint64_t reading, const ListingHolder& holder, Clock::TimePoint now,
                          const std::function<void(Reading&)>& change) {
  auto it = readings_.find(reading);
  Reading r = it == readings_.end() ? Reading{holder.id} : it->second;
  const size_t before = it == readings_.end() ? 0 : r.bytes();
  change(r);
  const size_t more = r.bytes() - before;
  if (more > 0 && !make_room(holder, more, nullptr, more, now)) return false;
  auto h = holder_of(holder);
  if (it == readings_.end()) ++h->second.readings;
  h->second.reading_bytes += more;
  bytes_ += more;
  readings_[reading] = std::move(r);
  note_peak();
  return true;
}

bool HeldListings::reserve(uint64_t reading, const ListingHolder& holder, size_t bytes, Clock::TimePoint now) {
  return charge(reading, holder, now, [&](Reading& r) { r.reserved = std::max(r.reserved, bytes); });
}

bool HeldListings::grow(uint64_t reading, const ListingHolder& holder, size_t bytes, Clock::TimePoint now) {
  return charge(reading, holder, now, [&](Reading& r) { r.used += bytes; });
}

void HeldListings::end_reading(uint64_t reading, size_t made) {
  unfreed_->count(made);
  auto r = readings_.find(reading);
  if (r == readings_.end()) return;
  auto h = holders_.find(r->second.holder);
  if (h != holders_.end()) {
    h->second.reading_bytes -= r->second.bytes();
    --h->second.readings;
  }
  bytes_ -= r->second.bytes();
  readings_.erase(r);
  if (h != holders_.end()) forget_if_empty(h);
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
