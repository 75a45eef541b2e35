#pragma once
// An endpoint's connection to one relay server: TLS to the relay, the challenge signed
// with the endpoint key, the access token presented, then datagrams in both directions.
// It reconnects after a failure until stopped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/src/error.h"
#include "p2p/src/key.h"

namespace kv::p2p {

class TlsConn;

class RelayClient {
 public:
  using OnRecv = std::function<void(const EndpointId& from, std::string datagram)>;
  RelayClient(std::string url, SecretKey key, std::optional<std::string> token, OnRecv on_recv);
  ~RelayClient();

  void start();
  void stop();
  // Sends a datagram to `to` through the relay; held (a few) until admitted.
  void send(const EndpointId& to, const uint8_t* data, size_t len);
  // Waits until the relay admitted this endpoint, or refused it or could not be reached.
  Status wait_ready(std::chrono::milliseconds limit);
  const std::string& url() const { return url_; }
  bool ready() const;

 private:
  void run();
  Status session();

  std::string url_;
  SecretKey key_;
  std::optional<std::string> token_;
  OnRecv on_recv_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool admitted_ = false;
  std::optional<Error> error_;
  std::shared_ptr<TlsConn> conn_;
  std::deque<std::string> held_;
};

}  // namespace kv::p2p
