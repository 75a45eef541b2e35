// What each request of the file protocol does, behind the pairing gate.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <random>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/unicode.h"
#include "remote/src/backup/backup.h"
#include "remote/src/blocking.h"
#include "remote/src/paths.h"
#include "remote/src/protocol/listing.h"
#include "remote/src/server/file_server.h"

// KV_TRY for coroutines.
#define KV_TRY_CO(decl, expr)                                  \
  auto KV_CONCAT(kv_try_co_, __LINE__) = (expr);               \
  if (!KV_CONCAT(kv_try_co_, __LINE__).ok())                   \
    co_return std::move(KV_CONCAT(kv_try_co_, __LINE__)).error(); \
  decl = std::move(KV_CONCAT(kv_try_co_, __LINE__)).value()

namespace kv::remote {

struct ReadingWait {
  explicit ReadingWait(const asio::any_io_executor& ex) : wake(ex, 1) {}
  // A wake sent before the waiter parks is kept.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> wake;
  // The outcome of the reading it began or joined: the whole listing, or why there is none.
  std::optional<Result<std::shared_ptr<const void>>> outcome;
  // Its asker went away.
  bool gone = false;
  void notify() { wake.try_send(asio::error_code{}, true); }
};

}  // namespace kv::remote

namespace kv::remote::server {

namespace {

using protocol::Request;
using protocol::Response;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

Answer plain(Response r) { return Answer{std::move(r), nullptr, {}}; }

uint32_t clamp_px(uint32_t px) { return std::clamp<uint32_t>(px, 16, 2048); }

Result<std::filesystem::path> resolve_on(State& state, const std::string& drive, const std::string& path) {
  KV_TRY(DriveRoot root, find_root(state, drive));
  return paths::resolve(root.mount_point, path);
}

Result<Answer> read_file(State& state, const Request::Read& r) {
  KV_TRY(auto resolved, resolve_on(state, r.drive, r.path));
  // Opened without waiting, so that a FIFO can't hold a pool thread; only a regular
  // file is read.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::from_errno(errno);
  auto body = std::make_unique<FileBody>(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a file");
  if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) return Error::from_errno(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (r.offset > size) return Error("offset is past the end of the file");
  const uint64_t rest = size - r.offset;
  const uint64_t len = r.len && *r.len <= rest ? *r.len : rest;
  if (::lseek(fd, static_cast<off_t>(r.offset), SEEK_SET) < 0) return Error::from_errno(errno);
  body->len = len;
  return Answer{Response::FileData{size, r.offset, len}, std::move(body), {}};
}

using Job = std::function<Result<Answer>()>;
using CatalogOp = std::function<Result<Answer>(Catalog&)>;

asio::awaitable<Result<Answer>> ask_catalog(State& state, CatalogOp op) {
  std::shared_ptr<Catalog> catalog;
  asio::any_io_executor pool;
  {
    std::lock_guard lock(state.mu);
    catalog = state.catalog;
    pool = state.blocking;
  }
  if (!catalog) co_return Error(kNotIndexedText);
  Job job = [catalog, op = std::move(op)]() { return op(*catalog); };
  auto answer = co_await on_pool(pool, std::move(job));
  co_return answer;
}

Result<Answer> picture(Result<std::optional<CatalogImage>> image, const char* none) {
  if (!image) return std::move(image).error();
  if (!*image) return Error(none);
  auto& img = **image;
  const uint64_t len = img.bytes.size();
  return Answer{Response::ThumbnailData{img.width, img.height, len}, nullptr, std::move(img.bytes)};
}

}  // namespace

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

namespace {

size_t heap_bytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0; }
size_t heap_bytes(const std::optional<std::string>& s) { return s ? heap_bytes(*s) : 0; }
size_t heap_bytes(const protocol::Entry& e) { return heap_bytes(e.name); }
size_t heap_bytes(const protocol::CatalogItem& c) {
  return heap_bytes(c.drive) + heap_bytes(c.path) + heap_bytes(c.name) + heap_bytes(c.kind) + heap_bytes(c.summary) +
         heap_bytes(c.volume_id) + heap_bytes(c.snippet);
}

Error too_many(const std::string& count) {
  return Error("the folder holds too many entries to be listed: " + count);
}

}  // namespace

Result<std::vector<protocol::Entry>> list_dir(const std::filesystem::path& folder, bool skip_links,
                                              size_t most_bytes) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno).context("not a folder");
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return Error::from_errno(err).context("not a folder");
  }
  std::vector<protocol::Entry> entries;
  size_t names = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      int err = errno;
      if (err != 0) {
        ::closedir(dir);
        return Error::from_errno(err);
      }
      break;
    }
    std::string_view raw = e->d_name;
    if (raw.empty() || raw[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (skip_links && S_ISLNK(st.st_mode)) continue;
    protocol::Entry entry;
    entry.name = unicode::from_utf8_lossy(raw);
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.size = entry.is_dir ? 0 : static_cast<uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) entry.modified = static_cast<uint64_t>(st.st_mtim.tv_sec);
    names += heap_bytes(entry.name);
    entries.push_back(std::move(entry));
    if (entries.capacity() * sizeof(protocol::Entry) + names > most_bytes) {
      ::closedir(dir);
      return too_many("more than " + std::to_string(entries.size() - 1));
    }
  }
  ::closedir(dir);
  protocol::sort_listing(entries);
  return entries;
}

namespace {

// A whole listing read once for a first page, shared by every reader of the reading;
// `bytes` counts the entries and what their texts hold beyond the string.
template <class T>
struct Whole {
  std::vector<T> items;
  size_t bytes = 0;
};

template <class T>
std::shared_ptr<const Whole<T>> whole_of(std::vector<T> items) {
  auto w = std::make_shared<Whole<T>>();
  w->bytes = items.capacity() * sizeof(T);
  for (const auto& x : items) w->bytes += heap_bytes(x);
  w->items = std::move(items);
  return w;
}

// One page and the name of the listing it was cut from, when pages may follow.
template <class T>
struct Page {
  std::vector<T> items;
  std::optional<std::string> listing;
};

// A name no listing of this server had: a count from a random start, so that a reader
// of a listing kept before the server started again finds nothing under its name.
std::string new_listing_name() {
  static std::atomic<uint64_t> next{(uint64_t{std::random_device()()} << 32) ^ std::random_device()()};
  char name[17];
  std::snprintf(name, sizeof name, "%016" PRIx64, next.fetch_add(1));
  return name;
}

template <class T>
std::vector<T> cut(const std::vector<T>& list, uint64_t from, size_t page) {
  if (from >= list.size()) return {};
  const auto first = list.begin() + static_cast<std::ptrdiff_t>(from);
  return std::vector<T>(first, first + static_cast<std::ptrdiff_t>(std::min<uint64_t>(page, list.size() - from)));
}

// The first page of a listing read in pages, cut from a whole reading, which is kept
// under a new name while the reader may ask for more (after a full page).
template <class T>
Result<Page<T>> first_page(State& state, KeptListings<T> State::*kept, const std::string& peer,
                           const std::string& key, size_t page, std::shared_ptr<const Whole<T>> whole) {
  Page<T> out{cut(whole->items, 0, page), std::nullopt};
  if (whole->items.size() >= page) {
    std::string name = new_listing_name();
    std::lock_guard lock(state.mu);
    if (!(state.*kept).keep(peer, name, key, state.clock->now(), {whole, &whole->items}, whole->bytes))
      return too_many(std::to_string(whole->items.size()));
    out.listing = std::move(name);
  }
  return out;
}

// A page past the first, cut only from the listing the first page was cut from (by its
// name, or the newest of the folder without one); kListingGoneText when that is gone.
// The last page stays kept on its own, for a reader whose answer was lost.
template <class T>
Result<Page<T>> later_page(State& state, KeptListings<T> State::*kept, const std::string& peer,
                           const std::string& key, uint64_t offset, const std::optional<std::string>& name,
                           size_t page) {
  std::optional<typename KeptListings<T>::Found> found;
  {
    std::lock_guard lock(state.mu);
    found = (state.*kept).find(peer, name, key, offset, state.clock->now());
  }
  if (!found) return Error(protocol::kListingGoneText);
  Page<T> out{cut(*found->list, offset - found->from, page), found->name};
  // A full page leaves the reader asking for the next, empty or not.
  if (out.items.size() < page && found->from != offset) {
    auto last = whole_of(out.items);
    std::lock_guard lock(state.mu);
    (state.*kept).keep_last_page(peer, found->name, offset, {last, &last->items}, last->bytes);
  }
  return out;
}

using Outcome = Result<std::shared_ptr<const void>>;

// Lock held. The reading of `t` ended with `outcome`: its asker and those who joined it
// take it, and those whose turn came are woken.
void reading_ended(State& state, Readings::Ticket t, const Outcome& outcome) {
  const auto ended = state.readings.end(t, state.clock->now());
  auto tell = [&](Readings::Ticket w) {
    auto node = state.reading_waits.extract(w);
    node.mapped()->outcome = outcome;
    node.mapped()->notify();
  };
  tell(t);
  for (auto j : ended.joined) tell(j);
  for (auto r : ended.reading) state.reading_waits.at(r)->notify();
}

// Lock held. The ask `t` is given up before its reading began: those whose turn came
// with it are woken.
void reading_left(State& state, Readings::Ticket t) {
  for (auto r : state.readings.leave(t, state.clock->now())) state.reading_waits.at(r)->notify();
  state.reading_waits.erase(t);
}

// Lock held. Begins the reading of `t` by `read` on the reading executor, where it ends
// the reading when done, whoever still waits for it. Once the server is going none
// begins: the reading ends at once.
template <class T>
void begin_reading(const std::shared_ptr<State>& state, Readings::Ticket t,
                   std::function<Result<std::vector<T>>()> read) {
  if (state->readings_stopped) {
    reading_ended(*state, t, Error("the server is stopping"));
    return;
  }
  auto pool = state->reading ? state->reading : state->blocking;
  asio::post(pool, [state, t, read = std::move(read)] {
    std::function<Outcome()> job = [&read]() -> Outcome {
      KV_TRY(auto items, read());
      return std::shared_ptr<const void>(whole_of(std::move(items)));
    };
    const Outcome outcome = guarded(job);
    std::lock_guard lock(state->mu);
    reading_ended(*state, t, outcome);
  });
}

// An ask held with Readings, which leaves when its waiter ends before its reading
// began (a reading that began ends by itself).
class HeldAsk {
 public:
  HeldAsk(std::shared_ptr<State> state, Readings::Ticket t) : state_(std::move(state)), t_(t) {}
  HeldAsk(const HeldAsk&) = delete;
  HeldAsk& operator=(const HeldAsk&) = delete;
  ~HeldAsk() {
    std::lock_guard lock(state_->mu);
    if (!began_ && state_->reading_waits.count(t_)) reading_left(*state_, t_);
  }
  void began() { began_ = true; }

 private:
  std::shared_ptr<State> state_;
  Readings::Ticket t_;
  bool began_ = false;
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

// A whole reading of `what` for `device`, by `read` on the reading executor when the
// device's turn comes, or the outcome of a reading of the same already under way. An
// ask whose asker goes away (its stream `asker` ends) before its reading begins leaves.
template <class T>
asio::awaitable<Result<std::shared_ptr<const Whole<T>>>> read_whole(std::shared_ptr<State> state, std::string device,
                                                                    std::string what,
                                                                    std::function<Result<std::vector<T>>()> read,
                                                                    protocol::SendStream* asker) {
  const auto ex = co_await asio::this_coro::executor;
  auto wait = std::make_shared<ReadingWait>(ex);
  Readings::Ticket t;
  {
    std::lock_guard lock(state->mu);
    t = state->readings.ask(device, what, state->clock->now());
    state->reading_waits.emplace(t, wait);
  }
  HeldAsk held(state, t);
  bool began = false, watched = false;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (wait->outcome) {
        const Outcome& o = *wait->outcome;
        if (!o) co_return o.error();
        co_return std::static_pointer_cast<const Whole<T>>(*o);
      }
      if (wait->gone) co_return Error("the asker went away");
      if (!began && state->readings.turn(t) == Readings::Turn::Read) {
        began = true;
        held.began();
        begin_reading(state, t, std::move(read));
        continue;
      }
    }
    // An ask that waits is watched: one that reads at once would gain nothing by it.
    if (!watched && !began && asker) {
      if (auto ended = asker->ended())
        asio::co_spawn(ex, watch_asker(std::move(*ended), state, wait), asio::detached);
      watched = true;
    }
    asio::error_code ec;
    (void)co_await wait->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Holds an answer back for as long as a test asked for (`delay` of the drive and path).
using Delay = std::function<std::chrono::milliseconds(const std::string&, const std::string&)>;
asio::awaitable<void> held_back(const Delay& delay, const std::string& drive, const std::string& path) {
  if (!delay) co_return;
  if (const auto ms = delay(drive, path); ms.count() > 0) {
    asio::steady_timer held(co_await asio::this_coro::executor, ms);
    asio::error_code ec;
    co_await held.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

asio::awaitable<Result<Answer>> respond(std::shared_ptr<State> state, p2p::EndpointId peer, Request request,
                                        protocol::SendStream* asker) {
  const std::string id = peer.to_hex();
  if (auto* p = request.get_if<Request::Pair>()) {
    auto name = pair(*state, id, p->code, p->device_name, p->kind);
    if (!name) co_return std::move(name).error();
    co_return plain(Response::Paired{std::move(*name)});
  }
  if (auto* a = request.get_if<Request::Authenticate>()) {
    auto cert = authenticate(*state, peer, a->certificate);
    if (!cert) co_return std::move(cert).error();
    co_return plain(Response::Authenticated{std::move(*cert)});
  }
  asio::any_io_executor pool;
  {
    std::lock_guard lock(state->mu);
    if (!state->is_paired(id)) co_return Error(kNotPairedText);
    pool = state->blocking;
  }
  Job job;
  CatalogOp op;
  if (request.is<Request::ListDrives>()) {
    RootsProvider roots;
    {
      std::lock_guard lock(state->mu);
      roots = state->roots;
    }
    job = [roots]() -> Result<Answer> {
      Response::Drives d;
      if (roots)
        for (auto& r : roots()) d.drives.push_back(protocol::RemoteDrive{r.name, r.total_bytes, r.available_bytes});
      return plain(std::move(d));
    };
  } else if (auto* l = request.get_if<Request::ListDir>()) {
    co_await held_back(state->list_delay, l->drive, l->path);
    if (l->offset == 0) {
      std::function<Result<std::filesystem::path>()> resolve = [state, l = *l] {
        return resolve_on(*state, l.drive, l.path);
      };
      KV_TRY_CO(auto folder, co_await on_pool(pool, std::move(resolve)));
      // At most what one peer may keep is read.
      std::function<Result<std::vector<protocol::Entry>>()> read = [folder] {
        return list_dir(folder, false, KeptListings<protocol::Entry>::kPeerBytes);
      };
      std::string what = "folder\n" + folder.string();
      KV_TRY_CO(auto whole, co_await read_whole<protocol::Entry>(state, id, std::move(what), std::move(read), asker));
      KV_TRY_CO(auto page, first_page(*state, &State::folder_pages, id, folder.string(), protocol::kListPage, whole));
      co_return plain(Response::Entries{std::move(page.items), std::move(page.listing)});
    }
    job = [state, id, l = *l]() -> Result<Answer> {
      KV_TRY(auto folder, resolve_on(*state, l.drive, l.path));
      KV_TRY(auto page, later_page(*state, &State::folder_pages, id, folder.string(), l.offset, l.listing,
                                   protocol::kListPage));
      return plain(Response::Entries{std::move(page.items), std::move(page.listing)});
    };
  } else if (auto* r = request.get_if<Request::Read>()) {
    co_await held_back(state->read_delay, r->drive, r->path);
    job = [state, r = *r]() { return read_file(*state, r); };
  } else if (auto* s = request.get_if<Request::Search>()) {
    const uint32_t limit = std::clamp<uint32_t>(s->limit, 1, 500);
    op = [q = s->query, limit, off = s->offset](Catalog& c) -> Result<Answer> {
      KV_TRY(auto items, c.search(q, limit, off));
      return plain(Response::SearchResults{std::move(items)});
    };
  } else if (auto* t = request.get_if<Request::Thumbnail>()) {
    KV_TRY_CO(std::string path, paths::normalize(t->path));
    op = [d = t->drive, path, px = clamp_px(t->max_px)](Catalog& c) {
      return picture(c.thumbnail(d, path, px), "no preview for this file");
    };
  } else if (auto* f = request.get_if<Request::FileInfo>()) {
    KV_TRY_CO(std::string path, paths::normalize(f->path));
    op = [d = f->drive, path](Catalog& c) -> Result<Answer> {
      KV_TRY(auto info, c.file_info(d, path));
      return plain(Response::FileDetails{std::move(info.item), std::move(info.details), std::move(info.tags)});
    };
  } else if (request.is<Request::CatalogDrives>()) {
    op = [](Catalog& c) -> Result<Answer> {
      KV_TRY(auto drives, c.drives());
      return plain(Response::CatalogDrives{std::move(drives)});
    };
  } else if (auto* cl = request.get_if<Request::CatalogList>()) {
    KV_TRY_CO(std::string path, paths::normalize(cl->path));
    const std::string key = cl->drive + '\n' + path;
    if (cl->offset == 0) {
      std::shared_ptr<Catalog> catalog;
      {
        std::lock_guard lock(state->mu);
        catalog = state->catalog;
      }
      if (!catalog) co_return Error(kNotIndexedText);
      std::function<Result<std::vector<protocol::CatalogItem>>()> read = [catalog, d = cl->drive, path] {
        return catalog->list(d, path);
      };
      std::string what = "catalog\n" + key;
      KV_TRY_CO(auto whole,
                co_await read_whole<protocol::CatalogItem>(state, id, std::move(what), std::move(read), asker));
      KV_TRY_CO(auto page, first_page(*state, &State::catalog_pages, id, key, protocol::kCatalogPage, whole));
      co_return plain(Response::CatalogEntries{std::move(page.items), std::move(page.listing)});
    }
    op = [state, id, key, offset = cl->offset, listing = cl->listing](Catalog&) -> Result<Answer> {
      KV_TRY(auto page, later_page(*state, &State::catalog_pages, id, key, offset, listing, protocol::kCatalogPage));
      return plain(Response::CatalogEntries{std::move(page.items), std::move(page.listing)});
    };
  } else if (auto* ft = request.get_if<Request::FrameThumbnail>()) {
    KV_TRY_CO(std::string path, paths::normalize(ft->path));
    op = [d = ft->drive, path, t = ft->t_ms, px = clamp_px(ft->max_px)](Catalog& c) {
      return picture(c.frame_thumbnail(d, path, t, px), "no frame at that time");
    };
  } else if (auto* tr = request.get_if<Request::Transcript>()) {
    KV_TRY_CO(std::string path, paths::normalize(tr->path));
    op = [d = tr->drive, path](Catalog& c) -> Result<Answer> {
      KV_TRY(auto transcript, c.transcript(d, path));
      return plain(Response::TranscriptSegments{std::move(transcript.language), std::move(transcript.segments)});
    };
  } else if (request.is<Request::BackupTargets>()) {
    job = [state, id]() -> Result<Answer> {
      KV_TRY(auto targets, backup::targets(*state, id));
      return plain(std::move(targets));
    };
  } else if (auto* b = request.get_if<Request::BackupBegin>()) {
    job = [state, id, b = *b]() -> Result<Answer> {
      KV_TRY(auto answer, backup::begin(*state, id, b));
      return plain(std::move(answer));
    };
  } else if (auto* c = request.get_if<Request::AddCompanion>()) {
    job = [state, id, c = *c]() -> Result<Answer> {
      KV_TRY(auto name, add_companion(*state, id, c.id, c.name));
      return plain(Response::Paired{std::move(name)});
    };
  }
  if (op) {
    auto answer = co_await ask_catalog(*state, std::move(op));
    co_return answer;
  }
  if (job) {
    auto answer = co_await on_pool(pool, std::move(job));
    co_return answer;
  }
  // backup_write from a paired peer is the stream task's; it never comes here.
  co_return Error("unexpected request");
}

}  // namespace kv::remote::server
