#pragma once
// The recipient's side of the share-link protocol: one connection to a sharing
// computer's share endpoint for one share, and the ways a download reaches it (the
// link's secret, or a confirmed e-mail address). Nothing here has a time limit of its
// own: callers bound their waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/endpoint.h"
#include "remote/src/client/client.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/quic_stream.h"
#include "remote/src/share/ticket.h"

namespace kv::remote::share {

// An endpoint bound once, on first use, and shared by every later task.
struct EndpointCell {
  std::mutex mu;
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::optional<p2p::SocketAddr> bind_addr;  // tests bind on loopback
};

class ShareClient {
 public:
  // The endpoint in the cell, bound first (with a new random key) when empty.
  static Result<std::shared_ptr<p2p::Endpoint>> bind(EndpointCell& cell, asio::any_io_executor executor);
  static asio::awaitable<Result<ShareClient>> connect(const std::shared_ptr<p2p::Endpoint>& endpoint,
                                                      const ShareTicket& ticket);
  static asio::awaitable<Result<ShareClient>> connect_with_statement(const std::shared_ptr<p2p::Endpoint>& endpoint,
                                                                     const p2p::EndpointAddr& addr,
                                                                     const std::string& id,
                                                                     const std::string& statement);

  ShareClient(p2p::Connection connection, std::string id, std::string secret, std::optional<std::string> statement)
      : connection_(std::move(connection)), id_(std::move(id)), secret_(std::move(secret)),
        statement_(std::move(statement)) {}
  ShareClient(ShareClient&&) = default;
  ShareClient& operator=(ShareClient&&) = default;
  ~ShareClient();

  // One exchange on a new stream; an `error` answer fails with exactly its message.
  asio::awaitable<Result<std::pair<protocol::Response, p2p::RecvStream>>> request(const protocol::ShareRequest& request);
  // The two halves of `request`: the request sent on a new stream, and later its answer,
  // so that several requests can be on their way at once.
  asio::awaitable<Result<QuicStream>> send(const protocol::ShareRequest& request);
  static asio::awaitable<Result<std::pair<protocol::Response, p2p::RecvStream>>> answer(QuicStream stream);
  asio::awaitable<Result<protocol::SharedItem>> info();
  // The sender's answer to `info` as it came, an `error` answer included: a failure
  // means no answer came.
  asio::awaitable<Result<protocol::Response>> info_answer();
  // One page of a folder's listing (at most 5,000 entries from `offset`).
  // One page of a shared folder's listing from `offset` on; a page past the first is cut
  // from the listing its first page named, when given.
  asio::awaitable<Result<ListedPage>> list(const std::string& path, uint64_t offset = 0,
                                           std::optional<std::string> listing = std::nullopt);
  // Hands the answer's bytes to `sink` as they arrive; gives their count.
  asio::awaitable<Result<uint64_t>> read_chunk_to(const std::string& path, uint64_t offset, uint64_t len,
                                                  const protocol::FileStamp& expect, const ByteSink& sink);
  // `read_chunk_to` in two halves, like `send` and `answer`.
  asio::awaitable<Result<QuicStream>> send_read(const std::string& path, uint64_t offset, uint64_t len,
                                                const protocol::FileStamp& expect);
  static asio::awaitable<Result<uint64_t>> chunk_to(QuicStream sent, const ByteSink& sink);
  p2p::Connection& connection() { return connection_; }

 private:
  p2p::Connection connection_;
  std::string id_;
  std::string secret_;
  std::optional<std::string> statement_;
};

// How a download reaches the sharing computer.
class ShareAccess {
 public:
  virtual ~ShareAccess() = default;
  // Obtains what the connection needs; fails with a text meant for the user.
  virtual asio::awaitable<Status> prepare(const std::shared_ptr<p2p::Endpoint>& endpoint) = 0;
  virtual asio::awaitable<Result<ShareClient>> connect(const std::shared_ptr<p2p::Endpoint>& endpoint) = 0;
  // Drops a cached e-mail statement the sender refused.
  virtual void forget_statement() {}
  // The link without any secret, recorded on saved files.
  virtual std::string origin() const = 0;
};

class LinkAccess final : public ShareAccess {
 public:
  explicit LinkAccess(ShareTicket ticket) : ticket_(std::move(ticket)) {}
  asio::awaitable<Status> prepare(const std::shared_ptr<p2p::Endpoint>&) override;
  asio::awaitable<Result<ShareClient>> connect(const std::shared_ptr<p2p::Endpoint>& endpoint) override;
  std::string origin() const override { return ticket_.origin(); }

 private:
  ShareTicket ticket_;
};

// Gives an e-mail statement for the endpoint's key (the account service's answer).
using StatementSource = std::function<asio::awaitable<Result<std::string>>(const p2p::SecretKey& key)>;

inline constexpr std::chrono::seconds kStatementReuse{518'400};  // 6 days

class EmailAccess final : public ShareAccess {
 public:
  EmailAccess(EmailShareTicket ticket, StatementSource source, Clock& clock = system_clock())
      : ticket_(std::move(ticket)), source_(std::move(source)), clock_(clock) {}
  asio::awaitable<Status> prepare(const std::shared_ptr<p2p::Endpoint>& endpoint) override;
  asio::awaitable<Result<ShareClient>> connect(const std::shared_ptr<p2p::Endpoint>& endpoint) override;
  void forget_statement() override { statement_.reset(); }
  std::string origin() const override { return ticket_.link(); }

 private:
  EmailShareTicket ticket_;
  StatementSource source_;
  Clock& clock_;
  std::optional<std::string> statement_;
  p2p::EndpointId statement_key_;
  Clock::TimePoint obtained_{};
};

}  // namespace kv::remote::share
