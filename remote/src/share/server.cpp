/*
 * Serves recipients over QUIC streams. accept registers a connection as waiting, starts a timer
 * task that closes it if no check passes, then spawns a task per stream; each reads one request,
 * checks its proof against the shares, claims a place for the connection and writes the answer.
 * ctx.mu guards the places and the member map, state.mu the shares and their live connections, and
 * the two are never held together here. Path lookups and file reads run on the blocking pool. When
 * the accept loop ends, it gives back what the connection still holds.
 */
#include "remote/src/share/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/src/memory.h"
#include "p2p/src/admission.h"
#include "p2p/src/endpoint_internal.h"
#include "remote/src/blocking.h"
#include "remote/src/paths.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/quic_stream.h"
#include "remote/src/server/file_server.h"
#include "remote/src/server/listings.h"
#include "remote/src/share/clock_wait.h"

namespace kv::remote::share {

// One connection: its place, and its unchecked streams.
struct Admission {
  // Set by arrive under ctx.mu before any task that reads it is spawned, and not changed
  // afterwards.
  SharePlaces::Id id = 0;
  // Raised by the accept loop and lowered when a counted stream's task ends; atomic because
  // neither takes a lock for it.
  std::atomic<int> unchecked{0};
  p2p::Connection connection;
  // Whom the listings it asks for are held for: every recipient of one source alike.
  ListingHolder holder{std::string()};
};

namespace {

using protocol::Response;
using protocol::ShareRequest;
using Stage = SharePlaces::Stage;

// Closes the connection that gave way, if any: it has left the places already.
void push_out(ShareServer::Context& ctx, std::optional<SharePlaces::Id> id) {
  if (!id) return;
  std::shared_ptr<Admission> out;
  {
    std::lock_guard lock(ctx.mu);
    auto it = ctx.members.find(*id);
    if (it == ctx.members.end()) return;
    out = it->second.lock();
    ctx.members.erase(it);
  }
  // Closed only after ctx.mu is released. The strong pointer taken under the lock keeps the
  // admission alive until then; if it had expired already, there is nothing left to close.
  if (out) out->connection.close(kBusyCode, kBusyReason);
}

// A new connection waits for its check, among a bounded number from each source.
void arrive(ShareServer::Context& ctx, const std::shared_ptr<Admission>& admission) {
  SharePlaces::Arrival arrival;
  {
    std::lock_guard lock(ctx.mu);
    arrival = ctx.places.arrive(admission->connection.source());
    admission->id = arrival.id;
    // Added even when the newcomer itself is refused: its own id then comes back as pushed_out,
    // and push_out can only close what it finds in members.
    ctx.members.emplace(arrival.id, admission);
  }
  push_out(ctx, arrival.pushed_out);
}

// A request on the connection passed the access check: whether it holds a place.
bool admit(ShareServer::Context& ctx, const Admission& admission) {
  SharePlaces::Checked admitted;
  {
    std::lock_guard lock(ctx.mu);
    // Repeating this for a connection that holds a place changes nothing and gives true, so every
    // checked request can call it.
    admitted = ctx.places.admit(admission.id);
  }
  push_out(ctx, admitted.pushed_out);
  return admitted.admitted;
}

Stage stage(const ShareServer::Context& ctx, const Admission& admission) {
  std::lock_guard lock(ctx.mu);
  return ctx.places.stage(admission.id);
}

// The connection ended: what it held is given back.
void leave(ShareServer::Context& ctx, const Admission& admission) {
  std::lock_guard lock(ctx.mu);
  // For a connection that was pushed out earlier, this and the erase below find nothing, so its
  // place isn't given back twice.
  ctx.places.leave(admission.id);
  ctx.members.erase(admission.id);
}

// Whole seconds since 1970. An earlier time gives none, since -1 cast to unsigned would become
// 18446744073709551615.
std::optional<uint64_t> mtime_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

// Closes the connection unless a request on it passes the access check in time.
asio::awaitable<void> watch_admission(std::shared_ptr<ShareServer::Context> ctx, p2p::Connection connection,
                                      std::shared_ptr<Admission> admission) {
  Clock& clock = *ctx->state->clock;
  const std::function<bool()> done = [&]() {
    return connection.is_closed() || stage(*ctx, *admission) != Stage::Waiting;
  };
  const auto deadline = clock.now() + kCheckTime;
  co_await wait_on_clock(clock, deadline, &done);
  // Asked once more rather than trusting the deadline: a check that passed just as time ran out
  // must not cost the connection its place.
  if (!done()) connection.close(kRefusedCode, kRefusedReason);
}

// Writes the reason and finishes the stream first, then gives the other side up to kRefuseWait to
// read it and hang up by itself. Closing at once could throw away an answer still on its way,
// since closing a QUIC connection drops undelivered data.
asio::awaitable<void> refuse(const std::shared_ptr<State>& state, p2p::Connection& connection, QuicStream& stream,
                             const Error& error) {
  const Response answer = protocol::error_answer(error);
  Status s = co_await protocol::write_message(stream, answer);
  if (!s) co_return;
  s = co_await stream.finish();
  if (!s) co_return;
  Clock& clock = *state->clock;
  const std::function<bool()> closed = [&]() { return connection.is_closed(); };
  const auto deadline = clock.now() + kRefuseWait;
  co_await wait_on_clock(clock, deadline, &closed);
  connection.close(kRefusedCode, kRefusedReason);
}

// The empty path makes locate give the shared item itself, once it has confirmed that it is still
// the one that was shared. A folder is reported with size 0, as st_size says nothing about its
// contents.
Result<Response> info_answer(State& state, const Share& share) {
  KV_TRY(std::filesystem::path item, locate(state, share, ""));
  struct stat st {};
  if (::stat(item.c_str(), &st) != 0) return Error::from_errno(errno);
  protocol::SharedItem out;
  out.name = share.name();
  out.is_dir = share.is_dir;
  out.size = share.is_dir ? 0 : static_cast<uint64_t>(st.st_size);
  out.modified = mtime_of(st);
  out.expires = share.expires;
  return Response(Response::Shared{std::move(out)});
}

Result<server::Answer> read_answer(State& state, const Share& share, const ShareRequest::Read& r) {
  KV_TRY(std::filesystem::path file, locate(state, share, r.path));
  // Opened without waiting, so that a FIFO or a device can't hold a pool thread; its
  // type is checked before anything is read.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::from_errno(errno);
  auto body = std::make_unique<server::FileBody>(fd, 0);
  struct stat st {};
  // Asked of the open descriptor, not the path, so type, size and time belong to the very file
  // that will be read even if the name is pointed at another one meanwhile.
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a file");
  // Clears O_NONBLOCK now that this is known to be a regular file; F_SETFL replaces the status
  // flags and ignores the access mode.
  if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) return Error::from_errno(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Someone fetching a file in pieces can name the size and time they expect; a mismatch stops
  // them from joining pieces of two different contents.
  if (r.expect && !(r.expect->size == size && r.expect->modified == mtime_of(st))) return Error(kChangedText);
  if (r.offset > size) return Error("offset is past the end of the file");
  // The check above keeps size - offset from wrapping below zero. For a file of 10,000,000 bytes,
  // offset 8,000,000 and len 5,000,000 give min(5,000,000, 2,000,000, 8,388,608) = 2,000,000. An
  // offset equal to the size gives 0, a valid empty answer.
  const uint64_t len = std::min({r.len, size - r.offset, kMaxRead});
  if (::lseek(fd, static_cast<off_t>(r.offset), SEEK_SET) < 0) return Error::from_errno(errno);
  body->len = len;
  return server::Answer{Response::FileData{size, r.offset, len}, std::move(body), {}};
}

// Sends the body's bytes, read on the blocking pool so that a slow disk never holds a
// network thread; "file shrank while sending" when the file ends early.
asio::awaitable<Status> send_file(asio::any_io_executor pool, QuicStream& stream, server::FileBody& body) {
  const size_t size = static_cast<size_t>(std::min<uint64_t>(body.len, server::kBodyBuffer));
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(size);
  uint64_t left = body.len;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, size));
    // Captures by reference, which works because this coroutine stays suspended, with its frame
    // alive, until the job is done.
    auto job = [&body, &buffer, want]() -> Result<size_t> {
      for (;;) {
        ssize_t n = ::read(body.fd, buffer.get(), want);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error::from_errno(errno);
      }
    };
    Result<size_t> n = co_await on_pool(pool, std::move(job));
    if (!n) co_return n.error();
    // The answer has already promised body.len bytes. The error makes handle_stream return without
    // finishing the stream, so a short body isn't presented as a complete one.
    if (*n == 0) co_return Error("file shrank while sending");
    Status s = co_await stream.write_all(std::span<const uint8_t>(buffer.get(), *n));
    if (!s) co_return s;
    left -= *n;
  }
  co_return ok();
}

asio::awaitable<void> handle_stream(std::shared_ptr<ShareServer::Context> ctx, p2p::Connection connection,
                                    std::shared_ptr<Admission> admission, p2p::BiStream bi) {
  State& state = *ctx->state;
  QuicStream stream(std::move(bi));
  // Until the connection has passed a check, its requests are small.
  const uint32_t limit =
      stage(*ctx, *admission) == Stage::Admitted ? protocol::kMaxMessageBytes : kUncheckedMaxRequest;
  Result<ShareRequest> request = Error("unread");
  {
    // The frame lives only in this block, so up to a whole message of memory is freed before the
    // answer is worked out.
    auto body = co_await protocol::read_frame(stream, limit);
    if (!body) co_return;
    request = protocol::parse_share_request(std::string_view(body->data(), body->size()));
  }
  if (!request) co_return;
  const uint64_t now = state.clock->unix_seconds();
  const account::PublicKey peer = connection.remote_id().bytes();

  // Comes before the proof check, since whoever asks has no access yet. It takes no place, so a
  // connection that does nothing but ask is still closed when its check time runs out.
  if (auto* ask = request->get_if<ShareRequest::AskForAccess>()) {
    Result<bool> asked = Error(kUnconfirmedText);
    {
      std::lock_guard lock(state.mu);
      // With no trust set, the statement can't be verified, and the error used here leads to the
      // same refusal as a statement that fails.
      auto checked = state.trust ? state.trust->check_email_peer(ask->statement, peer)
                                 : account::Checked<account::EmailStatement>(account::CertificateError::BadSignature);
      if (checked) asked = state.shares.ask_for_access(ask->share, checked.value().email, now);
    }
    if (!asked) {
      const Error refusal = asked.error();
      co_await refuse(ctx->state, connection, stream, refusal);
      co_return;
    }
    // Sent whether asked holds true or false: someone who already has access or has already asked
    // gets the same answer as a new request.
    const Response answer = Response::AccessAsked{};
    if (co_await protocol::write_message(stream, answer)) (void)co_await stream.finish();
    co_return;
  }

  // The proof: a secret alone (link share) or a statement alone (people share).
  std::string share_id, secret;
  std::optional<std::string> statement;
  // The branch leaves out AskForAccess, which was answered above and has no secret; without the if
  // constexpr the lambda wouldn't compile for it.
  std::visit(
      [&](const auto& r) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, ShareRequest::AskForAccess>) {
          share_id = r.share;
          secret = r.secret;
          statement = r.statement;
        }
      },
      request->value);
  // Remains the answer when a request brings both proofs or neither, as neither branch below then
  // runs.
  Result<Share> share = Error(kLinkOffText);
  if (!secret.empty() && !statement) {
    std::lock_guard lock(state.mu);
    share = state.shares.check(share_id, secret, now);
    // Checked and recorded under one hold of state.mu, so a change made under that lock comes
    // either before the check or after this connection is listed.
    if (share) remember(state.share_connections, share_id, std::nullopt, connection);
  } else if (secret.empty() && statement) {
    std::lock_guard lock(state.mu);
    auto checked = state.trust ? state.trust->check_email_peer(*statement, peer)
                               : account::Checked<account::EmailStatement>(account::CertificateError::BadSignature);
    if (!checked) {
      share = Error(kUnconfirmedText);
    } else {
      share = state.shares.check_person(share_id, checked.value().email, now);
      if (share) remember(state.share_connections, share_id, checked.value().email, connection);
    }
  }
  if (!share) {
    const Error refusal = share.error();
    co_await refuse(ctx->state, connection, stream, refusal);
    co_return;
  }
  // A place among the 32, taken once per connection.
  if (!admit(*ctx, *admission)) {
    // The proof was good, but the share refused the newcomer, or the connection had given way
    // while its request was being handled.
    connection.close(kBusyCode, kBusyReason);
    co_return;
  }

  // The jobs hold their own copies of the state pointer, the share and the request's details, so a
  // pool thread doesn't reach into this coroutine's locals.
  auto state_ptr = ctx->state;
  Result<server::Answer> answer = Error("unanswered");
  if (request->is<ShareRequest::Info>()) {
    auto job = [state_ptr, s = *share]() -> Result<server::Answer> {
      KV_TRY(Response r, info_answer(*state_ptr, s));
      return server::Answer{std::move(r), nullptr, {}};
    };
    answer = co_await on_pool(state.blocking, std::move(job));
  } else if (auto* l = request->get_if<ShareRequest::List>()) {
    auto job = [state_ptr, s = *share, path = l->path]() { return locate(*state_ptr, s, path); };
    Result<std::filesystem::path> folder = co_await on_pool(state.blocking, std::move(job));
    if (folder) {
      server::PageAsk ask{admission->holder, server::link_folder_key(*folder), l->offset, l->listing, kMaxListing,
                          true};
      auto page = co_await server::folder_page(ctx->state, std::move(ask), *folder, true, &stream);
      if (page) {
        answer = server::Answer{Response(Response::Entries{std::move(page->items), std::move(page->listing)}),
                                nullptr, {}};
        // Written in the holder's turn, which ends here.
        answer->json = protocol::to_json(answer->response);
        page->turn.reset();
      } else {
        answer = page.error();
      }
    } else {
      answer = folder.error();
    }
  } else if (auto* r = request->get_if<ShareRequest::Read>()) {
    if (ctx->options.on_read) ctx->options.on_read(share_id, connection.remote_id().to_hex(), r->path, r->offset);
    auto job = [state_ptr, s = *share, read = *r]() { return read_answer(*state_ptr, s, read); };
    answer = co_await on_pool(state.blocking, std::move(job));
  }
  // A failure past the access check is answered on its own stream and leaves the connection open,
  // unlike a refused proof.
  if (!answer) answer = server::Answer{protocol::error_answer(answer.error()), nullptr, {}};
  Status written = ok();
  // A listing was already turned into text during its turn and is sent as it stands; other answers
  // are serialized by write_message.
  if (answer->json.empty()) {
    written = co_await protocol::write_message(stream, answer->response);
  } else {
    written = co_await protocol::write_frame(stream, answer->json);
  }
  if (!written) co_return;
  if (answer->file && !co_await send_file(state.blocking, stream, *answer->file)) co_return;
  (void)co_await stream.finish();
}

asio::awaitable<void> stream_task(std::shared_ptr<ShareServer::Context> ctx, p2p::Connection connection,
                                  std::shared_ptr<Admission> admission, p2p::BiStream bi, bool counted) {
  co_await handle_stream(ctx, connection, admission, std::move(bi));
  // Goes by what was decided when the stream was accepted, not by the present stage: the
  // connection may have been admitted since, and skipping the decrement then would leave the count
  // too high.
  if (counted) --admission->unchecked;
}

}  // namespace

ShareServer::ShareServer(std::shared_ptr<State> state, ShareServerOptions options)
    : ctx_(std::make_shared<Context>()) {
  ctx_->state = std::move(state);
  ctx_->options = std::move(options);
}

asio::awaitable<void> ShareServer::accept(p2p::Connection connection) {
  // The coroutine keeps the context alive by itself and doesn't touch the server object after
  // this.
  auto ctx = ctx_;
  auto admission = std::make_shared<Admission>();
  admission->connection = connection;
  admission->holder = holder_of(connection);
  ++ctx->open;
  // Has to precede the tasks below, which look the connection up by the id set here. An unset id
  // is 0, which is also the id of the first connection ever to arrive.
  arrive(*ctx, admission);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_admission(ctx, connection, admission), asio::detached);
  for (;;) {
    auto bi = co_await connection.accept_bi();
    if (!bi) break;
    // Before the access check a connection gets a few streams at a time; more are dropped.
    const bool counted = stage(*ctx, *admission) != Stage::Admitted;
    // With a limit of 4, a fifth stream raises the count to 5, is taken off again and is dropped
    // when bi goes out of scope, while the connection carries on.
    if (counted && ++admission->unchecked > kUncheckedStreams) {
      --admission->unchecked;
      continue;
    }
    asio::co_spawn(ex, stream_task(ctx, connection, admission, std::move(*bi), counted), asio::detached);
  }
  leave(*ctx, *admission);
  // What the connection's buffers took goes back to the system.
  release_freed_memory(--ctx->open == 0);
}

bool endpoint_online(const p2p::Endpoint& endpoint) {
  if (endpoint.is_closed()) return false;
  const auto home = endpoint.home_relay();
  if (!home) return true;
  const auto relay = endpoint.core()->relay_client(*home, std::nullopt, false);
  return relay && relay->ready();
}

asio::awaitable<bool> wait_online(std::shared_ptr<p2p::Endpoint> endpoint, Clock& clock, Clock::TimePoint deadline) {
  const std::function<bool()> online = [&endpoint] { return endpoint_online(*endpoint); };
  co_await wait_on_clock(clock, deadline, &online);
  co_return online();
}

// Finds the drive, confirms that the item on it is still the one shared, then resolves the
// requested path inside it. It touches the disk, so the request handlers run it on the blocking
// pool.
Result<std::filesystem::path> locate(State& state, const Share& share, std::string_view path) {
  RootsProvider roots;
  {
    std::lock_guard lock(state.mu);
    // Copied under the lock but called after it, so that listing the drives doesn't hold up
    // everyone else who needs state.mu.
    roots = state.roots;
  }
  std::optional<DriveRoot> root;
  if (roots) {
    for (auto& r : roots()) {
      // A share with a volume id matches by that alone, so another drive of the same name isn't
      // taken for it. One without an id matches by name, and only a drive that has no id either.
      const bool match = share.volume_id ? r.volume_id == share.volume_id : !r.volume_id && r.name == share.drive;
      if (match) {
        root = std::move(r);
        break;
      }
    }
  }
  if (!root) return Error("the drive this is on isn't connected right now");
  auto gone = [](const Error& e) { return e.context("this is no longer available"); };
  auto item = paths::resolve(root->mount_point, share.path);
  if (!item) return gone(item.error());
  std::error_code ec;
  auto croot = std::filesystem::canonical(root->mount_point, ec);
  if (ec) return gone(Error::from_errno(ec.value()).context("drive isn't available"));
  struct stat st {};
  // The item must still resolve to its recorded place under the canonical mount point and still be
  // a file or a folder as before; otherwise something else now stands at that path.
  if (*item != croot / share.path || ::stat(item->c_str(), &st) != 0 || S_ISDIR(st.st_mode) != share.is_dir) {
    return gone(Error("moved or replaced"));
  }
  KV_TRY(std::string rel, paths::normalize(path));
  if (rel.empty()) return *item;
  if (!share.is_dir) return Error("invalid path", ErrorKind::InvalidInput);
  // Refuses hidden parts anywhere in the request: for "docs/.git/x" the first part starts at 0,
  // the next at 5, where the '.' is found.
  for (size_t start = 0; start < rel.size();) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (rel[start] == '.') return Error("invalid path", ErrorKind::InvalidInput);
    start = slash + 1;
  }
  KV_TRY(std::filesystem::path target, paths::resolve(*item, rel));
  // Looks at the resolved path too, since a link with a plain name can lead to a hidden file. The
  // shared folder's own parts are skipped first, as it may itself lie in a hidden folder: for
  // /mnt/usb/pics that is four, counting the root.
  auto t = target.begin();
  for (auto i = item->begin(); i != item->end(); ++i)
    if (!i->empty()) ++t;
  for (; t != target.end(); ++t) {
    if (!t->empty() && t->string()[0] == '.') return Error("invalid path", ErrorKind::InvalidInput);
  }
  return target;
}

void remember(std::unordered_map<std::string, std::vector<ShareConnection>>& live, const std::string& id,
              std::optional<std::string> email, const p2p::Connection& connection) {
  // Sweeps the lists of all shares, not just this one, so closed connections don't pile up under
  // ids that nobody uses any more. erase returns the next element, which keeps the walk valid.
  for (auto it = live.begin(); it != live.end();) {
    std::erase_if(it->second, [](const ShareConnection& c) { return c.connection.is_closed(); });
    it = it->second.empty() ? live.erase(it) : std::next(it);
  }
  auto& list = live[id];
  for (const auto& c : list) {
    // Called for every checked request, so a connection already listed with the same address is
    // not added again.
    if (c.email == email && c.connection.same_as(connection)) return;
  }
  list.push_back(ShareConnection{connection, std::move(email)});
}

ListingHolder holder_of(const p2p::Connection& connection) {
  const auto& source = connection.source();
  return ListingHolder::link("link " + source.key, source.block);
}

}  // namespace kv::remote::share
