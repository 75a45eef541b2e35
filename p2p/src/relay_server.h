#pragma once
// The relay server: admits endpoints that prove their id (and whose access token, when
// they present one, is valid) and forwards datagrams between them by endpoint id. It
// also serves address lookups: endpoints publish signed records of where they can be
// reached, and anyone may resolve an id to its newest valid record.
//
// One event loop on one thread serves every connection. A connection has a deadline to
// finish its TLS handshake and say who it is (a hello, or a first lookup request), and an
// idle time-out after that. Connections are bounded per source and in all; a newcomer
// past a bound takes the place of the oldest connection still unidentified. What waits
// to be sent to one connection is bounded: relayed datagrams past the bound are dropped,
// as a network would, so a receiver that doesn't read holds up no one else.

#include <gnutls/gnutls.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/key.h"
#include "p2p/src/lookup_store.h"

namespace kv::p2p {

struct RelayLimits {
  // From accepting a connection to its hello or first lookup request.
  std::chrono::milliseconds handshake_time{10'000};
  // Without a byte from the peer, after that.
  std::chrono::milliseconds idle_time{600'000};
  // Open connections in all (also kept below the process's open-file limit), and per source.
  size_t max_connections = 60'000;
  size_t max_per_source = 1'000;
  // Bytes waiting to be sent to one connection; relayed datagrams past it are dropped.
  size_t send_queue_bytes = 256 * 1024;
};

class RelayServer {
 public:
  // Listens on "HOST:PORT" (port 0 picks one) with the PEM certificate chain and key.
  static Result<std::unique_ptr<RelayServer>> start(const std::string& listen, const std::string& cert_file,
                                                    const std::string& key_file, LookupLimits limits = {},
                                                    Clock& clock = system_clock(), RelayLimits relay = {});
  ~RelayServer();
  uint16_t port() const { return port_; }
  // Stops accepting and ends every connection.
  void stop();
  // Admitted endpoints, and open connections of any kind.
  size_t clients() const { return admitted_count_; }
  size_t connections() const { return conn_count_; }
  // Datagrams dropped because their receiver's queue was full.
  uint64_t dropped() const { return dropped_; }
  // Whole frames taken from peers, of any kind.
  uint64_t frames_received() const { return frames_; }
  LookupStore& lookup() { return *lookup_; }
  // Checks deadlines and back-offs against the clock now (it does so on its own a few
  // times a second), and returns once that is done.
  void check_deadlines();

 private:
  struct Conn;
  explicit RelayServer(Clock& clock) : clock_(clock), tick_(io_), backoff_(io_), acceptor_(io_) {}
  void run();
  void accept();
  void accepted(asio::ip::tcp::socket sock);
  void take(asio::ip::tcp::socket sock);
  void on_tick();
  void sweep(bool all = false);
  // The rest run on the loop's thread.
  void start_tls(Conn& c);
  void read(const std::shared_ptr<Conn>& c);
  void received(const std::shared_ptr<Conn>& c);
  void frame(const std::shared_ptr<Conn>& c, uint8_t type, std::string payload);
  void flush(const std::shared_ptr<Conn>& c);
  void send(const std::shared_ptr<Conn>& c, std::string frame);
  void identified(const std::shared_ptr<Conn>& c);
  void close(const std::shared_ptr<Conn>& c);
  bool evict_oldest_unidentified(const std::string* source);

  Clock& clock_;
  LookupLimits lookup_limits_;
  RelayLimits limits_;
  asio::io_context io_;
  asio::steady_timer tick_;
  asio::steady_timer backoff_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread loop_;
  uint16_t port_ = 0;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<char> read_buf_ = std::vector<char>(64 * 1024);
  std::unique_ptr<LookupStore> lookup_;
  bool stopping_ = false;
  bool accept_paused_ = false;
  bool accept_failed_ = false;
  Clock::TimePoint last_accept_failure_{};
  Clock::Duration accept_backoff_{};
  Clock::TimePoint accept_resume_{};
  Clock::TimePoint last_idle_scan_{};
  uint64_t next_seq_ = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> unidentified_;  // by accept order
  std::map<uint64_t, std::shared_ptr<Conn>> identified_;
  std::unordered_map<std::string, size_t> per_source_;
  std::map<EndpointId, std::shared_ptr<Conn>> by_id_;
  std::atomic<size_t> admitted_count_{0};
  std::atomic<size_t> conn_count_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> frames_{0};
};

}  // namespace kv::p2p
