#pragma once
// The relay's policy towards those who connect, apart from the loop that serves them:
// whom it holds when it is full, who gives way, and what a connection may cost before it
// has proved anything.
//
// Every open connection is a member of one fair share, whatever it has said: when the
// relay is full, a newcomer takes the place of a connection of the source (and block) that
// holds the most. Connections that have not said who they are, lookup-only connections
// that have asked nothing for a while and connections being closed give way first; then
// the oldest. A TLS handshake is charged to its source and its block before it starts.

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/src/clock.h"
#include "p2p/src/admission.h"

namespace kv::p2p {

struct RelayLimits {
  // From accepting a connection to its hello or first lookup request.
  std::chrono::milliseconds handshake_time{10'000};
  // Without a byte from the peer, after that.
  std::chrono::milliseconds idle_time{600'000};
  // Open connections in all (also kept below the process's open-file limit), and per
  // source; a block may hold kBlockShare times a source's.
  size_t max_connections = 60'000;
  size_t max_per_source = 1'000;
  // Bytes held for one connection: what waits to be sent to it, and what it sent that is
  // not yet taken. Past it, no more of its requests are taken and relayed datagrams to it
  // are dropped, the senders that hold the most of it first.
  size_t send_queue_bytes = 256 * 1024;
  // TLS handshakes one source may start at once, and how fast it earns another (a block:
  // kBlockShare times both).
  double handshake_burst = 64;
  std::chrono::milliseconds handshake_interval{250};
  // Records not signed by their endpoint's key one connection may publish; at the next it
  // is closed, so that its source pays another handshake for more.
  size_t bad_signatures = 4;
  // A lookup-only connection that has asked nothing for this long gives way first.
  std::chrono::milliseconds lookup_idle_time{10'000};
};

class RelayPolicy {
 public:
  using Ticket = FairShare::Ticket;
  enum class Standing {
    Unidentified,  // hasn't said who it is
    Lookup,        // asks lookup requests
    Admitted,      // an endpoint, relaying
    Leaving,       // refused, being closed
  };

  explicit RelayPolicy(const RelayLimits& limits);

  // Whether a connection from `from` may come in, and which open one it replaces.
  FairShare::Decision admit(const Source& from) const { return share_.admit(from); }
  // A newcomer, unidentified.
  Ticket add(const Source& from);
  void remove(Ticket t);
  void stand(Ticket t, Standing s, Clock::TimePoint now);
  // A lookup request arrived on `t`.
  void asked(Ticket t, Clock::TimePoint now);
  // Lookup-only connections quiet since lookup_idle_time give way first from now on.
  void sweep(Clock::TimePoint now);
  // The connection that gives way when the process runs out of descriptors.
  std::optional<Ticket> give_way() const { return share_.heaviest(); }
  // Whether `from` and its block have a TLS handshake left, and takes it.
  bool has_handshake(const Source& from, Clock::TimePoint now) const;
  bool may_handshake(const Source& from, Clock::TimePoint now);
  // Whether a connection that published `bad` records not signed by their key may stay.
  bool may_stay(size_t bad) const { return bad <= limits_.bad_signatures; }

  size_t size() const { return share_.size(); }
  const FairShare& share() const { return share_; }

 private:
  struct Member {
    Standing standing = Standing::Unidentified;
    Clock::TimePoint asked{};
  };
  static bool yielding(Standing s) { return s == Standing::Unidentified || s == Standing::Leaving; }

  RelayLimits limits_;
  FairShare share_;
  SourceBudget handshakes_;
  std::unordered_map<Ticket, Member> members_;
  std::set<std::pair<Clock::TimePoint, Ticket>> busy_lookups_;  // by their last request
};

}  // namespace kv::p2p
