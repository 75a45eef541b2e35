// What paged listings hold in memory, and what gives way when room is needed: readers of
// one listing count it once, a holder's own readers never push each other out, and the
// holder that holds the most gives way to one holding less.

#include "remote/src/server/held_listings.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/memory.h"
#include "remote/src/server/folder_listing.h"

namespace kv::remote {
namespace KV_UNITY_ID {

constexpr size_t MiB = size_t{1} << 20;

// One step, at a second of the test's clock:
//   "keep H N L SIZE"  holder H keeps listing L (of SIZE MiB, made on its first use)
//                      under the name N: "" or, when it has no room, "no"
//   "last H N P SIZE [AT]"  the last page of H's listing N was cut from AT (2 unless
//                      told): page P (SIZE MiB) is kept, or one as large cut from an
//                      earlier offset
//   "read H N [AT]"    a page of H's listing N from AT (0 unless told) is asked for:
//                      "found", "gone", or "found past it" when what is found begins
//                      after AT
//   "hold H R SIZE"    room for SIZE MiB is held for H's reading R about to begin: "yes"
//                      or "no"
//   "grow H R SIZE"    H's reading R takes SIZE MiB more: "yes" or "no"
//   "end R"            the reading R ends
// A holder named from "L" or "M" on is a share-link source, in the block of that letter.
struct Step {
  int at;
  std::string what;
  std::string outcome;
};

struct Case {
  const char* what;
  ListingBounds bounds;
  std::vector<Step> steps;
  std::vector<std::string> still;  // "H/N" found at the end
  size_t bytes;                    // MiB held in all at the end
  std::string holders = "";        // "H=MiB ..." held by each, when told
};

TEST(HeldListings, ReadersCountOnceAndOnlyWhatNobodyReadsGivesWayToItsOwnHolder) {
  const ListingBounds standard{64 * MiB, 192 * MiB, 4};
  const ListingBounds small{64 * MiB, 100 * MiB, 4};
  const Case cases[] = {
      {"readers of one listing count it once, and once for each holder that keeps it",
       standard,
       {{0, "keep a 1 L 40", ""}, {0, "keep a 2 L 40", ""}, {0, "keep b 1 L 40", ""}, {0, "keep a 3 M 20", ""}},
       {"a/1", "a/2", "a/3", "b/1"},
       60,
       "a=60 b=40"},
      {"a holder's next listing never takes the place of one still being read",
       standard,
       {{0, "keep a 1 A 1", ""},
        {0, "keep a 2 B 1", ""},
        {0, "keep a 3 C 1", ""},
        {0, "keep a 4 D 1", ""},
        {5, "keep a 5 E 1", ""}},
       {"a/1", "a/2", "a/3", "a/4", "a/5"},
       5},
      {"listings nobody reads make room for the holder's next, the one read longest ago first",
       standard,
       {{0, "keep a 1 A 1", ""},
        {0, "keep a 2 B 1", ""},
        {1, "keep a 3 C 1", ""},
        {1, "keep a 4 D 1", ""},
        {5, "read a 1", "found"},
        {12, "keep a 5 E 1", ""}},
       {"a/1", "a/3", "a/4", "a/5"},
       4},
      {"a reading grows into the room of its holder's listings nobody reads, never of one being read",
       standard,
       {{0, "keep a 1 A 40", ""},
        {1, "grow a r1 30", "no"},
        {11, "grow a r1 30", "yes"},
        {11, "grow a r2 40", "no"},
        {12, "keep a 2 B 10", ""}},
       {"a/2"},
       40,
       "a=40"},
      {"a reading's bytes go once it ends",
       standard,
       {{0, "grow a r1 30", "yes"}, {0, "grow b r2 30", "yes"}, {1, "end r1", ""}, {1, "grow b r2 30", "yes"}},
       {},
       60,
       "b=60"},
      {"in all, listings nobody reads go first, whoever holds them",
       small,
       {{0, "keep a 1 A 30", ""}, {0, "keep b 1 B 50", ""}, {5, "read b 1", "found"}, {11, "grow c r 30", "yes"}},
       {"b/1"},
       80},
      {"then the holder that holds the most gives way to one that would hold less",
       small,
       {{0, "keep a 1 A 40", ""}, {0, "keep b 1 B 50", ""}, {1, "grow c r 20", "yes"}},
       {"a/1"},
       60},
      {"but never to one that would hold more",
       ListingBounds{64 * MiB, 80 * MiB, 4},
       {{0, "keep a 1 A 30", ""}, {0, "keep b 1 B 40", ""}, {1, "grow a r 20", "no"}},
       {"a/1", "b/1"},
       70},
      {"a listing others still read stays whole when one reader's last page is cut; the last reader "
       "to finish leaves only the page",
       standard,
       {{0, "keep a 1 A 10", ""},
        {0, "keep a 2 A 10", ""},
        {0, "keep b 1 A 10", ""},
        {1, "last a 1 P 1", ""},
        {1, "last b 1 P 1", ""},
        {2, "read a 2", "found"}},
       {"a/1", "a/2", "b/1"},
       10},
      {"... and then only the page",
       standard,
       {{0, "keep a 1 A 10", ""}, {0, "keep a 2 A 10", ""}, {1, "last a 1 P 1", ""}, {1, "last a 2 P 1", ""}},
       {"a/1", "a/2"},
       1},
      {"a leftover last page goes before listings still being read",
       standard,
       {{0, "keep a 1 A 1", ""},
        {0, "keep a 2 B 2", ""},
        {0, "keep a 3 C 3", ""},
        {0, "last a 3 P 1", ""},
        {0, "keep a 4 D 1", ""},
        {1, "keep a 5 E 1", ""}},
       {"a/1", "a/2", "a/4", "a/5"},
       5},
      {"nothing being read gives way unless enough room is made by it",
       standard,
       {{0, "keep b 1 A 30", ""},
        {0, "keep b 2 B 30", ""},
        {0, "grow a r1 64", "yes"},
        {0, "grow c r2 64", "yes"},
        {1, "grow d r3 60", "no"}},
       {"b/1", "b/2"},
       188,
       "a=64 b=60 c=64"},
      {"room held for a reading before it begins is its own: its holder's next reading can't have it, "
       "and the reading grows into it",
       standard,
       {{0, "hold a r1 40", "yes"},
        {0, "hold a r2 40", "no"},
        {1, "grow a r1 30", "yes"},
        {1, "grow a r1 20", "yes"},
        {1, "grow a r3 20", "no"}},
       {},
       50,
       "a=50"},
      {"a holder that took part in another's reading keeps the listing only when it has room for it",
       standard,
       {{0, "keep b 1 A 60", ""}, {0, "keep a 1 L 50", ""}, {0, "keep b 2 L 50", "no"}, {0, "keep a 2 L 50", ""}},
       {"a/1", "a/2", "b/1"},
       110,
       "a=50 b=60"},
      {"readers whose last pages began at different offsets each find theirs in what is left",
       standard,
       {{0, "keep a 1 A 10", ""},
        {0, "keep b 1 A 10", ""},
        {1, "last a 1 P 1 10", ""},
        {1, "last b 1 P 1 13", ""},
        {2, "read a 1 10", "found"},
        {2, "read b 1 13", "found"}},
       {},
       1,
       "a=1 b=1"},
      {"link holders together hold their part of the bound at most; a device takes its room from theirs, "
       "even from listings being read, and never loses its own being read to them",
       standard,
       {{0, "keep a 1 A 60", ""},
        {0, "keep L1 1 B 24", ""},
        {0, "keep L2 1 C 24", ""},
        {0, "keep L3 1 D 24", ""},
        {0, "keep M1 1 E 24", ""},
        {0, "keep M2 1 F 20", ""},
        {1, "grow c r 60", "yes"}},
       {"L3/1", "M1/1", "M2/1", "a/1"},
       188,
       "a=60 c=60"},
      {"a link holder takes a device's listing only when nobody reads it",
       small,
       {{0, "keep a 1 A 60", ""}, {0, "keep b 1 B 30", ""}, {1, "keep L1 1 C 20", "no"}, {11, "keep L1 1 C 20", ""}},
       {"L1/1", "b/1"},
       50},
      {"the sources of one block together hold three sources' worth; another block's aren't held back by them",
       standard,
       {{0, "keep L1 1 A 24", ""},
        {0, "keep L2 1 B 24", ""},
        {0, "keep L3 1 C 24", ""},
        {1, "keep L4 1 D 24", ""},
        {1, "keep M1 1 E 24", ""}},
       {"L2/1", "L3/1", "L4/1", "M1/1"},
       96},
      {"link holders that read one listing hold it once",
       standard,
       {{0, "keep L1 1 A 24", ""}, {0, "keep L2 1 A 24", ""}, {0, "keep L3 1 A 24", ""}, {0, "keep L4 1 A 24", ""},
        {0, "keep M1 1 A 24", ""}},
       {"L1/1", "L2/1", "L3/1", "L4/1", "M1/1"},
       24},
      {"a reading that took nothing ends soundly though its holder held nothing else meanwhile",
       standard,
       {{0, "grow a r1 0", "yes"}, {0, "keep b 1 A 1", ""}, {1, "end r1", ""}, {1, "grow a r2 10", "yes"}},
       {"b/1"},
       11,
       "a=10 b=1"},
  };
  auto who = [](const std::string& h) {
    return h[0] == 'L' || h[0] == 'M' ? ListingHolder::link(h, h.substr(0, 1)) : ListingHolder(h);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldListings held(c.bounds);
    std::set<std::string> everyone;
    std::map<std::string, std::shared_ptr<const int>> lists;
    std::map<std::string, size_t> sizes;
    std::map<std::string, uint64_t> readings;
    const Clock::TimePoint start{};
    Clock::TimePoint now = start;
    auto list = [&](const std::string& name) {
      auto& l = lists[name];
      if (!l) l = std::make_shared<const int>(3);
      return l;
    };
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.what);
      now = start + std::chrono::seconds(s.at);
      std::istringstream in(s.what);
      std::string op, holder, name, what;
      size_t size = 0;
      in >> op;
      std::string got;
      uint64_t at = 0;
      if (op == "keep") {
        in >> holder >> name >> what >> size;
        everyone.insert(holder + "/" + name);
        got = held.keep(who(holder), name, "folder", now, list(what), 3, size * MiB) ? "" : "no";
      } else if (op == "last") {
        in >> holder >> name >> what >> size;
        if (!(in >> at)) at = 2;
        // The page's memory is given back once the last who keeps it lets go of it.
        const HeldListings::CutFrom cut = [&](uint64_t, size_t room) -> std::optional<HeldListings::Piece> {
          if (size * MiB > room) return std::nullopt;
          const size_t bytes = size * MiB;
          auto page = std::shared_ptr<const int>(new int(3), [unfreed = held.unfreed(), bytes](const int* p) {
            delete p;
            unfreed->freed(bytes);
          });
          return HeldListings::Piece{page, 1, bytes};
        };
        held.keep_last_page(holder, name, at, cut);
      } else if (op == "read") {
        in >> holder >> name >> at;
        const auto found = held.find(holder, name, "folder", at, now);
        got = !found ? "gone" : found->from <= at ? "found" : "found past it";
      } else if (op == "hold") {
        in >> holder >> what >> size;
        const uint64_t r = readings.try_emplace(what, readings.size() + 1).first->second;
        got = held.reserve(r, who(holder), size * MiB, now) ? "yes" : "no";
      } else if (op == "grow") {
        in >> holder >> what >> size;
        const uint64_t r = readings.try_emplace(what, readings.size() + 1).first->second;
        got = held.grow(r, who(holder), size * MiB, now) ? "yes" : "no";
      } else {
        in >> what;
        held.end_reading(readings.at(what));
      }
      EXPECT_EQ(got, s.outcome);
      EXPECT_LE(held.bytes(), c.bounds.all_bytes);
      for (const char* h : {"L1", "L2", "L3", "L4", "M1", "M2", "M3"}) EXPECT_LE(held.bytes_of(h), c.bounds.link_bytes()) << h;
      for (const char* h : {"a", "b", "c", "d"}) EXPECT_LE(held.bytes_of(h), c.bounds.holder_bytes) << h;
    }
    EXPECT_EQ(held.bytes(), c.bytes * MiB);
    if (!std::string(c.holders).empty()) {
      std::string got;
      for (const char* h : {"a", "b", "c", "d"})
        if (held.bytes_of(h)) got += std::string(got.empty() ? "" : " ") + h + "=" + std::to_string(held.bytes_of(h) / MiB);
      EXPECT_EQ(got, c.holders);
    }
    std::vector<std::string> found;
    for (const auto& hn : everyone) {
      const auto slash = hn.find('/');
      if (held.find(hn.substr(0, slash), hn.substr(slash + 1), "folder", 2, now)) found.push_back(hn);
    }
    EXPECT_EQ(found, c.still);
    // A minute after they were last read, all kept listings are gone; readings stay.
    for (const auto& [_, r] : readings) held.end_reading(r);
    EXPECT_FALSE(held.find("a", std::nullopt, "folder", 0, now + HeldListings::kKeptFor));
    EXPECT_EQ(held.bytes(), 0u);
  }
}

// A listing let go of counts in all until its memory is really freed (a page in flight
// may hold it, and it is freed on a thread of its own): room for others comes then.
TEST(HeldListings, ListingsLetGoOfCountUntilFreed) {
  HeldListings held({64 * MiB, 100 * MiB, 4});
  const Clock::TimePoint now{};
  auto list = std::make_shared<const int>(1);
  held.unfreed()->count(60 * MiB);
  ASSERT_TRUE(held.keep("a", "1", "folder", now, list, 3, 60 * MiB));
  EXPECT_EQ(held.bytes(), 60 * MiB);
  // Expired, and let go of; a page in flight still holds it.
  const auto later = now + HeldListings::kKeptFor;
  EXPECT_FALSE(held.find("a", "1", "folder", 0, later));
  EXPECT_EQ(held.bytes(), 60 * MiB);
  EXPECT_FALSE(held.grow(1, "b", 50 * MiB, later));
  held.unfreed()->freed(60 * MiB);
  EXPECT_EQ(held.bytes(), 0u);
  EXPECT_TRUE(held.grow(1, "b", 50 * MiB, later));
  EXPECT_EQ(held.peak(), 60 * MiB);
}

// A listing that gives way is still in memory until whoever holds it last lets go of it
// and the thread that frees it has: in all, the room it leaves is there only then. An ask
// that needs that room is refused meanwhile (the listing goes all the same), and finds it
// once the memory is given back; one whose room doesn't depend on it is let in at once.
TEST(HeldListings, RoomInAllThatAListingGivesWayComesOnceItIsFreed) {
  struct Case {
    const char* what;
    const char* ask;  // "grow" or "hold"
    const char* holder;
    size_t mib;
    bool at_once;
  };
  const Case cases[] = {
      {"another device's listing nobody reads gives way to a reading", "grow", "c", 50, false},
      {"... and to the room held for a reading about to begin", "hold", "c", 50, false},
      {"a device's own listing nobody reads gives way to its reading, and in all there is no room beside it", "grow",
       "a", 50, false},
      {"what a device's own listing leaves room for beside it in all", "grow", "a", 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeldListings held({64 * MiB, 100 * MiB, 4});
    const Clock::TimePoint start{};
    // Two readings' listings, counted as each reading ends: a's, nobody reads by the time
    // of the ask, and b's, being read.
    auto a = std::make_shared<const int>(1), b = std::make_shared<const int>(2);
    ASSERT_TRUE(held.grow(1, "a", 40 * MiB, start));
    held.end_reading(1, 40 * MiB);
    ASSERT_TRUE(held.keep("a", "1", "folder", start, a, 3, 40 * MiB));
    ASSERT_TRUE(held.grow(2, "b", 20 * MiB, start));
    held.end_reading(2, 20 * MiB);
    ASSERT_TRUE(held.keep("b", "1", "folder", start, b, 3, 20 * MiB));
    const auto now = start + HeldListings::kReadFor;
    ASSERT_TRUE(held.find("b", "1", "folder", 0, now));
    auto ask = [&] {
      return std::string(c.ask) == "grow" ? held.grow(3, ListingHolder(c.holder), c.mib * MiB, now)
                                          : held.reserve(3, ListingHolder(c.holder), c.mib * MiB, now);
    };
    EXPECT_EQ(ask(), c.at_once);
    EXPECT_FALSE(held.find("a", "1", "folder", 0, now)) << "a's listing gave way";
    EXPECT_LE(held.peak(), 100 * MiB);
    // Its last owner lets go of it, and it is freed.
    a.reset();
    held.unfreed()->freed(40 * MiB);
    if (!c.at_once) {
      EXPECT_TRUE(ask());
    }
    EXPECT_EQ(held.bytes(), (20 + c.mib) * MiB);
    EXPECT_LE(held.peak(), 100 * MiB);
  }
}

// A reading's listing counts once, whoever asks for room meanwhile: as the reading's room
// while it is made, and from the reading's end on as the listing, until it is freed.
TEST(HeldListings, AReadingsListingCountsOnceFromBeingMadeUntilFreed) {
  const std::vector<protocol::Entry> entries(2'000, protocol::Entry{"a name too long to be held in place", false, 1, {}});
  const size_t bytes = server::bytes_of(entries);
  HeldListings held({64 * MiB, 2 * bytes, 4});
  const Clock::TimePoint now{};
  ASSERT_TRUE(held.grow(1, "a", bytes, now));
  auto made = server::held_items(entries, held.unfreed());
  ASSERT_EQ(made->bytes(), bytes);
  // Made, and its reading not ended yet: another device's reading takes the rest.
  EXPECT_TRUE(held.grow(2, "b", bytes, now));
  EXPECT_EQ(held.bytes(), 2 * bytes);
  held.end_reading(1, made->bytes());
  EXPECT_EQ(held.bytes(), 2 * bytes);
  ASSERT_TRUE(held.keep("a", "1", "folder", now, made, made->size(), made->bytes()));
  EXPECT_EQ(held.bytes(), 2 * bytes);
  // Let go of, and freed on the thread that frees listings.
  made.reset();
  EXPECT_FALSE(held.find("a", "1", "folder", 0, now + HeldListings::kKeptFor));
  settle_freed();
  EXPECT_EQ(held.bytes(), bytes);
  EXPECT_EQ(held.peak(), 2 * bytes);
}

// A last page is made beside the whole listing it replaces, which the page in flight
// still holds: it is kept only when the bound in all has room for both, and otherwise
// the reader keeps nothing. Either way the whole listing's memory is given back after.
TEST(HeldListings, ALastPageIsKeptOnlyWhenItFitsBesideItsWholeListing) {
  struct Case {
    const char* what;
    size_t page_mib;
    bool kept;
  };
  for (const Case& c : {Case{"room for the page", 1, true}, Case{"no room for it", 2, false}}) {
    SCOPED_TRACE(c.what);
    HeldListings held({64 * MiB, 100 * MiB, 4});
    const Clock::TimePoint now{};
    auto whole = std::make_shared<const int>(1), other = std::make_shared<const int>(2);
    held.unfreed()->count(60 * MiB);
    ASSERT_TRUE(held.keep("a", "1", "folder", now, whole, 3, 60 * MiB));
    held.unfreed()->count(39 * MiB);
    ASSERT_TRUE(held.keep("b", "2", "folder", now, other, 3, 39 * MiB));
    const HeldListings::CutFrom cut = [&](uint64_t, size_t room) -> std::optional<HeldListings::Piece> {
      if (c.page_mib * MiB > room) return std::nullopt;
      return HeldListings::Piece{std::make_shared<const int>(3), 1, c.page_mib * MiB};
    };
    held.keep_last_page("a", "1", 2, cut);
    EXPECT_LE(held.bytes(), 100 * MiB);
    EXPECT_EQ(held.find("a", "1", "folder", 2, now).has_value(), c.kept);
    held.unfreed()->freed(60 * MiB);
    EXPECT_EQ(held.bytes(), (39 + (c.kept ? c.page_mib : 0)) * MiB);
    EXPECT_LE(held.peak(), 100 * MiB);
  }
}

}  // namespace KV_UNITY_ID
}  // namespace kv::remote
