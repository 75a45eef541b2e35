#pragma once
// A mounted computer's link: what the folder tree and the chunk fetcher ask of the other
// computer (`Link`), and the real one (`Remote`), which holds at most one live
// connection shared by every request of the mount, connects lazily, lets callers that
// arrive during a connect wait for that same connect, bounds a connect by 30 s and each
// request by 60 s, and repeats a request once on a fresh connection when the one it ran
// on has closed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "account/src/token.h"
#include "core/src/clock.h"
#include "core/src/error.h"
#include "mount/src/mounts_api.h"
#include "mount/src/sync.h"
#include "p2p/src/endpoint.h"
#include "remote/src/client/client.h"
#include "remote/src/known_addrs.h"
#include "remote/src/protocol/messages.h"

namespace kv::mount {

inline constexpr const char* kNoAnswerInTime = "the computer didn't answer in time";
inline constexpr const char* kDisconnected = "disconnected";

class Link {
 public:
  virtual ~Link() = default;
  virtual asio::awaitable<Result<std::vector<remote::protocol::RemoteDrive>>> list_drives() = 0;
  // A folder's whole listing; `seen`, when given, is told of each page as it comes
  // (`remote::client::list_all`).
  virtual asio::awaitable<Result<std::vector<remote::protocol::Entry>>> list_dir(
      std::string drive, std::string path, remote::client::PageSeen seen = {}) = 0;
  // Bytes [offset, offset + len) of a file, cut at its end, into a sink made by
  // `new_sink`; gives the file's size as the computer reports it. Every attempt (a
  // repeat after a closed connection) writes into a fresh sink.
  virtual asio::awaitable<Result<uint64_t>> read(std::string drive, std::string path, uint64_t offset, uint64_t len,
                                                 std::function<remote::ByteSink()> new_sink) = 0;
  virtual asio::awaitable<void> close() = 0;
};

// Proves this computer's account membership on every connect and checks the other's.
struct AccountAuth {
  std::shared_ptr<const account::Trust> trust;
  std::string account;
  std::shared_ptr<CertificateCell> certificate;
};

class Remote final : public Link, public std::enable_shared_from_this<Remote> {
 public:
  using ClientPtr = std::shared_ptr<remote::Client>;
  // A connect's outcome as its waiters see it.
  struct Connecting;

  static std::shared_ptr<Remote> create(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr address,
                                        Clock& clock = system_clock());
  // Builders, before first use.
  Remote& with_account(AccountAuth auth);
  Remote& with_known_addrs(std::shared_ptr<remote::KnownAddrs> known);
  Remote& sharing_endpoint(bool shared = true);
  Remote& with_connect_limit(Clock::Duration limit);
  Remote& with_call_limit(Clock::Duration limit);
  // How a connection is dialled (tests put a counter or a failure here); the
  // default is the known addresses' race, or a plain dial without them.
  using Dial = std::function<asio::awaitable<Result<remote::Client>>(std::shared_ptr<p2p::Endpoint>,
                                                                    p2p::EndpointAddr)>;
  Remote& with_dial(Dial dial);

  const p2p::EndpointId& id() const { return address_.id; }

  // The live client, connecting when there is none.
  asio::awaitable<Result<ClientPtr>> client();
  // Runs `op` on the client under the call limit; once more on a fresh connection when
  // it failed on a connection that has closed meanwhile.
  template <class T>
  asio::awaitable<Result<T>> call(std::function<asio::awaitable<Result<T>>(ClientPtr)> op);

  asio::awaitable<Result<std::vector<remote::protocol::RemoteDrive>>> list_drives() override;
  asio::awaitable<Result<std::vector<remote::protocol::Entry>>> list_dir(std::string drive, std::string path,
                                                                         remote::client::PageSeen seen = {}) override;
  asio::awaitable<Result<uint64_t>> read(std::string drive, std::string path, uint64_t offset, uint64_t len,
                                         std::function<remote::ByteSink()> new_sink) override;
  // Closes the connection or aborts the connect; closes the endpoint only when this
  // link owns it. A later use connects again.
  asio::awaitable<void> close() override;

  // How many connects were started, and how many callers wait for one now (for tests
  // and diagnostics).
  uint64_t connects() const { return connects_.load(); }
  uint64_t waiting() const { return waiting_.load(); }

 private:
  Remote(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr address, Clock& clock);
  std::shared_ptr<Connecting> connect(const asio::any_io_executor& ex);

  std::optional<AccountAuth> account_;
  Clock::Duration connect_limit_ = std::chrono::seconds(30);
  Clock::Duration call_limit_ = std::chrono::seconds(60);
  std::shared_ptr<p2p::Endpoint> endpoint_;
  p2p::EndpointAddr address_;
  std::mutex mu_;
  std::variant<std::monostate, std::shared_ptr<Connecting>, ClientPtr> slot_;
  std::shared_ptr<remote::KnownAddrs> known_;
  bool shared_endpoint_ = false;
  Dial dial_;
  Clock& clock_;
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> waiting_{0};
};

template <class T>
asio::awaitable<Result<T>> Remote::call(std::function<asio::awaitable<Result<T>>(ClientPtr)> op) {
  auto c = co_await client();
  if (!c) co_return c.error();
  ClientPtr first = *c;
  auto r = co_await within<T>(clock_, call_limit_, op(first), kNoAnswerInTime);
  if (r || !first->is_closed()) co_return r;
  auto again = co_await client();
  if (!again) co_return again.error();
  co_return co_await within<T>(clock_, call_limit_, op(*again), kNoAnswerInTime);
}

}  // namespace kv::mount
