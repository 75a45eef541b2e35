// What each request of the file protocol does, behind the pairing gate.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "remote/src/backup/backup.h"
#include "remote/src/blocking.h"
#include "remote/src/paths.h"
#include "remote/src/server/file_server.h"
#include "remote/src/server/listings.h"

// KV_TRY for coroutines.
#define KV_TRY_CO(decl, expr)                                  \
  auto KV_CONCAT(kv_try_co_, __LINE__) = (expr);               \
  if (!KV_CONCAT(kv_try_co_, __LINE__).ok())                   \
    co_return std::move(KV_CONCAT(kv_try_co_, __LINE__)).error(); \
  decl = std::move(KV_CONCAT(kv_try_co_, __LINE__)).value()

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

// An answer without a body. `json` stays empty too, so handle_stream writes the response out
// itself.
Answer plain(Response r) { return Answer{std::move(r), nullptr, {}}; }

// Keeps an asked size between 16 and 2048: 0 becomes 16, 300 stays, 5000 becomes 2048.
uint32_t clamp_px(uint32_t px) { return std::clamp<uint32_t>(px, 16, 2048); }

Result<std::filesystem::path> resolve_on(State& state, const std::string& drive, const std::string& path) {
  KV_TRY(DriveRoot root, find_root(state, drive));
  return paths::resolve(root.mount_point, path);
}

// Checks and positions the file but reads none of it; send_file later reads on from the
// descriptor's position.
Result<Answer> read_file(State& state, const Request::Read& r) {
  KV_TRY(auto resolved, resolve_on(state, r.drive, r.path));
  // Opened without waiting, so that a FIFO can't hold a pool thread; only a regular
  // file is read.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::from_errno(errno);
  // The body owns the descriptor from here, so each early return below closes it. The error is
  // built from errno before that close can change it.
  auto body = std::make_unique<FileBody>(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a file");
  // Clears O_NONBLOCK again, now that the file is known to be a regular one.
  if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) return Error::from_errno(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // An offset equal to the size passes and gives an empty body.
  if (r.offset > size) return Error("offset is past the end of the file");
  const uint64_t rest = size - r.offset;
  // A length beyond the end is cut to what is left, and no length means the rest. With 1000 bytes
  // and offset 900, a length of 40 gives 40, while 500 or none gives 100. Comparing with `rest`
  // avoids adding offset and length, which could overflow.
  const uint64_t len = r.len && *r.len <= rest ? *r.len : rest;
  if (::lseek(fd, static_cast<off_t>(r.offset), SEEK_SET) < 0) return Error::from_errno(errno);
  body->len = len;
  return Answer{Response::FileData{size, r.offset, len}, std::move(body), {}};
}

using Job = std::function<Result<Answer>()>;
using CatalogOp = std::function<Result<Answer>(Catalog&)>;

// Runs `op` on the pool against the catalog of the moment. Catalog and pool are copied under the
// lock, which is released before the wait, so a slow catalog doesn't hold up other requests.
asio::awaitable<Result<Answer>> ask_catalog(State& state, CatalogOp op) {
  std::shared_ptr<Catalog> catalog;
  asio::any_io_executor pool;
  {
    std::lock_guard lock(state.mu);
    catalog = state.catalog;
    pool = state.blocking;
  }
  if (!catalog) co_return Error(kNotIndexedText);
  // The job shares ownership of the catalog, which therefore outlives the call even when
  // `state.catalog` is replaced meanwhile.
  Job job = [catalog, op = std::move(op)]() { return op(*catalog); };
  auto answer = co_await on_pool(pool, std::move(job));
  co_return answer;
}

// Tells a failure from an absent picture: an error passes through, an empty optional becomes the
// text `none`, and an image goes out as a header with its dimensions and length, followed by its
// bytes.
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

// Holds an answer back for as long as a test asked for (`delay` of the drive and path).
using Delay = std::function<std::chrono::milliseconds(const std::string&, const std::string&)>;
asio::awaitable<void> held_back(const Delay& delay, const std::string& drive, const std::string& path) {
  // With no `delay` set this returns at once. Otherwise it waits on a timer, which leaves the
  // thread free; a timer error lands in `ec` instead of being thrown.
  if (!delay) co_return;
  if (const auto ms = delay(drive, path); ms.count() > 0) {
    asio::steady_timer held(co_await asio::this_coro::executor, ms);
    asio::error_code ec;
    co_await held.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

// Past the gate, a branch fills `job` for plain work on the pool or `op` for work on the catalog,
// while the two paged listings answer by themselves. The device is identified by `peer`, not by a
// field of the request.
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
  bool seen = false;
  {
    // One hold of the lock covers the pairing check and the sighting, so `seen` is called only for
    // a device that is paired at that moment.
    std::lock_guard lock(state->mu);
    if (!state->is_paired(id)) co_return Error(kNotPairedText);
    pool = state->blocking;
    seen = state->seen(id);
  }
  // When each device last reached this computer is kept with it, so that two devices of
  // one name can be told apart; written off this thread, at most once a minute each.
  if (seen) {
    asio::post(pool, [state] {
      std::lock_guard lock(state->mu);
      (void)state->save_paired();
    });
  }
  Job job;
  CatalogOp op;
  if (request.is<Request::ListDrives>()) {
    RootsProvider roots;
    {
      // Only the copy is made under the lock; the provider lists the drives later, on the pool,
      // with the lock free.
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
    std::function<Result<std::filesystem::path>()> resolve = [state, l = *l] {
      return resolve_on(*state, l.drive, l.path);
    };
    KV_TRY_CO(auto folder, co_await on_pool(pool, std::move(resolve)));
    // The key comes from the resolved folder rather than the text asked for; the offset and
    // listing of the request say which page is wanted.
    PageAsk ask{id, folder_key(folder), l->offset, l->listing, protocol::kListPage, false};
    KV_TRY_CO(auto page, co_await folder_page(state, std::move(ask), folder, false, asker));
    Answer answer = plain(Response::Entries{std::move(page.items), std::move(page.listing)});
    answer.json = protocol::to_json(answer.response);  // in the holder's turn, which ends here
    co_return answer;
  } else if (auto* r = request.get_if<Request::Read>()) {
    co_await held_back(state->read_delay, r->drive, r->path);
    job = [state, r = *r]() { return read_file(*state, r); };
  } else if (auto* s = request.get_if<Request::Search>()) {
    // 0 is raised to 1 and 9000 cut to 500, so one search can't ask for an unbounded answer.
    const uint32_t limit = std::clamp<uint32_t>(s->limit, 1, 500);
    op = [q = s->query, limit, off = s->offset](Catalog& c) -> Result<Answer> {
      KV_TRY(auto items, c.search(q, limit, off));
      return plain(Response::SearchResults{std::move(items)});
    };
  } else if (auto* t = request.get_if<Request::Thumbnail>()) {
    // Normalised before the op is made, so a path that is refused costs no catalog work.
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
    // Doesn't go through ask_catalog: catalog_page is handed the listing as a function, which
    // keeps the catalog alive through its own pointer.
    std::shared_ptr<Catalog> catalog;
    {
      std::lock_guard lock(state->mu);
      catalog = state->catalog;
    }
    if (!catalog) co_return Error(kNotIndexedText);
    CatalogList list = [catalog, d = cl->drive, path](const CatalogRoom& room) {
      return catalog->list(d, path, room);
    };
    // Keyed by drive and normalised path, so spellings that normalise alike share a key.
    PageAsk ask{id, catalog_key(cl->drive, path), cl->offset, cl->listing, protocol::kCatalogPage, false};
    KV_TRY_CO(auto page, co_await catalog_page(state, std::move(ask), std::move(list), asker));
    Answer answer = plain(Response::CatalogEntries{std::move(page.items), std::move(page.listing)});
    answer.json = protocol::to_json(answer.response);  // in the holder's turn, which ends here
    co_return answer;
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
    // The answer reuses Response::Paired, here carrying the name that add_companion returns.
    job = [state, id, c = *c]() -> Result<Answer> {
      KV_TRY(auto name, add_companion(*state, id, c.id, c.name));
      return plain(Response::Paired{std::move(name)});
    };
  }
  // A branch sets `op` or `job`, not both; with neither, the request falls through to the error at
  // the end.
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
