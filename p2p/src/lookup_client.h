#pragma once
// The endpoint's side of the address lookup: asking one lookup server over a kept
// connection, and the service that keeps this endpoint's record published on every
// lookup server it was given and resolves peers' ids.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/relay_proto.h"

namespace kv::p2p {

class ConnectAbort;
class TlsConn;

// One lookup server. Blocking, one request at a time; every request is bounded by the
// time limit.
class LookupConn {
 public:
  LookupConn(std::string url, std::chrono::milliseconds limit);
  ~LookupConn();
  Status publish(const std::string& record);
  // The record the server keeps for `id` (unchecked), or none.
  Result<std::optional<std::string>> resolve(const EndpointId& id);
  // Ends a request in progress (connecting too), from another thread; later requests fail.
  void shutdown();
  // Closes the kept connection; the next request opens another.
  void disconnect();
  const std::string& url() const { return url_; }

 private:
  Result<relay_proto::Frame> ask(relay_proto::FrameType type, std::string_view payload);
  Result<relay_proto::Frame> ask_once(std::string_view request);

  std::string url_;
  std::chrono::milliseconds limit_;
  std::mutex request_mu_;
  std::mutex conn_mu_;
  std::shared_ptr<TlsConn> conn_;
  ConnectAbort* connecting_ = nullptr;
  bool shut_ = false;
  relay_proto::FrameReader reader_;
};

class LookupService {
 public:
  // How long a published record is valid, and how long before its expiry it is
  // published again.
  static constexpr std::chrono::seconds kRecordLife{3600};
  static constexpr std::chrono::seconds kRefreshBefore{900};
  // A failed publish is tried again after this, doubling up to the maximum.
  static constexpr std::chrono::seconds kFirstRetry{5};
  static constexpr std::chrono::seconds kMaxRetry{300};
  static constexpr std::chrono::milliseconds kRequestLimit{3000};
  // A server may drop a record before it expires (a full table makes room): one not
  // heard to keep the record for this long is asked for it, and published to again when
  // it has lost it. A server that is also this endpoint's relay is asked over that
  // connection, more often (RelayClient::kKeepAlive), and tells through seen().
  static constexpr std::chrono::seconds kCheckEvery{180};

  using OwnAddr = std::function<EndpointAddr()>;
  LookupService(std::vector<std::string> servers, SecretKey key, Clock& clock, OwnAddr own);
  ~LookupService();
  void start();
  void stop();
  // The endpoint's home relay or addresses may have changed: look now, not at the next round.
  void poke();
  // The server at `url` (a relay URL naming the same host and port) may have lost the
  // record, as after a restart: publish to it again now, whatever the record's age.
  void republish(const std::string& url);
  // The server at `url` (matched as for republish) was just heard to keep this endpoint's
  // record, or not: one that lost it is published to again now.
  void seen(const std::string& url, bool found);
  // Asks every server for `id` on a thread of its own and hands `done` the newest
  // valid record's address, or none.
  void resolve(const EndpointId& id, std::function<void(std::optional<EndpointAddr>)> done);
  // Records the servers accepted so far, and rounds of looking whether one is due.
  uint64_t published() const;
  uint64_t rounds() const;
  const std::vector<std::string>& servers() const { return servers_; }

 private:
  struct Server {
    std::unique_ptr<LookupConn> conn;
    std::optional<EndpointAddr> content;  // what the kept record says
    uint64_t expires = 0;
    Clock::TimePoint retry_at{};
    std::chrono::seconds backoff{0};
    Clock::TimePoint checked{};  // when the server last showed it keeps the record
  };
  struct Heard {
    std::string url;
    enum { Lost, Kept, Restarted } what;
  };
  void publish_loop();
  void publish_round();

  std::vector<std::string> servers_;
  SecretKey key_;
  Clock& clock_;
  OwnAddr own_;
  std::vector<Server> targets_;  // publisher thread only
  uint64_t last_issued_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool poked_ = false;
  std::vector<Heard> heard_;  // what relays said of their lookup servers, for the next round
  uint64_t published_ = 0;
  uint64_t rounds_ = 0;
  int resolving_ = 0;
  std::set<LookupConn*> asking_;  // resolves in progress, ended by stop
  std::thread publisher_;
};

}  // namespace kv::p2p
