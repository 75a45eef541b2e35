#pragma once
// An endpoint's connection to one relay server: TLS to the relay, the challenge signed
// with the endpoint key, the access token presented, then datagrams in both directions.
// It reconnects after a failure until stopped.
//
// Sending never waits for the relay: datagrams wait in a bounded queue that a writer
// thread of its own drains, and those that find it full are lost, as on a congested
// network. A slow or stalled relay so never holds up the caller.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/key.h"

namespace kv::p2p {

class TlsConn;

class RelayClient {
 public:
  using OnRecv = std::function<void(const EndpointId& from, std::string datagram)>;
  // Frame bytes waiting for the relay, at most; beyond them datagrams are dropped.
  static constexpr size_t kMaxQueuedBytes = 256 << 10;
  // The wait before connecting again after a lost or refused connection.
  static constexpr std::chrono::seconds kRetryDelay{1};
  // A relay closes connections it has heard nothing from for a while (ten minutes by
  // default): an admitted endpoint with nothing to send asks the relay about its own id
  // this long after its last write, which keeps its place (and any NAT on the way) open.
  static constexpr std::chrono::minutes kKeepAlive{4};

  RelayClient(std::string url, SecretKey key, std::optional<std::string> token, OnRecv on_recv,
              Clock& clock = system_clock());
  ~RelayClient();

  // Called on the client's thread whenever the relay admits this endpoint again after
  // the connection was lost (not on the first admission). Set before start.
  void on_readmitted(std::function<void()> f) { on_readmitted_ = std::move(f); }
  void start();
  void stop();
  // Queues a datagram to `to` for the relay; sent once admitted, dropped when the
  // queue is full. Never blocks.
  void send(const EndpointId& to, const uint8_t* data, size_t len);
  // Waits until the relay admitted this endpoint, or refused it or could not be reached.
  Status wait_ready(std::chrono::milliseconds limit);
  const std::string& url() const { return url_; }
  bool ready() const;
  size_t queued_bytes() const;

 private:
  void run();
  void write_loop();
  Status session();

  std::string url_;
  SecretKey key_;
  std::optional<std::string> token_;
  OnRecv on_recv_;
  Clock& clock_;
  std::function<void()> on_readmitted_;
  std::thread thread_;
  std::thread writer_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable write_cv_;
  bool stopping_ = false;
  bool admitted_ = false;
  uint64_t admissions_ = 0;
  Clock::TimePoint last_write_{};
  std::optional<Error> error_;
  std::shared_ptr<TlsConn> conn_;
  std::deque<std::string> out_;  // encoded frames, oldest first
  size_t out_bytes_ = 0;
};

}  // namespace kv::p2p
