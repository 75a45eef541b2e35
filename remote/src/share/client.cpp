/*
 * Speaks the recipient's half of the share protocol over one connection. A request opens a
 * bidirectional stream of its own, writes one message and reads the answer from that same stream,
 * so several requests can be in flight together. The client holds the share's id with either the
 * link's secret or an e-mail statement, and repeats them in its info, list and read requests. A
 * download calls prepare on its access object before connect; for e-mail access that order is
 * required, because connect uses the statement that prepare stored.
 */
#include "remote/src/share/client.h"

#include "remote/src/client/client.h"
#include "remote/src/congestion.h"
#include "remote/src/protocol/message_io.h"
#include "remote/src/quic_stream.h"
#include "remote/src/relay/relay.h"
#include "remote/src/share/server.h"

namespace kv::remote::share {

using protocol::Response;
using protocol::ShareRequest;

// The lock is held through the whole bind, so two tasks arriving together at an empty cell get the
// same endpoint instead of binding two. A failed bind leaves the cell empty, and the next call
// tries again.
Result<std::shared_ptr<p2p::Endpoint>> ShareClient::bind(EndpointCell& cell, asio::any_io_executor executor) {
  std::lock_guard lock(cell.mu);
  if (cell.endpoint) return cell.endpoint;
  auto builder = p2p::Endpoint::builder();
  builder.public_preset();
  builder.transport(congestion::transport_config());
  relay::relays().for_dialer(builder);
  if (cell.bind_addr) builder.bind_addr(*cell.bind_addr);
  KV_TRY(auto endpoint, builder.bind(std::move(executor)));
  cell.endpoint = endpoint;
  return endpoint;
}

asio::awaitable<Result<ShareClient>> ShareClient::connect(const std::shared_ptr<p2p::Endpoint>& endpoint,
                                                          const ShareTicket& ticket) {
  p2p::EndpointAddr addr = relay::relays().prepare_dial(ticket.addr);
  std::string alpn = kShareAlpn;
  auto conn = co_await endpoint->connect(std::move(addr), std::move(alpn));
  if (!conn) co_return conn.error();
  co_return ShareClient(std::move(*conn), ticket.id, ticket.secret, std::nullopt);
}

// The secret stays empty here; the statement takes its place in the requests.
asio::awaitable<Result<ShareClient>> ShareClient::connect_with_statement(const std::shared_ptr<p2p::Endpoint>& endpoint,
                                                                         const p2p::EndpointAddr& addr,
                                                                         const std::string& id,
                                                                         const std::string& statement) {
  p2p::EndpointAddr to = addr;
  std::string alpn = kShareAlpn;
  auto conn = co_await endpoint->connect(std::move(to), std::move(alpn));
  if (!conn) co_return conn.error();
  co_return ShareClient(std::move(*conn), id, "", statement);
}

// Closing ends the streams opened on this connection too, so a client must outlive the answers
// still being read from it.
ShareClient::~ShareClient() {
  if (connection_) connection_.close(0, "bye");
}

asio::awaitable<Result<QuicStream>> ShareClient::send(const ShareRequest& request) {
  auto bi = co_await connection_.open_bi();
  if (!bi) co_return bi.error();
  QuicStream stream(std::move(*bi));
  // The sharing computer answers once it has read the request, and stops the stream's
  // end when that comes late (this side's thread was busy): its answer is read all the
  // same.
  Status s = co_await protocol::write_message(stream, request);
  if (!s) co_return s.error();
  (void)co_await stream.finish();
  co_return stream;
}

// Static because it needs only the stream: the answer can be awaited long after the matching send,
// in whatever order the caller wants.
asio::awaitable<Result<std::pair<Response, p2p::RecvStream>>> ShareClient::answer(QuicStream stream) {
  auto answer = co_await protocol::read_message<Response>(stream);
  if (!answer) co_return answer.error();
  if (answer->is<Response::Error>()) co_return protocol::answer_or_failure(std::move(*answer)).error();
  // The receiving end goes back with the message, since a file's bytes follow the answer on the
  // same stream and the caller reads them from there.
  co_return std::pair<Response, p2p::RecvStream>(std::move(*answer), std::move(stream.recv()));
}

asio::awaitable<Result<std::pair<Response, p2p::RecvStream>>> ShareClient::request(const ShareRequest& request) {
  auto sent = co_await send(request);
  if (!sent) co_return sent.error();
  co_return co_await answer(std::move(*sent));
}

// Turns an error answer into a failure itself, because info_answer hands such answers through
// untouched.
asio::awaitable<Result<protocol::SharedItem>> ShareClient::info() {
  auto r = co_await info_answer();
  if (!r) co_return r.error();
  if (r->is<Response::Error>()) co_return protocol::answer_or_failure(std::move(*r)).error();
  if (auto* s = r->get_if<Response::Shared>()) co_return s->item;
  co_return protocol::unexpected_response(*r);
}

// Reads the message directly instead of through answer, which would turn the sender's error answer
// into a failure and make it look as if nothing had come back.
asio::awaitable<Result<protocol::Response>> ShareClient::info_answer() {
  const ShareRequest req = ShareRequest::Info{id_, secret_, statement_};
  auto sent = co_await send(req);
  if (!sent) co_return sent.error();
  co_return co_await protocol::read_message<Response>(*sent);
}

asio::awaitable<Result<ListedPage>> ShareClient::list(const std::string& path, uint64_t offset,
                                                      std::optional<std::string> listing) {
  const ShareRequest req = ShareRequest::List{id_, secret_, statement_, path, offset, std::move(listing)};
  auto r = co_await request(req);
  if (!r) co_return r.error();
  if (auto* e = r->first.get_if<Response::Entries>()) co_return ListedPage{std::move(e->entries), std::move(e->listing)};
  co_return protocol::unexpected_response(r->first);
}

asio::awaitable<Result<uint64_t>> ShareClient::read_chunk_to(const std::string& path, uint64_t offset, uint64_t len,
                                                             const protocol::FileStamp& expect,
                                                             const ByteSink& sink) {
  auto sent = co_await send_read(path, offset, len, expect);
  if (!sent) co_return sent.error();
  co_return co_await chunk_to(std::move(*sent), sink);
}

// The stamp from the listing travels with each read, so every piece is asked for as part of one
// particular state of the file.
asio::awaitable<Result<QuicStream>> ShareClient::send_read(const std::string& path, uint64_t offset, uint64_t len,
                                                           const protocol::FileStamp& expect) {
  const ShareRequest req = ShareRequest::Read{id_, secret_, statement_, path, offset, len, expect};
  co_return co_await send(req);
}

asio::awaitable<Result<uint64_t>> ShareClient::chunk_to(QuicStream sent, const ByteSink& sink) {
  auto r = co_await answer(std::move(sent));
  if (!r) co_return r.error();
  auto* data = r->first.get_if<Response::FileData>();
  if (!data) co_return protocol::unexpected_response(r->first);
  // Zero is returned without calling the sink. fetch relies on this: no bytes where some were
  // still due means the file changed.
  if (data->len == 0) co_return uint64_t{0};
  // The length comes from the answer and not from the request, so a piece may be shorter than
  // asked for; callers advance by the count returned.
  auto n = co_await client::copy_exactly(std::move(r->second), sink, data->len);
  co_return n;
}

// The ticket already carries the secret, so there is nothing to obtain first.
asio::awaitable<Status> LinkAccess::prepare(const std::shared_ptr<p2p::Endpoint>&) { co_return ok(); }

asio::awaitable<Result<ShareClient>> LinkAccess::connect(const std::shared_ptr<p2p::Endpoint>& endpoint) {
  auto c = co_await ShareClient::connect(endpoint, ticket_);
  co_return c;
}

asio::awaitable<Status> EmailAccess::prepare(const std::shared_ptr<p2p::Endpoint>& endpoint) {
  const p2p::EndpointId key = endpoint->id();
  // A statement is reused only for the endpoint key it was obtained for and while it is under
  // 518,400 seconds old. One that is 5 days old is reused; at exactly 6 days the strict comparison
  // fails and a new one is fetched.
  if (statement_ && statement_key_ == key && clock_.now() - obtained_ < kStatementReuse) co_return ok();
  const p2p::SecretKey secret = endpoint->secret_key();
  auto fresh = co_await source_(secret);
  if (!fresh) {
    co_return Error("Couldn't confirm your email address with Kelvarun: " + fresh.error().to_string());
  }
  // Statement, key and time change together, and only after the source succeeded, so the reuse
  // check above never pairs a statement with another one's key or age.
  statement_ = std::move(*fresh);
  statement_key_ = key;
  obtained_ = clock_.now();
  co_return ok();
}

asio::awaitable<Result<ShareClient>> EmailAccess::connect(const std::shared_ptr<p2p::Endpoint>& endpoint) {
  // Reached when prepare hasn't succeeded yet, or after forget_statement dropped the statement.
  if (!statement_) co_return Error("no email statement yet");
  auto c = co_await ShareClient::connect_with_statement(endpoint, ticket_.addr, ticket_.id, *statement_);
  co_return c;
}

}  // namespace kv::remote::share
