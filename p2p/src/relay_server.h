#pragma once
// The relay server: admits endpoints that prove their id (and whose access token, when
// they present one, is valid) and forwards datagrams between them by endpoint id. It
// also serves address lookups: endpoints publish signed records of where they can be
// reached, and anyone may resolve an id to its newest valid record.
//
// One event loop on one thread serves every connection. A connection has a deadline to
// finish its TLS handshake and say who it is (a hello, or a first lookup request), and an
// idle time-out after that. Who is held when the relay is full, and what a handshake may
// cost, is the policy's (relay_policy.h): the loop asks it.
//
// What is held for one connection is bounded on every path into it: once the answers
// waiting for it and the requests it sent but that are not yet taken reach the bound, no
// more of its frames are taken or read until they drain. Relayed datagrams to it share
// what its answers leave, fairly among the sources that send them (fair_queue.h), however
// many connections each has; past it they are dropped, as a network would, so a receiver
// that doesn't read holds up no one else, and one host's flood costs only its own share.
// A receiver that asks for it is told, with each datagram, where its sender connects
// from, so that it can share out its own work by source in turn.
//
// A refused connection is closed once what waits for it is sent, or at its closing
// deadline, whatever it goes on sending meanwhile.

#include <gnutls/gnutls.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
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
#include "p2p/src/relay_policy.h"

namespace kv::p2p {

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
  // Datagrams dropped because their receiver's share was full.
  uint64_t dropped() const { return dropped_; }
  // Whole frames taken from peers, of any kind.
  uint64_t frames_received() const { return frames_; }
  // TLS handshakes started, and signature checks made (hellos, tokens and records).
  uint64_t handshakes() const { return handshakes_; }
  uint64_t signature_checks() const { return hello_checks_ + lookup_->signature_checks(); }
  LookupStore& lookup() { return *lookup_; }
  // Checks deadlines and back-offs against the clock now (it does so on its own a few
  // times a second), and returns once that is done.
  void check_deadlines();

 private:
  enum class State : uint8_t;
  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;
  explicit RelayServer(Clock& clock, const RelayLimits& limits)
      : clock_(clock), limits_(limits), policy_(limits), tick_(io_), backoff_(io_), acceptor_(io_) {}
  void run();
  void accept();
  void accepted(asio::ip::tcp::socket sock);
  void take(asio::ip::tcp::socket sock);
  void on_tick();
  void sweep(bool all = false);
  // The rest run on the loop's thread.
  // Every change of a connection's state goes through here.
  void enter(const ConnPtr& c, State to);
  void close(ConnPtr c);
  bool start_tls(const ConnPtr& c);
  void read(const ConnPtr& c);
  void received(const ConnPtr& c);
  void frame(const ConnPtr& c, uint8_t type, std::string payload);
  void hello(const ConnPtr& c, const std::string& payload);
  void refuse(const ConnPtr& c, const std::string& why);
  void answer(const ConnPtr& c, std::string frame);
  void relay(const ConnPtr& from, std::string payload);
  void flush(const ConnPtr& c);
  void written(const ConnPtr& c);
  // Bytes held for `c` apart from relayed datagrams waiting for it: its answers, what is
  // being sent to it, and what it sent that is not yet taken.
  static size_t held(const Conn& c);
  size_t room(const Conn& c) const;
  // Whether something is on its way to `c`.
  static bool sending(const Conn& c);

  Clock& clock_;
  RelayLimits limits_;
  RelayPolicy policy_;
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
  std::unordered_map<RelayPolicy::Ticket, ConnPtr> conns_;
  std::map<RelayPolicy::Ticket, ConnPtr> unidentified_;  // by arrival, and so by deadline
  std::set<std::pair<Clock::TimePoint, RelayPolicy::Ticket>> closing_;  // by deadline
  std::map<EndpointId, ConnPtr> by_id_;
  std::atomic<size_t> admitted_count_{0};
  std::atomic<size_t> conn_count_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> handshakes_{0};
  std::atomic<uint64_t> hello_checks_{0};
};

}  // namespace kv::p2p
