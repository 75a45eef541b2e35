#pragma once
// An endpoint's connection to one relay server: TLS to the relay, the challenge signed
// with the endpoint key, the access token presented, then datagrams in both directions.
// It reconnects after a failure until stopped: after a wait that doubles with each failure
// in a row (a refusal, or a connection lost soon after it was admitted), up to a bound, and
// is drawn at random from its upper half, so that a refused client pays no handshake a
// second, one whose sessions someone keeps ending doesn't come back at once each time, and
// clients that lost one relay at once don't all come back at the same moment.
//
// A relayed datagram's frame it can't take (too large, too short, an origin it doesn't
// know) is a datagram lost, as on the network; the session goes on.
//
// Sending never waits for the relay: datagrams wait in a bounded queue that a writer
// thread of its own drains, and those that find it full are lost, as on a congested
// network. A slow or stalled relay so never holds up the caller.
//
// Nothing waits on the relay without a deadline on the injected clock, kept by a thread
// that does no I/O: connecting (name, TCP, TLS and hello) has one, and an admitted
// connection asks the relay a question now and then and is left when the relay goes
// quiet. Stopping shuts the connection or the connect in progress and so never waits on
// the network.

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
#include "p2p/src/admission.h"
#include "p2p/src/key.h"

namespace kv::p2p {

class ConnectAbort;
class TlsConn;

class RelayClient {
 public:
  // A datagram relayed from `from`, and where the sender connects to the relay from, when
  // the relay says (a relay that does says it of every datagram).
  using OnRecv = std::function<void(const EndpointId& from, std::string datagram, const Source* origin)>;
  // Where the connection stands; each state has at most one deadline.
  enum class State {
    Waiting,     // not connected: before the start, or until the next attempt (deadline: that attempt)
    Connecting,  // name lookup, TCP, TLS, challenge and hello until admitted (deadline: giving up)
    Admitted,    // admitted and answering (deadline: the next keep-alive)
    Probing,     // admitted, a keep-alive not answered yet (deadline: leaving the relay)
    Closing,     // the attempt is being ended; the next state is Waiting
    Stopped,     // for good
  };
  // Frame bytes waiting for the relay, at most; beyond them datagrams are dropped.
  static constexpr size_t kMaxQueuedBytes = 256 << 10;
  // The wait before connecting again after a lost or refused connection, at most: doubled
  // after each failure in a row up to kRetryLimit. A connection admitted counts as a
  // failure too when it ends within kRetryLimit; one that held longer brings it back to this.
  static constexpr std::chrono::seconds kRetryDelay{1};
  static constexpr std::chrono::seconds kRetryLimit{60};
  // Connecting gives up after this.
  static constexpr std::chrono::seconds kConnectLimit{10};
  // An admitted endpoint asks the relay about its own id this often, whatever else it
  // sends. The answer shows that the relay is still there, and says whether the relay's
  // lookup server still keeps this endpoint's record; the question keeps the endpoint's
  // place (a relay closes connections it has heard nothing from for ten minutes by
  // default) and any NAT on the way open.
  static constexpr std::chrono::minutes kKeepAlive{2};
  // A relay that sends nothing for this long after a keep-alive is left and connected to
  // again. Anything it sends counts, so that an answer waiting behind much relayed
  // traffic is not taken for silence.
  static constexpr std::chrono::seconds kAnswerLimit{5};

  RelayClient(std::string url, SecretKey key, std::optional<std::string> token, OnRecv on_recv,
              Clock& clock = system_clock());
  ~RelayClient();

  // Called on the client's thread whenever the relay admits this endpoint again after
  // the connection was lost (not on the first admission). Set before start.
  void on_readmitted(std::function<void()> f) { on_readmitted_ = std::move(f); }
  // Called on the client's thread with each answer to a keep-alive: whether the relay's
  // lookup server keeps a record of this endpoint. Set before start.
  void on_lookup_answer(std::function<void(bool found)> f) { on_lookup_answer_ = std::move(f); }
  void start();
  void stop();
  // Queues a datagram to `to` for the relay; sent once admitted, dropped when the
  // queue is full. Never blocks.
  void send(const EndpointId& to, const uint8_t* data, size_t len);
  // Waits until the relay admitted this endpoint, or refused it or could not be reached,
  // for `limit` at most on the client's clock.
  Status wait_ready(std::chrono::milliseconds limit);
  const std::string& url() const { return url_; }
  bool ready() const;
  State state() const;
  // When the present state's deadline falls (in Waiting: the next attempt).
  Clock::TimePoint deadline() const;
  size_t queued_bytes() const;

 private:
  void run();
  void write_loop();
  void watch_loop();
  Status session();
  // The one place the state changes (mu_ held): sets the new state's deadline and wakes
  // the threads that wait on it. Nothing leaves Stopped, and Closing leads only to
  // Waiting; false when the change is refused.
  bool enter(State next);
  // Ends the connection or the connect in progress (mu_ held); `why` is what the attempt
  // reports.
  void end_attempt(Error why);

  std::string url_;
  SecretKey key_;
  std::optional<std::string> token_;
  OnRecv on_recv_;
  Clock& clock_;
  std::function<void()> on_readmitted_;
  std::function<void(bool)> on_lookup_answer_;
  std::thread thread_;   // connects and reads
  std::thread writer_;   // writes
  std::thread watcher_;  // keeps the deadlines
  mutable std::mutex mu_;
  std::condition_variable cv_;        // state changes
  std::condition_variable write_cv_;  // state changes and frames to write
  State state_ = State::Waiting;
  Clock::TimePoint deadline_{};
  uint64_t admissions_ = 0;
  int failures_ = 0;  // attempts in a row that ended without an admission, or soon after one
  std::optional<Clock::TimePoint> admitted_at_;  // of the attempt in progress
  std::optional<Error> error_;    // why the last attempt failed, until an admission
  std::optional<Error> failure_;  // why the attempt in progress is being ended
  ConnectAbort* connecting_ = nullptr;
  std::shared_ptr<TlsConn> conn_;
  std::deque<std::string> out_;  // encoded frames, oldest first
  size_t out_bytes_ = 0;
};

}  // namespace kv::p2p
