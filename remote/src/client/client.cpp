/*
 * Runs requests over one connection, each on a bidirectional stream of its own: the request and
 * its raw bytes go out, then one answer message comes back, with a body behind it for file reads.
 * request does the whole exchange, while send and response split it so that several can be in
 * flight. Failure answers become errors before the typed calls see them, so those only check the
 * kind of answer. read_sized_to pipelines the pieces of a file, and list_all gathers a folder page
 * by page, starting over when its listing is gone.
 */
#include "remote/src/client/client.h"

#include <algorithm>
#include <deque>
#include <iterator>

#include <asio/this_coro.hpp>

#include "remote/src/congestion.h"
#include "remote/src/keys.h"
#include "remote/src/protocol/exchange.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/quic_stream.h"
#include "remote/src/relay/relay.h"
#include "remote/src/server/file_server.h"

namespace kv::remote {

namespace {

using protocol::Request;
using protocol::Response;

// The receiving half alone, as a protocol stream.
class RecvOnly : public protocol::RecvStream {
 public:
  explicit RecvOnly(p2p::RecvStream& s) : s_(s) {}
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> out) override {
    auto n = co_await s_.read(out);
    co_return n;
  }

 private:
  p2p::RecvStream& s_;
};

// The request, the raw bytes behind it, and the end of the sending side.
asio::awaitable<Status> write_request(QuicStream& stream, const Request& request, std::span<const uint8_t> raw) {
  // Each step runs only if the one before it succeeded, so a cut-off request is never finished as
  // if it were whole.
  Status s = co_await protocol::write_message(stream, request);
  if (s && !raw.empty()) s = co_await stream.write_all(raw);
  if (s) s = co_await stream.finish();
  co_return s;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<p2p::Endpoint>>> Client::bind(std::filesystem::path folder,
                                                                     std::optional<p2p::SocketAddr> bind_addr) {
  auto key = load_or_create_key(folder / kDeviceKey);
  if (!key) co_return key.error();
  auto builder = p2p::Endpoint::builder();
  builder.public_preset();
  builder.secret_key(*key).transport(congestion::transport_config());
  relay::relays().for_dialer(builder);
  if (bind_addr) builder.bind_addr(*bind_addr);
  co_return builder.bind(co_await asio::this_coro::executor);
}

asio::awaitable<Result<Client>> Client::connect(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr address) {
  auto prepared = relay::relays().prepare_dial(std::move(address));
  std::string alpn = server::kFilesAlpn;
  auto conn = co_await endpoint->connect(std::move(prepared), std::move(alpn));
  if (!conn) co_return conn.error();
  co_return Client(std::move(*conn));
}

asio::awaitable<Result<std::pair<Client, std::string>>> Client::pair(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                     const Ticket& ticket, std::string device_name,
                                                                     protocol::DeviceKind kind) {
  auto client = co_await connect(std::move(endpoint), ticket.addr);
  if (!client) co_return client.error();
  const Request pair_request = Request::Pair{ticket.code, std::move(device_name), kind};
  auto answer = co_await client->request(pair_request);
  if (!answer) co_return answer.error();
  auto* paired = answer->first.get_if<Response::Paired>();
  if (!paired) co_return protocol::unexpected_response(answer->first);
  std::string name = paired->server_name;
  co_return std::pair<Client, std::string>(std::move(*client), std::move(name));
}

void Client::close() { connection_.close(0, "bye"); }
bool Client::is_closed() const { return connection_.is_closed(); }

// Returns once the request is written, without waiting for the answer, so a caller can hold
// several streams and pass each to response later.
asio::awaitable<Result<p2p::RecvStream>> Client::send(const Request& request, std::span<const uint8_t> raw) {
  auto bi = co_await connection_.open_bi();
  if (!bi) co_return bi.error();
  QuicStream stream(std::move(*bi));
  // The computer answers once it has read the request, and stops what it hasn't read: the
  // bytes behind a request it refuses, or the end of the request when that comes late
  // (this side's thread was busy). Its answer is read all the same; when none comes, the
  // reading side fails.
  (void)co_await write_request(stream, request, raw);
  co_return std::move(stream.recv());
}

// Gives the stream back with the answer, because a file's bytes follow the message on the same
// stream.
asio::awaitable<Result<std::pair<Response, p2p::RecvStream>>> Client::response(p2p::RecvStream stream) {
  RecvOnly r(stream);
  auto answer = co_await protocol::read_message<Response>(r);
  if (!answer) co_return answer.error();
  auto checked = protocol::answer_or_failure(std::move(*answer));
  if (!checked) co_return checked.error();
  co_return std::pair<Response, p2p::RecvStream>(std::move(*checked), std::move(stream));
}

asio::awaitable<Result<std::pair<Response, p2p::RecvStream>>> Client::request(const Request& request,
                                                                              std::span<const uint8_t> raw) {
  auto bi = co_await connection_.open_bi();
  if (!bi) co_return bi.error();
  QuicStream stream(std::move(*bi));
  Status s = co_await write_request(stream, request, raw);
  // A failed write isn't final: the computer may have refused the request and answered before
  // reading it all, so the receiving half is still read for that answer.
  if (!s) {
    RecvOnly r(stream.recv());
    const Error failed = s.error();
    auto answer = co_await protocol::answer_after(r, failed);
    if (!answer) co_return answer.error();
    co_return std::pair<Response, p2p::RecvStream>(std::move(*answer), std::move(stream.recv()));
  }
  co_return co_await response(std::move(stream.recv()));
}

namespace client {

asio::awaitable<Result<uint64_t>> copy_exactly(p2p::RecvStream stream, const ByteSink& sink, uint64_t n) {
  RecvOnly r(stream);
  Status s = co_await protocol::copy_raw(r, n, server::kBodyBuffer, sink);
  if (!s) co_return s.error();
  co_return n;
}

// The offset must match, but a shorter length is fine, as the file may end first: asking for 1,000
// bytes at 0 of a 100-byte file can give 100. Returns the file's size and the piece's length.
Result<std::pair<uint64_t, uint64_t>> first_piece(Response answer, uint64_t offset, uint64_t len) {
  auto* data = answer.get_if<Response::FileData>();
  if (!data) return protocol::unexpected_response(answer);
  if (data->offset != offset || data->len > len) {
    return Error("asked for " + std::to_string(len) + " bytes at " + std::to_string(offset) + ", the computer sent " +
                 std::to_string(data->len) + " at " + std::to_string(data->offset));
  }
  return std::pair<uint64_t, uint64_t>(data->size, data->len);
}

}  // namespace client

// The first read goes out alone because its answer gives the file's size, from which the end is
// planned. The rest are kept in a queue of at most kReadsInFlight requests, and their bodies are
// copied in the order asked, so the sink gets the bytes in sequence. After an error, the sink may
// already have part of them.
asio::awaitable<Result<uint64_t>> Client::read_sized_to(const std::string& drive, const std::string& path,
                                                        uint64_t offset, uint64_t len, const ByteSink& sink) {
  const uint64_t first = std::min(len, kReadPiece);
  const Request first_request = Request::Read{drive, path, offset, first};
  auto answer = co_await request(first_request);
  if (!answer) co_return answer.error();
  auto piece = client::first_piece(std::move(answer->first), offset, first);
  if (!piece) co_return piece.error();
  const auto [size, n] = *piece;
  // Without the test, an offset past the end would wrap the subtraction. Size 1,000, offset 900
  // and len 500 give end 1,000; offset 1,200 gives end 1,200, so nothing more is asked for.
  const uint64_t end = offset + std::min(size > offset ? size - offset : 0, len);
  uint64_t next = offset + n;

  struct Pending {
    uint64_t offset, len;
    p2p::RecvStream stream;
  };
  std::deque<Pending> queue;
  auto ask = [&]() -> asio::awaitable<Status> {
    const uint64_t l = std::min(end - next, kReadPiece);
    const Request piece_request = Request::Read{drive, path, next, l};
    auto recv = co_await send(piece_request);
    if (!recv) co_return recv.error();
    queue.push_back(Pending{next, l, std::move(*recv)});
    next += l;
    co_return ok();
  };
  // Sent before the first body is read, so later answers can be on their way while it is copied.
  while (queue.size() < kReadsInFlight && next < end) {
    Status s = co_await ask();
    if (!s) co_return s.error();
  }
  auto copied = co_await client::copy_exactly(std::move(answer->second), sink, n);
  if (!copied) co_return copied.error();
  while (!queue.empty()) {
    Pending p = std::move(queue.front());
    queue.pop_front();
    auto a = co_await response(std::move(p.stream));
    if (!a) co_return a.error();
    auto* data = a->first.get_if<Response::FileData>();
    if (!data) co_return protocol::unexpected_response(a->first);
    // Stricter than first_piece: these pieces were cut to fit the known size, so even a short one
    // is an error.
    if (data->size != size || data->offset != p.offset || data->len != p.len) {
      co_return Error("the file changed while it was being read");
    }
    // The next request goes out before this body is copied, which keeps the number in flight
    // steady until the end is reached.
    if (next < end) {
      Status s = co_await ask();
      if (!s) co_return s.error();
    }
    auto c = co_await client::copy_exactly(std::move(a->second), sink, p.len);
    if (!c) co_return c.error();
  }
  // The whole file's size, not the count of bytes copied.
  co_return size;
}

asio::awaitable<Result<std::string>> Client::authenticate(std::string certificate) {
  const Request req = Request::Authenticate{std::move(certificate)};
  auto a = co_await request(req);
  if (!a) co_return a.error();
  auto* r = a->first.get_if<Response::Authenticated>();
  if (!r) co_return protocol::unexpected_response(a->first);
  co_return r->certificate;
}

asio::awaitable<Result<std::vector<protocol::RemoteDrive>>> Client::list_drives() {
  const Request req = Request::ListDrives{};
  auto a = co_await request(req);
  if (!a) co_return a.error();
  auto* r = a->first.get_if<Response::Drives>();
  if (!r) co_return protocol::unexpected_response(a->first);
  co_return r->drives;
}

asio::awaitable<Result<ListedPage>> Client::list_page(std::string drive, std::string path, uint64_t offset,
                                                     std::optional<std::string> listing) {
  const Request req = Request::ListDir{std::move(drive), std::move(path), offset, std::move(listing)};
  auto a = co_await request(req);
  if (!a) co_return a.error();
  auto* r = a->first.get_if<Response::Entries>();
  if (!r) co_return protocol::unexpected_response(a->first);
  co_return ListedPage{std::move(r->entries), std::move(r->listing)};
}

asio::awaitable<Result<std::vector<protocol::Entry>>> Client::list_dir(std::string drive, std::string path) {
  // Holds its own drive and path and copies them for each page, because list_page consumes its
  // arguments.
  client::ListPage page = [this, drive, path](uint64_t offset, std::optional<std::string> listing) {
    return list_page(drive, path, offset, std::move(listing));
  };
  co_return co_await client::list_all(std::move(page));
}

namespace client {

namespace {

// One reading of a folder, page after page until one comes short. `fresh` tells
// whether the reading starts over after earlier pages were seen.
asio::awaitable<Result<std::vector<protocol::Entry>>> pages(const ListPage& page, const PageSeen& seen, bool fresh) {
  std::vector<protocol::Entry> all;
  std::optional<std::string> listing;
  for (;;) {
    // Named, not a temporary of the co_await (see on_pool).
    std::optional<std::string> from = all.empty() ? std::nullopt : listing;
    auto got = co_await page(all.size(), std::move(from));
    if (!got) co_return got.error();
    // Only the first page's listing is kept, and each later page is asked for with it.
    if (all.empty()) listing = std::move(got->listing);
    auto& entries = got->entries;
    const size_t n = entries.size();
    // A computer that doesn't page answers the whole folder to every offset.
    if (n > protocol::kListPage) {
      // This answer replaces whatever was gathered, so the flag is also set when earlier pages of
      // this try were seen.
      if (seen) seen(entries, fresh || !all.empty());
      co_return std::move(entries);
    }
    // A computer that doesn't page, with exactly kListPage entries in the folder, gives the same
    // full page to every offset; without this test the loop would never end. The comparison can't
    // run past the end of all, since a second round means the first page was full.
    if (!all.empty() && n == protocol::kListPage && std::equal(entries.begin(), entries.end(), all.begin()))
      co_return all;
    // Only the first page of a new try raises the flag; later ones add to it. This must come
    // before the entries are moved away.
    if (seen) seen(entries, fresh && all.empty());
    if (all.empty()) {
      all = std::move(entries);
    } else {
      all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    // A paged folder whose count is an exact multiple of kListPage costs one more request,
    // answered by an empty page.
    if (n < protocol::kListPage) co_return all;
  }
}

}  // namespace

// page and seen are taken by value, so they live in this coroutine's frame while it is suspended.
asio::awaitable<Result<std::vector<protocol::Entry>>> list_all(ListPage page, PageSeen seen) {
  for (int tries = 1;; ++tries) {
    auto listed = co_await pages(page, seen, tries > 1);
    // Only a listing that is gone earns another try, from offset 0 with nothing kept; success and
    // other errors go straight back.
    if (listed || !protocol::is_listing_gone(listed.error())) co_return listed;
    if (tries == kListTries) {
      co_return protocol::listing_gone().context("the folder couldn't be listed in " + std::to_string(kListTries) + " tries");
    }
  }
}

}  // namespace client

}  // namespace kv::remote
