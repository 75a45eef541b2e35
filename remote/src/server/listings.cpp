#include "remote/src/server/listings.h"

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
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "remote/src/blocking.h"
#include "remote/src/server/folder_listing.h"

namespace kv::remote {

// A whole listing a reading made: the listing (a `server::Listed<T>`), its items and
// its bytes.
struct Made {
  HeldListings::List list;
  size_t size = 0;
  size_t bytes = 0;
};

struct ReadingWait {
  explicit ReadingWait(const asio::any_io_executor& ex) : wake(ex, 1) {}
  // A wake sent before the waiter parks is kept.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
  std::string holder;
  // A listing of at least this many items is kept for its reader.
  size_t page = 0;
  // The outcome of the reading it began or joined, and the name it is kept under.
  std::optional<Result<Made>> outcome;
  std::optional<std::string> name;
  bool running = false;  // its reading is under way
  bool gone = false;     // its asker went away
  bool ended = false;    // its waiter ended
  bool ticking = false;  // it waits for room, and is woken now and then to look again
  void notify() { wake.try_send(asio::error_code{}, true); }
};

struct PageWait {
  explicit PageWait(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
  bool given = false;
  void notify() { wake.try_send(asio::error_code{}, true); }
};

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

// How often an ask that waits for room looks whether some was made: listings stop
// being read as time passes, which nothing else tells.
constexpr auto kRoomLook = 100ms;

template <class T>
using Read = std::function<Result<std::shared_ptr<const Listed<T>>>(const Grow&)>;

Error too_many() { return Error("the folder holds too many entries to be listed"); }

// A name no listing of this server had: a count from a random start, so that a reader
// of a listing kept before the server started again finds nothing under its name.
std::string new_listing_name() {
  static std::atomic<uint64_t> next{(uint64_t{std::random_device()()} << 32) ^ std::random_device()()};
  char name[17];
  std::snprintf(name, sizeof name, "%016" PRIx64, next.fetch_add(1));
  return name;
}

// Lock held. Asks Readings to make room through the kept listings; room found is held
// for the reading about to begin.
Readings::Room room(State& state) {
  return [&state](Readings::Ticket t, const std::string& holder, size_t bytes) {
    return state.listings.reserve(t, holder, bytes, state.clock->now());
  };
}

// Lock held. Wakes those whose turn came.
void wake(State& state, const std::vector<Readings::Ticket>& turns) {
  for (auto r : turns) state.reading_waits.at(r)->notify();
}

// Lock held. Room may have been made: asks that waited for it may read.
void room_freed(State& state) {
  if (state.readings.waiting_for_room()) wake(state, state.readings.retry(state.clock->now(), room(state)));
}

// Lock held. The reading of `t` ended with `outcome`: its asker and those who joined it
// take it, each keeping the listing under a name of its own while it may ask for more,
// and those whose turn came are woken. The reading's holder was charged for the listing
// as it grew; one who joined keeps it only when its holder has room for it. One that
// has none still gets its first page and a name, under which nothing is kept: its next
// page finds the listing gone, and it lists the folder again, from its own room.
void reading_ended(State& state, Readings::Ticket t, const std::string& key, const Result<Made>& outcome) {
  const auto now = state.clock->now();
  // What the reading held is the kept listing's from now on.
  state.listings.end_reading(t);
  std::vector<Readings::Ticket> takers{t};
  for (auto j : state.readings.joined(t)) takers.push_back(j);
  for (auto w : takers) {
    auto node = state.reading_waits.extract(w);
    auto& wait = *node.mapped();
    if (outcome && outcome->size >= wait.page && !wait.ended) {
      wait.name = new_listing_name();
      (void)state.listings.keep(wait.holder, *wait.name, key, now, outcome->list, outcome->size, outcome->bytes);
    }
    wait.outcome = outcome;
    wait.running = false;
    wait.notify();
  }
  wake(state, state.readings.end(t, now, room(state)).reading);
}

// Lock held. The ask `t` is given up before its reading began: those whose turn came
// with it are woken.
void reading_left(State& state, Readings::Ticket t) {
  // Room held for its reading is free again.
  state.listings.end_reading(t);
  wake(state, state.readings.leave(t, state.clock->now(), room(state)));
  state.reading_waits.erase(t);
}

// Lock held. The reading of `t` stopped for want of room after asking for `asked`
// bytes in all: unless that is more than a holder may ever hold, it and those who
// joined it wait for that much room, and read again once it is there.
void stopped_for_room(State& state, Readings::Ticket t, const std::string& key, size_t asked) {
  state.listings.end_reading(t);
  const auto& bounds = state.listings.bounds();
  if (asked > bounds.holder_bytes || asked > bounds.all_bytes) {
    reading_ended(state, t, key, too_many());
    return;
  }
  auto& wait = *state.reading_waits.at(t);
  wait.running = false;
  const auto now = state.clock->now();
  // Those who joined wait for room with it; each of them looks for room from now on, as
  // it may have to go on without this one.
  const auto joined = state.readings.joined(t);
  wake(state, state.readings.again(t, asked, now, room(state)));
  wake(state, joined);
  if (wait.ended) {
    reading_left(state, t);
  } else {
    wait.notify();
  }
}

template <class T>
Result<Made> made_by(const Read<T>& read, const Grow& grow) {
  KV_TRY(std::shared_ptr<const Listed<T>> list, read(grow));
  const size_t size = list->size(), bytes = list->bytes();
  return Made{HeldListings::List(std::move(list)), size, bytes};
}

// Lock held. Begins the reading of `t` by `read` on the reading executor, where it ends
// the reading when done, whoever still waits for it: its memory is asked for as it
// grows, charged to the ask's holder. Once the server is going none begins: the reading
// ends at once.
template <class T>
void begin_reading(const std::shared_ptr<State>& state, Readings::Ticket t, const std::string& key, Read<T> read) {
  state->reading_waits.at(t)->running = true;
  if (state->readings_stopped) {
    reading_ended(*state, t, key, Error("the server is stopping"));
    return;
  }
  auto pool = state->reading ? state->reading : state->blocking;
  asio::post(pool, [state, t, key, holder = state->readings.device_of(t), read = std::move(read)] {
    size_t asked = 0;
    bool refused = false;
    const Grow grow = [&](size_t bytes) {
      std::lock_guard lock(state->mu);
      asked += bytes;
      if (state->listings.grow(t, holder, bytes, state->clock->now())) return true;
      refused = true;
      return false;
    };
    std::function<Result<Made>()> job = [&] { return made_by<T>(read, grow); };
    // What a reading stopped part way had taken is freed here, before its room is given back.
    const Result<Made> outcome = guarded(job);
    std::lock_guard lock(state->mu);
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
    if (!wait_->running && state_->reading_waits.count(t_)) reading_left(*state_, t_);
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

// While the ask `t` waits for room, looks now and then whether some was made.
asio::awaitable<void> look_for_room(std::weak_ptr<State> state, std::weak_ptr<ReadingWait> wait, Readings::Ticket t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kRoomLook);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto s = state.lock();
    auto w = wait.lock();
    if (!s || !w) co_return;
    std::lock_guard lock(s->mu);
    if (w->ended || w->outcome || !s->reading_waits.count(t) || !s->readings.waits_for_room(t)) {
      w->ticking = false;
      co_return;
    }
    room_freed(*s);
  }
}

// A whole listing of `ask.key` for its holder, by `read` on the reading executor when
// the holder's turn comes, or the outcome of a reading of the same already under way;
// and the name it is kept under for this reader, when it is. An ask whose asker goes
// away (its stream `asker` ends) before its reading begins leaves.
template <class T>
struct Whole {
  std::shared_ptr<const Listed<T>> list;
  std::optional<std::string> name;
};

template <class T>
asio::awaitable<Result<Whole<T>>> read_whole(std::shared_ptr<State> state, PageAsk ask, Read<T> read,
                                             protocol::SendStream* asker) {
  const auto ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<ReadingWait>(ex);
  wait->holder = ask.holder;
  wait->page = ask.page;
  Readings::Ticket t;
  {
    std::lock_guard lock(state->mu);
    t = state->readings.ask(ask.holder, ask.key, state->clock->now());
    state->reading_waits.emplace(t, wait);
  }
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
      const auto turn = state->readings.turn(t);
      if (!wait->running && turn == Readings::Turn::Read) {
        begin_reading<T>(state, t, ask.key, read);
        continue;
      }
      waits = !wait->running;
      if (state->readings.waits_for_room(t) && !wait->ticking) {
        wait->ticking = true;
        asio::co_spawn(ex, look_for_room(state, wait, t), asio::detached);
      }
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
  auto it = state.page_turns.find(holder);
  if (it == state.page_turns.end()) return;
  auto& turns = it->second;
  --turns.out;
  while (turns.out < kPagesAtOnce && !turns.waiting.empty()) {
    auto next = std::move(turns.waiting.front());
    turns.waiting.pop_front();
    next->given = true;
    ++turns.out;
    next->notify();
  }
  if (turns.out == 0 && turns.waiting.empty()) state.page_turns.erase(it);
}

// The holder's turn to have a page cut and sent, held until the token is let go of.
asio::awaitable<std::shared_ptr<void>> page_turn(std::shared_ptr<State> state, std::string holder) {
  auto wait = std::make_shared<PageWait>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mu);
    auto& turns = state->page_turns[holder];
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
      if (wait->given) {
        turn_over(*state, holder);
      } else if (auto it = state->page_turns.find(holder); it != state->page_turns.end()) {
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
// was lost.
template <class T>
Page<T> later_page(State& state, const PageAsk& ask, const HeldListings::Found& found) {
  const auto list = std::static_pointer_cast<const Listed<T>>(found.list);
  Page<T> out{list->cut(ask.offset - found.from, ask.page), found.name};
  // A full page leaves the reader asking for the next, empty or not.
  if (out.items.size() < ask.page && !found.last_page) {
    auto piece = [](std::vector<T> items) {
      auto page = held_items(std::move(items));
      const size_t size = page->size(), bytes = page->bytes();
      return HeldListings::Piece{std::move(page), size, bytes};
    };
    auto last = piece(out.items);
    // The rest of the listing from an earlier offset, for other readers' last pages.
    const HeldListings::CutFrom cut = [&](uint64_t from) {
      return piece(list->cut(std::max(from, found.from) - found.from, list->size()));
    };
    std::lock_guard lock(state.mu);
    state.listings.keep_last_page(ask.holder, found.name, ask.offset, std::move(last), cut);
    room_freed(state);
  }
  return out;
}

template <class T>
asio::awaitable<Result<Page<T>>> page_of(std::shared_ptr<State> state, PageAsk ask, Read<T> read,
                                         protocol::SendStream* asker) {
  // The asked page of the kept listing `name`, cut in the holder's turn, if it is kept.
  auto kept_page = [&](const std::optional<std::string>& name, std::shared_ptr<void>& turn) -> std::optional<Page<T>> {
    std::optional<HeldListings::Found> found;
    {
      std::lock_guard lock(state->mu);
      found = state->listings.find(ask.holder, name, ask.key, ask.offset, state->clock->now());
    }
    // An offset before where the listing begins is nowhere in it.
    if (!found || ask.offset < found->from) return std::nullopt;
    Page<T> page = later_page<T>(*state, ask, *found);
    page.turn = std::move(turn);
    return page;
  };
  if (ask.offset > 0) {
    auto turn = co_await page_turn(state, ask.holder);
    if (auto page = kept_page(ask.listing, turn)) co_return std::move(*page);
    if (ask.listing || !ask.read_when_gone) co_return Error(protocol::kListingGoneText);
  }
  KV_TRY_LISTING(Whole<T> whole, co_await read_whole<T>(state, ask, std::move(read), asker));
  auto turn = co_await page_turn(state, ask.holder);
  if (ask.offset > 0 && whole.name) {
    // A new reading for a page past the first: the page is cut from its kept listing.
    if (auto page = kept_page(whole.name, turn)) co_return std::move(*page);
  }
  co_return Page<T>{whole.list->cut(ask.offset, ask.page), whole.name, std::move(turn)};
}

}  // namespace

std::string folder_key(const std::filesystem::path& folder) { return "folder\n" + folder.string(); }
std::string link_folder_key(const std::filesystem::path& folder) { return "link folder\n" + folder.string(); }
std::string catalog_key(const std::string& drive, const std::string& path) {
  return "catalog\n" + drive + '\n' + path;
}

asio::awaitable<Result<Page<protocol::Entry>>> folder_page(std::shared_ptr<State> state, PageAsk ask,
                                                           std::filesystem::path folder, bool skip_links,
                                                           protocol::SendStream* asker) {
  Read<protocol::Entry> read = [folder, skip_links](const Grow& grow) -> Result<std::shared_ptr<const Listed<protocol::Entry>>> {
    KV_TRY(std::shared_ptr<const FolderListing> listing, FolderListing::read(folder, skip_links, grow));
    return std::shared_ptr<const Listed<protocol::Entry>>(std::move(listing));
  };
  auto page = co_await page_of<protocol::Entry>(std::move(state), std::move(ask), std::move(read), asker);
  co_return page;
}

asio::awaitable<Result<Page<protocol::CatalogItem>>> catalog_page(
    std::shared_ptr<State> state, PageAsk ask, std::function<Result<std::vector<protocol::CatalogItem>>()> list,
    protocol::SendStream* asker) {
  Read<protocol::CatalogItem> read =
      [list = std::move(list)](const Grow& grow) -> Result<std::shared_ptr<const Listed<protocol::CatalogItem>>> {
    // The index gives the listing whole; it is counted as it comes.
    KV_TRY(std::vector<protocol::CatalogItem> items, list());
    if (!grow(bytes_of(items))) return Error("no room");
    return held_items(std::move(items));
  };
  auto page = co_await page_of<protocol::CatalogItem>(std::move(state), std::move(ask), std::move(read), asker);
  co_return page;
}

}  // namespace kv::remote::server
