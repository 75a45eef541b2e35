#pragma once
// Everything held in memory for paged listings, counted in real bytes against bounds:
// one per holder (a paired device; or all the share-link holders of one source, an IPv4
// address or an IPv6 /64), one for all link holders of one block (an IPv6 /48), one for
// all link holders together, and one in all. Link holders are strangers: together they
// may hold only a part of the bound in all, so that the owner's devices always find
// room. What is counted: the readings under way, as they grow; the whole listings kept
// between the pages of a reading; and, in all, listings let go of that are still in
// memory (a page in flight holds one; the thread that frees them may not have yet). A
// listing that several readers page through is held once: it counts once in all and in
// each group, and once for each holder that keeps it.
//
// Kept listings: the pages after the first come only from the listing the first was cut
// from, so entries neither repeat nor go missing when the folder changes meanwhile, and
// a large folder is read once, not once per page. Each is kept under a name of its own,
// which its first page gives the reader; a reader that sends no name gets the newest
// listing of the folder. A listing is kept for a while after its last page was asked
// for, and is being read while a page of it was asked for lately. Once its last page is
// cut, only that page is kept, for a reader that asks for it again because the answer
// was lost (the listing itself stays while others read it).
//
// Who gives way, bound by bound (its own, then its block's and the links' for a link
// holder, then the bound in all): first listings nobody reads, of the holder that holds
// the most among those the bound counts; then listings being read, of a holder that holds
// at least what the newcomer would (no holder loses a listing to one that holds more),
// in the order they were last read. A device's listings never give way to a link holder
// unless nobody reads them, and a link holder's give way to a device whoever holds more.
// Nothing gives way unless enough does: what would go is worked out first. A listing
// that gives way still counts in all until its memory is freed (on a thread of its own,
// or once a page in flight lets go of it), so in all it makes room only then: an ask
// that needs it is refused now, and finds the room when it asks again once that memory
// is given back. When no room can be made, a reading waits until there is, and a
// listing is not kept for a holder that has no room for it (one that took part in
// another holder's reading).
//
// Room made for a reading before it begins (`reserve`) is held for it: what it then
// takes is counted against that, so a reading holds the larger of the two until it
// ends.
//
// It does no work and takes no lock: the server calls it under its own lock. Listings
// it lets go of are freed off that lock (`free_elsewhere`). Time is passed in.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/clock.h"

namespace kv::remote {

struct ListingBounds {
  size_t holder_bytes = size_t{64} << 20;  // a device's: some 2,000,000 folder entries
  size_t all_bytes = size_t{192} << 20;
  // Listings a holder keeps beyond those being read.
  size_t kept = 4;
  // Link holders together: half of the bound in all, the devices' room the other half.
  size_t links_bytes() const { return all_bytes / 2; }
  // One link source: three eighths of a device's bound (some 700,000 entries).
  size_t link_bytes() const { return holder_bytes * 3 / 8; }
  // All the link sources of one block: three sources' worth.
  size_t block_bytes() const { return std::min(links_bytes(), link_bytes() * 3); }
};

// Whom listings are held for: a paired device, or the share-link holders of one source.
struct ListingHolder {
  std::string id;
  // A link holder's block; none for a device.
  std::optional<std::string> block;

  ListingHolder(std::string device) : id(std::move(device)) {}  // NOLINT: a device by its id
  ListingHolder(const char* device) : id(device) {}              // NOLINT
  static ListingHolder link(std::string source, std::string block) {
    ListingHolder h(std::move(source));
    h.block = std::move(block);
    return h;
  }
  bool is_link() const { return block.has_value(); }
};

// The bytes of listings in the care of `HeldListings` and not freed yet, wherever they
// are: counted as each comes into its care (`count`: a reading's listing as the reading
// ends, in the same step as the reading's room is given back; a last page as it is
// kept), and given back once its memory is (see `counted_elsewhere` in
// folder_listing.h), when `freed` is told.
class Unfreed {
 public:
  size_t bytes() const { return bytes_.load(); }
  void count(size_t bytes) { bytes_.fetch_add(bytes); }
  void freed(size_t bytes) {
    bytes_.fetch_sub(bytes);
    if (on_freed_) on_freed_();
  }
  // Set once, before any listing is counted; called on the thread that freed it.
  void on_freed(std::function<void()> f) { on_freed_ = std::move(f); }

 private:
  std::atomic<size_t> bytes_{0};
  std::function<void()> on_freed_;
};

class HeldListings {
 public:
  static constexpr std::chrono::seconds kKeptFor{60};
  // A listing of which no page was asked for this long isn't being read.
  static constexpr std::chrono::seconds kReadFor{10};

  using List = std::shared_ptr<const void>;
  // What a page is cut from: the listing, whose first item is item `from` (0, or where
  // the last page began once only that is kept), never past the offset asked for.
  struct Found {
    List list;
    uint64_t from = 0;
    std::string name;
    bool last_page = false;  // a leftover last page
  };

  explicit HeldListings(ListingBounds bounds = {}) : bounds_(bounds) {}
  const ListingBounds& bounds() const { return bounds_; }
  void set_bounds(const ListingBounds& bounds) { bounds_ = bounds; }
  // Where the listings it is given are counted until freed.
  const std::shared_ptr<Unfreed>& unfreed() const { return unfreed_; }

  // The listing of `key` to cut the page from `offset` from: the one called `name`, or
  // without a name the newest of `key` that reaches `offset` (a whole one before a last
  // page). None when it is gone (never kept, expired, of another key or holder, or only
  // its last page is kept and `offset` is not where that page began). Finding it marks
  // it read.
  std::optional<Found> find(const std::string& holder, const std::optional<std::string>& name, const std::string& key,
                            uint64_t offset, Clock::TimePoint now);
  // Keeps `list` (`size` items, `bytes`) for `holder` under `name`, when room for it can
  // be made as for a reading (a listing the holder keeps already takes no more); false,
  // keeping nothing, when it can't. A holder keeping `bounds().kept` listings or more
  // lets go of those nobody reads first.
  bool keep(const ListingHolder& holder, const std::string& name, const std::string& key, Clock::TimePoint now,
            List list, size_t size, size_t bytes);
  // A page cut from a listing: the page, its items and its bytes.
  struct Piece {
    List list;
    size_t size = 0;
    size_t bytes = 0;
  };
  // The page from an offset to the end of a listing, made only when its bytes are no
  // more than `room`; none otherwise. The page made is counted in `unfreed()` here.
  using CutFrom = std::function<std::optional<Piece>(uint64_t offset, size_t room)>;
  // The last page of listing `name` was cut from `offset`. Once no reader of the listing
  // still pages through it, its leftovers keep only their last pages in its place: the
  // page `cut` gives from the earliest of them (`offset`, or before), which holds each of
  // theirs. The whole listing stays in memory meanwhile (the page in flight holds it), so
  // the page is made only when the bound in all has room for it besides; when it hasn't,
  // they keep nothing.
  void keep_last_page(const std::string& holder, const std::string& name, uint64_t offset, const CutFrom& cut);

  // Makes room for `bytes` of the reading `reading` of `holder` about to begin, and holds
  // it for the reading; false when it can't.
  bool reserve(uint64_t reading, const ListingHolder& holder, size_t bytes, Clock::TimePoint now);
  // The reading `reading` of `holder` takes `bytes` more, when room can be made for what
  // it comes to beyond the room held for it.
  bool grow(uint64_t reading, const ListingHolder& holder, size_t bytes, Clock::TimePoint now);
  // The reading's bytes aren't held any more: the listing it made (`made` bytes, none
  // when it made none) counts in all from now on, until it is freed, and as kept for
  // those who keep it.
  void end_reading(uint64_t reading, size_t made = 0);
  // The bound `holder` may hold at most, whatever others do.
  size_t bound_of(const ListingHolder& holder) const;

  // When a listing kept now stops being read or expires, which may make room: the
  // earliest such time after `now`, if any.
  std::optional<Clock::TimePoint> next_change(Clock::TimePoint now) const;

  // Bytes held in all (listings let go of and not yet freed included), by one holder, and
  // the most ever held in all.
  size_t bytes() const { return bytes_ + let_go_unfreed(); }
  size_t bytes_of(const std::string& holder) const;
  size_t peak() const { return peak_; }
  // Listings a holder keeps, each counted once.
  size_t listings_of(const std::string& holder) const;

 private:
  struct Kept {
    std::string name;
    std::string key;
    uint64_t order;  // of keeping
    Clock::TimePoint read;
    List list;
    uint64_t from;  // the item the list begins with
    size_t size;    // items in the list
    // A leftover last page, which answers only a page from this offset.
    std::optional<uint64_t> last_page;
  };
  struct Holder {
    std::optional<std::string> block;  // a link holder's
    std::vector<Kept> kept;
    size_t kept_bytes = 0;  // of its listings, each once
    size_t listings = 0;
    size_t reading_bytes = 0;
    size_t readings = 0;
    size_t used() const { return kept_bytes + reading_bytes; }
  };
  struct Object {
    size_t bytes;
    std::map<std::string, size_t> holders;  // holder -> its names of the listing
  };
  struct Reading {
    std::string holder;
    size_t used = 0;      // what it took
    size_t reserved = 0;  // the room held for it before it began
    size_t bytes() const { return std::max(used, reserved); }
  };
  using Holders = std::map<std::string, Holder>;
  // Kept listings to let go of, as (holder, the order they were kept in).
  using Drops = std::vector<std::pair<std::string, uint64_t>>;

  Holders::iterator holder_of(const ListingHolder& who);
  void hold(const std::string& who, Holder& h, const List& list, size_t bytes);
  // Lets go of the holder's kept listing at `i`: the one place a kept listing goes. The
  // holder is forgotten once it holds nothing, unless `stays`.
  void let_go(Holders::iterator h, size_t i, bool stays = false);
  // The index of the holder's kept listing that goes first: a leftover last page, then
  // the one read longest ago; with `unread`, only one nobody reads. Those in `gone`
  // (by the order they were kept in) are passed over.
  std::optional<size_t> first_to_go(const Holder& h, bool unread, Clock::TimePoint now,
                                    const std::set<uint64_t>& gone = {}) const;
  // What must go for `holder` to hold `mine` more bytes: of a reading (`list` none), or
  // of the kept listing `list` of `bytes` (which counts in a group, and in all, only when
  // none of it holds it yet); none when that can't be done. With it, whether the room is
  // there as soon as they go, or only once all that was let go of is freed.
  struct Plan {
    Drops drops;
    bool now = true;
  };
  std::optional<Plan> room_for(const ListingHolder& holder, size_t mine, const void* list, size_t bytes,
                               Clock::TimePoint now) const;
  // Lets go of what must go for the room, when it can be made: true when it is there now.
  bool make_room(const ListingHolder& holder, size_t mine, const void* list, size_t bytes, Clock::TimePoint now);
  // The reading's room held or taken changes to what `change` makes of it, when room
  // for the difference can be made.
  bool charge(uint64_t reading, const ListingHolder& holder, Clock::TimePoint now,
              const std::function<void(Reading&)>& change);
  void drop_expired(Clock::TimePoint now);
  void forget_if_empty(Holders::iterator h);
  size_t let_go_unfreed() const;
  void note_peak() { peak_ = std::max(peak_, bytes()); }

  ListingBounds bounds_;
  Holders holders_;
  std::unordered_map<const void*, Object> objects_;
  std::map<uint64_t, Reading> readings_;
  size_t bytes_ = 0;       // kept listings, each once, and readings
  size_t kept_bytes_ = 0;  // kept listings, each once
  size_t peak_ = 0;
  uint64_t order_ = 0;
  std::shared_ptr<Unfreed> unfreed_ = std::make_shared<Unfreed>();
};

}  // namespace kv::remote
