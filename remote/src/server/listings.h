#pragma once
// Paged listings, for paired devices (folders of the drives and of the catalogue) and
// for share-link holders alike. A first page reads the whole folder once, on the
// server's reading pool when the holder's turn comes (`Readings`), or takes part in a
// reading of the same folder already under way; the listing is kept under a name of its
// own for each reader while it may ask for more (`HeldListings`), and its later pages
// are cut from it. What the readings and the kept listings hold in memory is counted
// against the holder's bound and the bound in all; a reading that finds no room waits
// until there is.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/protocol/stream.h"
#include "remote/src/server/held_listings.h"
#include "remote/src/server/readings.h"
#include "remote/src/server/state.h"

namespace kv::remote {

// What an ask is told when its turn to read, or room for what it reads, didn't come in
// time, or its holder has too many asks waiting already.
inline constexpr const char* kBusyListingText = "the computer is busy listing other folders; try again";

struct ReadingWait;
struct PageWait;
struct RoomKeeper;

// The one owner of paged listings, under the server's lock. Each rule has one place:
// who may hold what in memory, and who gives way when room is needed (`held`); whose
// turn it is to read a whole folder, who joins whom, and who waits (`readings`); how
// long a wait lasts (kWaitLimit, ended by one timer at the next deadline, or when room
// may have been made: a listing freed, a reading ended, a listing no longer read); and
// which holder's page is cut next (a few at a time each, so that one holder's many
// readers at once take no more than their share of the server's time).
class Listings {
 public:
  // The longest an ask waits for its turn to read or for room: well within what the
  // mount and the clients wait for an answer.
  static constexpr std::chrono::seconds kWaitLimit{20};
  // A listing read lately for link holders is theirs to share while its folder is
  // unchanged (as its times say) and it is no older than this.
  static constexpr std::chrono::seconds kSharedFor{10};

  Listings();
  ~Listings();
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  HeldListings held;
  Readings readings;
  // The server is going (and its reading executor with it): no reading begins.
  bool stopped = false;

  // Asks held with `readings`, by ticket.
  std::map<Readings::Ticket, std::shared_ptr<ReadingWait>> waits;
  // Pages being cut and sent, by holder, and those that wait their turn.
  struct PageTurns {
    size_t out = 0;
    std::vector<std::shared_ptr<PageWait>> waiting;  // oldest first
  };
  std::map<std::string, PageTurns> page_turns;
  // The folder's times when a link holders' listing of it was read.
  struct Stamp {
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Recent {
    std::weak_ptr<const void> list;
    size_t size = 0;
    size_t bytes = 0;
    Clock::TimePoint read;
    Stamp stamp;
  };
  // Link holders' listings read lately, by key.
  std::map<std::string, Recent> recent;
  // The timer that ends waits at their deadlines and looks for room when kept listings
  // stop being read; made with the first ask, running while any waits.
  std::shared_ptr<RoomKeeper> keeper;
};

}  // namespace kv::remote

namespace kv::remote::server {

// One page, and the name of the listing it was cut from when pages may follow. It holds
// its holder's turn to have pages cut and written until it is let go of: its answer is
// written as JSON before that (`answer_json`), and sent after.
template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> listing;
  std::shared_ptr<void> turn = {};
};

// Pages of one holder cut and written at once; more wait their turn, so that a holder's
// many readers at once take their turns with other holders, not all the server's time.
inline constexpr size_t kPagesAtOnce = 1;

struct PageAsk {
  // Whom the listing is held for: a paired device, or a share link's source.
  ListingHolder holder;
  // What is listed; readings of one key under way at once are done once.
  std::string key;
  uint64_t offset = 0;
  // The listing the first page named, for a page past the first.
  std::optional<std::string> listing;
  size_t page = protocol::kListPage;
  // A page past the first that names no listing, when none of the key is kept, is cut
  // from a new reading (share links, whose offsets were always cut from a fresh one);
  // otherwise it fails as gone (`listing_gone`).
  bool read_when_gone = false;
};

// A page of the listing of `folder` (without symbolic links when `skip_links`).
// `asker`, when given, is the stream the answer goes to: a first page whose asker went
// away before its reading began reads nothing. A first page that gets neither its turn
// to read nor room within Listings::kWaitLimit fails with kBusyListingText.
asio::awaitable<Result<Page<protocol::Entry>>> folder_page(std::shared_ptr<State> state, PageAsk ask,
                                                           std::filesystem::path folder, bool skip_links,
                                                           protocol::SendStream* asker);
// A page of a folder of the catalogue, whose whole listing `list` gives, asking `room`
// before it takes each item into memory.
using CatalogList = std::function<Result<std::vector<protocol::CatalogItem>>(const CatalogRoom& room)>;
asio::awaitable<Result<Page<protocol::CatalogItem>>> catalog_page(std::shared_ptr<State> state, PageAsk ask,
                                                                  CatalogList list, protocol::SendStream* asker);

// Lock held. When the listings' timer looks next: the nearest deadline of an ask that
// waits and, while one waits for room, the next time a kept listing stops being read or
// expires; none while nothing waits.
std::optional<Clock::TimePoint> next_look(State& state);

// Lock held. The server is going: no reading begins, and every waiting ask is let go on.
void stop_listings(State& state);

// Makes the server's `on_freed` wake asks that wait for room when a listing's memory is
// given back. Set once, when the server starts.
void wake_when_freed(const std::shared_ptr<State>& state);

// The keys of the three kinds of listing.
std::string folder_key(const std::filesystem::path& folder);
std::string link_folder_key(const std::filesystem::path& folder);
std::string catalog_key(const std::string& drive, const std::string& path);

}  // namespace kv::remote::server
