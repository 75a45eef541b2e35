#include "remote/src/server/listings.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "remote/src/blocking.h"
#include "remote/src/server/folder_listing.h"

namespace kv::remote {

// A whole listing a reading made: the listing (a `server::Listed<T>`), its items, its
// bytes, and its folder's times before it was read (for link holders' listings).
struct Made {
  HeldListings::List list;
  size_t size = 0;
  size_t bytes = 0;
  std::optional<Listings::Stamp> stamp;
};

struct ReadingWait {
  explicit ReadingWait(const asio::any_io_executor& ex) : wake(ex, 1) {}
  // A wake sent before the waiter parks is kept.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
  ListingHolder holder{std::string()};
  // A listing of at least this many items is kept for its reader.
  size_t page = 0;
  // The outcome of the reading it began or joined, and the name it is kept under.
  std::optional<Result<Made>> outcome;
  std::optional<std::string> name;
  bool running = false;  // its reading is under way
  bool gone = false;     // its asker went away
  bool ended = false;    // its waiter ended
  void notify() { wake.try_send(asio::error_code{}, true); }
};

struct PageWait {
  explicit PageWait(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
  bool given = false;
  void notify() { wake.try_send(asio::error_code{}, true); }
};

// The one timer of the listings, on a strand of its own: it wakes at the next deadline of
// an ask that waits, or, while one waits for room, when a kept listing stops being read or
// expires. Whatever changes what waits or what is held re-arms it under the server's lock
// (`rearm`); the timer itself is touched only on its strand.
struct RoomKeeper {
  RoomKeeper(const asio::any_io_executor& ex, std::weak_ptr<State> s)
      : state(std::move(s)), strand(asio::make_strand(ex)), timer(strand) {}
  std::weak_ptr<State> state;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // Under the server's lock: whether its loop runs, when it looks next (none once it has
  // ended), and when it last looked for room.
  bool running = false;
  std::optional<Clock::TimePoint> armed;
  Clock::TimePoint looked{};
};

Listings::Listings() = default;
Listings::~Listings() = default;

}  // namespace kv::remote

namespace kv::remote::server {

namespace {

using namespace std::chrono_literals;

// KV_TRY for coroutines.
#define KV_TRY_LISTING(decl, expr)                                  \
  auto KV_CONCAT(kv_try_listing_, __LINE__) = (expr);               \
  if (!KV_CONCAT(kv_try_listing_, __LINE__).ok())                   \
    co_return std::move(KV_CONCAT(kv_try_listing_, __LINE__)).error(); \
  decl = std::move(KV_CONCAT(kv_try_listing_, __LINE__)).value()

// How often the keeper reads a clock other than the system's, which no timer follows.
constexpr auto kClockSlice = 20ms;

template <class T>
using Read = std::function<Result<std::shared_ptr<const Listed<T>>>(const Grow&)>;
// The folder's times, when it is one whose listings link holders may share.
using StampOf = std::function<std::optional<Listings::Stamp>()>;

Error too_many() { return Error("the folder holds too many entries to be listed"); }
Error busy() { return Error(kBusyListingText, ErrorKind::TimedOut); }

// A name no listing of this server had: a count from a random start, so that a reader
// of a listing kept before the server started again finds nothing under its name.
std::string new_listing_name() {
  static std::atomic<uint64_t> next{(uint64_t{std::random_device()()} << 32) ^ std::random_device()()};
  char name[17];
  std::snprintf(name, sizeof name, "%016" PRIx64, next.fetch_add(1));
  return name;
}

// Lock held. Asks the kept listings for room for an ask's reading; room found is held
// for the reading about to begin.
Readings::Room room(State& state) {
  return [&state](Readings::Ticket t, size_t bytes) {
    auto& l = *state.listings;
    return l.held.reserve(t, l.waits.at(t)->holder, bytes, state.clock->now());
  };
}

// Lock held. Wakes those whose turn came.
void wake(State& state, const std::vector<Readings::Ticket>& turns) {
  for (auto r : turns) state.listings->waits.at(r)->notify();
}

void rearm(State& state);

// Lock held. Room may have been made: asks that waited for it may read.
void room_freed(State& state) {
  auto& l = *state.listings;
  if (l.readings.waiting_for_room()) wake(state, l.readings.retry(state.clock->now(), room(state)));
  rearm(state);
}

// Lock held. When the keeper must look next: the next deadline of a waiting ask, and,
// while one waits for room, the first time since it last looked that a kept listing
// stops being read or expires (past already when it is late).
std::optional<Clock::TimePoint> next_look(State& state, const RoomKeeper& k) {
  auto& l = *state.listings;
  auto until = l.readings.next_deadline();
  if (l.readings.waiting_for_room()) {
    const auto change = l.held.next_change(k.looked);
    if (change && (!until || *change < *until)) until = change;
  }
  return until;
}

// Lock held. The ask `t` is given up before its reading began: those whose turn came
// with it are woken.
void reading_left(State& state, Readings::Ticket t) {
  auto& l = *state.listings;
  // Room held for its reading is free again.
  l.held.end_reading(t);
  wake(state, l.readings.leave(t, state.clock->now(), room(state)));
  l.waits.erase(t);
  rearm(state);
}

// Lock held. Asks whose deadline passed while they waited are told the computer is
// busy, and leave.
void end_expired(State& state) {
  auto& l = *state.listings;
  for (auto t : l.readings.expired(state.clock->now())) {
    auto w = l.waits.find(t);
    if (w == l.waits.end()) continue;
    auto wait = w->second;
    wait->outcome = busy();
    reading_left(state, t);
    wait->notify();
  }
}

// On the keeper's strand, while anything waits: ends waits at their deadlines, and looks
// for room when a kept listing stopped being read or expired since it last looked. It
// ends once nothing waits, and `rearm` starts it again.
asio::awaitable<void> keep_time(std::shared_ptr<RoomKeeper> k) {
  // It is started under the server's lock, and may be started on the spot.
  co_await asio::post(k->strand, asio::use_awaitable);
  for (;;) {
    bool system = true;
    Clock::TimePoint until;
    {
      auto state = k->state.lock();
      if (!state) co_return;
      std::lock_guard lock(state->mu);
      auto& l = *state->listings;
      const auto now = state->clock->now();
      // It looks now: what changes meanwhile is seen below.
      k->armed = now;
      end_expired(*state);
      if (l.readings.waiting_for_room()) {
        const auto change = l.held.next_change(k->looked);
        if (change && *change <= now) room_freed(*state);
      }
      k->looked = now;
      k->armed = next_look(*state, *k);
      if (!k->armed) {
        k->running = false;
        co_return;
      }
      until = *k->armed;
      system = state->clock == &system_clock();
    }
    // Armed on the strand, as every wake `rearm` posts is run there after it: none is lost.
    if (system) {
      k->timer.expires_at(until);
    } else {
      k->timer.expires_after(kClockSlice);
    }
    asio::error_code ec;
    co_await k->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Lock held. What waits or what is held changed: the keeper runs while anything waits,
// and looks by the next deadline and the next change of room, so that no ask waits with
// nothing due to look at it.
void rearm(State& state) {
  auto k = state.listings->keeper;
  if (!k) return;
  const auto next = next_look(state, *k);
  if (!next) return;  // a keeper that runs sees this when it looks next, and ends
  if (!k->running) {
    k->running = true;
    k->armed = next;
    asio::co_spawn(k->strand, keep_time(k), asio::detached);
    return;
  }
  if (k->armed && *k->armed <= *next) return;
  k->armed = next;
  asio::post(k->strand, [k] { k->timer.cancel(); });
}

// Lock held. A listing made for link holders may be shared by those that ask for the
// same folder next, while it is unchanged.
void note_for_links(State& state, const std::string& key, const Made& made) {
  auto& l = *state.listings;
  const auto now = state.clock->now();
  std::erase_if(l.recent, [&](const auto& r) {
    return now - r.second.read >= Listings::kSharedFor || r.second.list.expired();
  });
  if (made.stamp) l.recent[key] = Listings::Recent{made.list, made.size, made.bytes, now, *made.stamp};
}

// Lock held. The reading of `t` ended with `outcome`: its asker and those who joined it
// take it, each keeping the listing under a name of its own while it may ask for more,
// and those whose turn came are woken. The reading's holder was charged for the listing
// as it grew; one who joined keeps it only when its holder has room for it. One that
// has none still gets its first page and a name, under which nothing is kept: its next
// page finds the listing gone, and it lists the folder again, from its own room.
void reading_ended(State& state, Readings::Ticket t, const std::string& key, const Result<Made>& outcome) {
  auto& l = *state.listings;
  const auto now = state.clock->now();
  // The room held for it, when it never began (a reading that ran has given back its room
  // already, as what it made came into the listings' care).
  l.held.end_reading(t);
  if (outcome && l.waits.at(t)->holder.is_link()) note_for_links(state, key, *outcome);
  std::vector<Readings::Ticket> takers{t};
  for (auto j : l.readings.joined(t)) takers.push_back(j);
  for (auto w : takers) {
    auto node = l.waits.extract(w);
    auto& wait = *node.mapped();
    if (outcome && outcome->size >= wait.page && !wait.ended) {
      wait.name = new_listing_name();
      (void)l.held.keep(wait.holder, *wait.name, key, now, outcome->list, outcome->size, outcome->bytes);
    }
    wait.outcome = outcome;
    wait.running = false;
    wait.notify();
  }
  wake(state, l.readings.end(t, now, room(state)).reading);
  rearm(state);
}

// Lock held. The reading of `t` stopped for want of room after asking for `asked`
// bytes in all: unless that is more than its holder may ever hold, it and those who
// joined it wait for that much room, and read again once it is there.
void stopped_for_room(State& state, Readings::Ticket t, const std::string& key, size_t asked) {
  auto& l = *state.listings;
  auto& wait = *l.waits.at(t);
  if (asked > l.held.bound_of(wait.holder) || asked > l.held.bounds().all_bytes) {
    reading_ended(state, t, key, too_many());
    return;
  }
  wait.running = false;
  wake(state, l.readings.again(t, asked, state.clock->now(), room(state)));
  if (wait.ended) {
    reading_left(state, t);
  } else {
    wait.notify();
  }
  rearm(state);
}

template <class T>
Result<Made> made_by(const Read<T>& read, const Grow& grow) {
  KV_TRY(std::shared_ptr<const Listed<T>> list, read(grow));
  const size_t size = list->size(), bytes = list->bytes();
  return Made{HeldListings::List(std::move(list)), size, bytes, std::nullopt};
}

// Lock held. Begins the reading of `t` by `read` on the reading executor, where it ends
// the reading when done, whoever still waits for it: its memory is asked for as it
// grows, charged to the ask's holder. Once the server is going none begins: the reading
// ends at once.
template <class T>
void begin_reading(const std::shared_ptr<State>& state, Readings::Ticket t, const std::string& key, Read<T> read,
                   StampOf stamp) {
  auto& l = *state->listings;
  auto& wait = *l.waits.at(t);
  wait.running = true;
  if (l.stopped) {
    reading_ended(*state, t, key, Error("the server is stopping"));
    return;
  }
  auto pool = state->reading ? state->reading : state->blocking;
  asio::post(pool, [state, t, key, holder = wait.holder, read = std::move(read), stamp = std::move(stamp)] {
    size_t asked = 0;
    bool refused = false;
    const Grow grow = [&](size_t bytes) {
      std::lock_guard lock(state->mu);
      asked += bytes;
      if (state->listings->held.grow(t, holder, bytes, state->clock->now())) return true;
      refused = true;
      return false;
    };
    // The folder's times before it is read: a change after them shows in them later.
    std::optional<Listings::Stamp> before = stamp ? stamp() : std::nullopt;
    std::function<Result<Made>()> job = [&] { return made_by<T>(read, grow); };
    // What a reading stopped part way had taken is freed here, before its room is given back.
    Result<Made> outcome = guarded(job);
    if (outcome) outcome->stamp = before;
    std::lock_guard lock(state->mu);
    // The listing made counts in all from when the reading's room is given back, in the
    // same step: never as both, nor as neither, whoever looks meanwhile.
    state->listings->held.end_reading(t, outcome ? outcome->bytes : 0);
    if (refused) {
      stopped_for_room(*state, t, key, asked);
    } else {
      reading_ended(*state, t, key, outcome);
    }
  });
}

// An ask held with Readings, which leaves when its waiter ends while its reading isn't
// under way (a reading under way ends by itself).
class HeldAsk {
 public:
  HeldAsk(std::shared_ptr<State> state, Readings::Ticket t, std::shared_ptr<ReadingWait> wait)
      : state_(std::move(state)), t_(t), wait_(std::move(wait)) {}
  HeldAsk(const HeldAsk&) = delete;
  HeldAsk& operator=(const HeldAsk&) = delete;
  ~HeldAsk() {
    std::lock_guard lock(state_->mu);
    wait_->ended = true;
    if (!wait_->running && state_->listings->waits.count(t_)) reading_left(*state_, t_);
  }

 private:
  std::shared_ptr<State> state_;
  Readings::Ticket t_;
  std::shared_ptr<ReadingWait> wait_;
};

// Tells the waiter of an ask once its asker went away (nothing could reach it any more).
asio::awaitable<void> watch_asker(asio::awaitable<void> ended, std::weak_ptr<State> state,
                                  std::weak_ptr<ReadingWait> wait) {
  co_await std::move(ended);
  auto s = state.lock();
  auto w = wait.lock();
  if (!s || !w) co_return;
  std::lock_guard lock(s->mu);
  w->gone = true;
  w->notify();
}

// A whole listing of `ask.key` for its holder, by `read` on the reading executor when
// the holder's turn comes, or the outcome of a reading of the same already held; and
// the name it is kept under for this reader, when it is. An ask whose asker goes away
// (its stream `asker` ends) before its reading begins leaves; one that neither reads nor
// joins a reading under way within Listings::kWaitLimit fails as busy.
template <class T>
struct Whole {
  std::shared_ptr<const Listed<T>> list;
  std::optional<std::string> name;
};

// A link holder's listing of the same folder read lately, the folder unchanged since,
// kept for this holder too (when it has room): held once for all of them.
template <class T>
std::optional<Whole<T>> shared_listing(State& state, const PageAsk& ask, const Listings::Stamp& stamp) {
  auto& l = *state.listings;
  const auto now = state.clock->now();
  auto r = l.recent.find(ask.key);
  if (r == l.recent.end() || now - r->second.read >= Listings::kSharedFor || !(r->second.stamp == stamp))
    return std::nullopt;
  auto list = r->second.list.lock();
  if (!list) return std::nullopt;
  Whole<T> whole{std::static_pointer_cast<const Listed<T>>(list), std::nullopt};
  if (r->second.size >= ask.page) {
    auto name = new_listing_name();
    if (l.held.keep(ask.holder, name, ask.key, now, list, r->second.size, r->second.bytes)) whole.name = name;
    rearm(state);
  }
  return whole;
}

template <class T>
asio::awaitable<Result<Whole<T>>> read_whole(std::shared_ptr<State> state, PageAsk ask, Read<T> read,
                                             protocol::SendStream* asker, StampOf stamp) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<Listings::Stamp> now_stamp = ask.holder.is_link() && stamp ? stamp() : std::nullopt;
  auto wait = std::make_shared<ReadingWait>(ex);
  wait->holder = ask.holder;
  wait->page = ask.page;
  std::optional<Readings::Ticket> asked;
  {
    std::lock_guard lock(state->mu);
    if (now_stamp) {
      if (auto whole = shared_listing<T>(*state, ask, *now_stamp)) co_return std::move(*whole);
    }
    auto& l = *state->listings;
    const auto now = state->clock->now();
    asked = l.readings.ask(ask.holder.id, ask.key, now, now + Listings::kWaitLimit, ask.holder.is_link());
    if (asked) {
      l.waits.emplace(*asked, wait);
      if (!l.keeper) l.keeper = std::make_shared<RoomKeeper>(ex, state);
      rearm(*state);
    }
  }
  // A holder with too many asks waiting already is told at once.
  if (!asked) co_return busy();
  const Readings::Ticket t = *asked;
  HeldAsk held(state, t, wait);
  bool watched = false;
  for (;;) {
    bool waits = false;
    {
      std::lock_guard lock(state->mu);
      if (wait->outcome) {
        const Result<Made>& o = *wait->outcome;
        if (!o) co_return o.error();
        co_return Whole<T>{std::static_pointer_cast<const Listed<T>>(o->list), wait->name};
      }
      if (wait->gone) co_return Error("the asker went away");
      if (!wait->running && state->listings->readings.turn(t) == Readings::Turn::Read) {
        begin_reading<T>(state, t, ask.key, read, stamp);
        continue;
      }
      waits = !wait->running;
    }
    // An ask that waits is watched: one whose reading is under way would gain nothing by it.
    if (!watched && waits && asker) {
      if (auto ended = asker->ended())
        asio::co_spawn(ex, watch_asker(std::move(*ended), state, wait), asio::detached);
      watched = true;
    }
    asio::error_code ec;
    (void)co_await wait->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Lock held. One of the holder's turns to have a page cut and sent is over: the next that
// waits takes it.
void turn_over(State& state, const std::string& holder) {
  auto& turns_of = state.listings->page_turns;
  auto it = turns_of.find(holder);
  if (it == turns_of.end()) return;
  auto& turns = it->second;
  --turns.out;
  while (turns.out < kPagesAtOnce && !turns.waiting.empty()) {
    auto next = std::move(turns.waiting.front());
    turns.waiting.erase(turns.waiting.begin());
    next->given = true;
    ++turns.out;
    next->notify();
  }
  if (turns.out == 0 && turns.waiting.empty()) turns_of.erase(it);
}

// The holder's turn to have a page cut and sent, held until the token is let go of.
asio::awaitable<std::shared_ptr<void>> page_turn(std::shared_ptr<State> state, std::string holder) {
  auto wait = std::make_shared<PageWait>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mu);
    auto& turns = state->listings->page_turns[holder];
    if (turns.out < kPagesAtOnce) {
      ++turns.out;
      wait->given = true;
    } else {
      turns.waiting.push_back(wait);
    }
  }
  // A waiter that goes before its turn came gives up its place, or the turn it was given.
  struct Leaving {
    std::shared_ptr<State> state;
    std::string holder;
    std::shared_ptr<PageWait> wait;
    bool taken = false;
    ~Leaving() {
      if (taken) return;
      std::lock_guard lock(state->mu);
      auto& turns_of = state->listings->page_turns;
      if (wait->given) {
        turn_over(*state, holder);
      } else if (auto it = turns_of.find(holder); it != turns_of.end()) {
        std::erase(it->second.waiting, wait);
      }
    }
  } leaving{state, holder, wait};
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (wait->given) break;
    }
    asio::error_code ec;
    (void)co_await wait->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  leaving.taken = true;
  co_return std::shared_ptr<void>(nullptr, [state, holder](void*) {
    std::lock_guard lock(state->mu);
    turn_over(*state, holder);
  });
}

// A page past the first, cut from the listing found for it (which begins at or before
// the offset asked for). The last page stays kept on its own, for a reader whose answer
// was lost, when there is room for it.
template <class T>
Page<T> later_page(State& state, const PageAsk& ask, const HeldListings::Found& found) {
  const auto list = std::static_pointer_cast<const Listed<T>>(found.list);
  Page<T> out{list->cut(ask.offset - found.from, ask.page), found.name};
  // A full page leaves the reader asking for the next, empty or not.
  if (out.items.size() < ask.page && !found.last_page) {
    std::lock_guard lock(state.mu);
    auto& held = state.listings->held;
    // This page, or the rest of the listing from an earlier offset for other readers' last
    // pages too; made (and counted as it is kept) only when it fits.
    const HeldListings::CutFrom cut = [&](uint64_t from, size_t room) -> std::optional<HeldListings::Piece> {
      std::vector<T> items =
          from == ask.offset ? out.items : list->cut(std::max(from, found.from) - found.from, list->size());
      if (bytes_of(items) > room) return std::nullopt;
      auto page = held_items(std::move(items), held.unfreed());
      const size_t size = page->size(), bytes = page->bytes();
      return HeldListings::Piece{std::move(page), size, bytes};
    };
    held.keep_last_page(ask.holder.id, found.name, ask.offset, cut);
    room_freed(state);
  }
  return out;
}

template <class T>
asio::awaitable<Result<Page<T>>> page_of(std::shared_ptr<State> state, PageAsk ask, Read<T> read,
                                         protocol::SendStream* asker, StampOf stamp) {
  // The asked page of the kept listing `name`, cut in the holder's turn, if it is kept.
  auto kept_page = [&](const std::optional<std::string>& name, std::shared_ptr<void>& turn) -> std::optional<Page<T>> {
    std::optional<HeldListings::Found> found;
    {
      std::lock_guard lock(state->mu);
      found = state->listings->held.find(ask.holder.id, name, ask.key, ask.offset, state->clock->now());
    }
    // An offset before where the listing begins is nowhere in it.
    if (!found || ask.offset < found->from) return std::nullopt;
    Page<T> page = later_page<T>(*state, ask, *found);
    page.turn = std::move(turn);
    return page;
  };
  if (ask.offset > 0) {
    auto turn = co_await page_turn(state, ask.holder.id);
    if (auto page = kept_page(ask.listing, turn)) co_return std::move(*page);
    if (ask.listing || !ask.read_when_gone) co_return protocol::listing_gone();
  }
  KV_TRY_LISTING(Whole<T> whole, co_await read_whole<T>(state, ask, std::move(read), asker, std::move(stamp)));
  auto turn = co_await page_turn(state, ask.holder.id);
  if (ask.offset > 0 && whole.name) {
    // A new reading for a page past the first: the page is cut from its kept listing.
    if (auto page = kept_page(whole.name, turn)) co_return std::move(*page);
  }
  co_return Page<T>{whole.list->cut(ask.offset, ask.page), whole.name, std::move(turn)};
}

std::shared_ptr<Unfreed> unfreed_of(State& state) {
  std::lock_guard lock(state.mu);
  return state.listings->held.unfreed();
}

}  // namespace

std::string folder_key(const std::filesystem::path& folder) { return "folder\n" + folder.string(); }
std::string link_folder_key(const std::filesystem::path& folder) { return "link folder\n" + folder.string(); }
std::string catalog_key(const std::string& drive, const std::string& path) {
  return "catalog\n" + drive + '\n' + path;
}

std::optional<Clock::TimePoint> next_look(State& state) {
  const auto& k = state.listings->keeper;
  return k ? next_look(state, *k) : std::nullopt;
}

// Lock held. The server is going: no reading begins, and every ask that waits (for its
// turn to read, for room, or for its turn to have a page cut) is let go on at once. A
// waiter holds the server's state, and the state the waiter: left waiting, neither would
// ever be freed.
void stop_listings(State& state) {
  auto& l = *state.listings;
  l.stopped = true;
  for (auto& [ticket, wait] : l.waits) {
    if (wait->running || wait->outcome) continue;
    wait->outcome = Result<Made>(Error("the server is stopping"));
    wait->notify();
  }
  for (auto& [holder, turns] : l.page_turns) {
    for (auto& wait : turns.waiting) {
      wait->given = true;
      ++turns.out;
      wait->notify();
    }
    turns.waiting.clear();
  }
}

void wake_when_freed(const std::shared_ptr<State>& state) {
  std::weak_ptr<State> weak = state;
  unfreed_of(*state)->on_freed([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      room_freed(*s);
    }
  });
}

asio::awaitable<Result<Page<protocol::Entry>>> folder_page(std::shared_ptr<State> state, PageAsk ask,
                                                           std::filesystem::path folder, bool skip_links,
                                                           protocol::SendStream* asker) {
  Read<protocol::Entry> read = [folder, skip_links, unfreed = unfreed_of(*state)](
                                   const Grow& grow) -> Result<std::shared_ptr<const Listed<protocol::Entry>>> {
    KV_TRY(std::shared_ptr<const FolderListing> listing, FolderListing::read(folder, skip_links, grow, unfreed));
    return std::shared_ptr<const Listed<protocol::Entry>>(std::move(listing));
  };
  // Link holders share a listing of a folder whose times haven't changed since it was read.
  StampOf stamp;
  if (ask.holder.is_link()) {
    stamp = [folder]() -> std::optional<Listings::Stamp> {
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
      auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
      return Listings::Stamp{ns(st.st_mtim), ns(st.st_ctim)};
    };
  }
  auto page =
      co_await page_of<protocol::Entry>(std::move(state), std::move(ask), std::move(read), asker, std::move(stamp));
  co_return page;
}

asio::awaitable<Result<Page<protocol::CatalogItem>>> catalog_page(std::shared_ptr<State> state, PageAsk ask,
                                                                  CatalogList list, protocol::SendStream* asker) {
  Read<protocol::CatalogItem> read = [list = std::move(list), unfreed = unfreed_of(*state)](
                                         const Grow& grow) -> Result<std::shared_ptr<const Listed<protocol::CatalogItem>>> {
    // Room for each item is asked before the index gives it; what the vector holds beyond
    // that, after.
    // Room is asked for a few items at a time, so that the server's lock isn't taken for each.
    constexpr size_t kAhead = size_t{64} << 10;
    size_t taken = 0, granted = 0;
    const CatalogRoom room = [&](const protocol::CatalogItem& item) {
      taken += bytes_of(item);
      if (taken <= granted) return true;
      const size_t more = std::max(taken - granted, kAhead);
      if (!grow(more)) return false;
      granted += more;
      return true;
    };
    KV_TRY(std::vector<protocol::CatalogItem> items, list(room));
    const size_t bytes = bytes_of(items);
    if (bytes > granted && !grow(bytes - granted)) return Error("no room");
    return held_items(std::move(items), unfreed);
  };
  auto page = co_await page_of<protocol::CatalogItem>(std::move(state), std::move(ask), std::move(read), asker, {});
  co_return page;
}

}  // namespace kv::remote::server
