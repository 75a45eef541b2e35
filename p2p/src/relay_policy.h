#pragma once
// The relay's policy towards those who connect, apart from the loop that serves them:
// whom it holds when it is full, who gives way, and what a connection may cost before it
// has proved anything.
//
// Every open connection is a member of one fair share, whatever it has said: when the
// relay is full, a newcomer takes the place of a connection of the source (and block) that
// holds the most. Connections that have not said who they are, lookup-only connections
// that have asked nothing for a while and connections being closed give way first; then
// the newest. A newcomer whose source (and block) would then hold as many as the heaviest
// is refused rather than making a live connection give way. A newcomer that would make a
// live connection (an endpoint, a lookup client that asks) give way does so only once it
// has paid for its TLS handshake: until then it waits, unpaid, among a few such
// newcomers, who make room among themselves (the one that has waited the longest first).
// So a silent connection pushes no endpoint out. A TLS handshake is charged to its
// source, its block and all sources together before it starts.

#include <chrono>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/src/clock.h"
#include "p2p/src/admission.h"

namespace kv::p2p {

struct RelayLimits {
  // From accepting a connection to its hello or first lookup request.
  std::chrono::milliseconds handshake_time{10'000};
  // Without a byte from the peer, after that.
  std::chrono::milliseconds idle_time{600'000};
  // From refusing a connection to closing it, whatever still waits to be sent to it.
  std::chrono::milliseconds closing_time{10'000};
  // Open connections in all (also kept below the process's open-file limit), and per
  // source; a block may hold kBlockShare times a source's.
  size_t max_connections = 60'000;
  size_t max_per_source = 1'000;
  // Bytes held for one connection: what waits to be sent to it, and what it sent that is
  // not yet taken. Past it, no more of its requests are taken and relayed datagrams to it
  // are dropped, the sources that hold the most of it first.
  size_t send_queue_bytes = 256 * 1024;
  // TLS handshakes one source may start at once, and how fast it earns another (a block:
  // kBlockShare times both).
  double handshake_burst = 64;
  std::chrono::milliseconds handshake_interval{250};
  // TLS handshakes all sources together may start at once (0: no such bound), and how
  // many more they earn a second.
  double total_handshake_burst = 2'000;
  double total_handshake_rate = 1'000;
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
  // Newcomers that would replace a live connection and haven't paid for their handshake
  // yet, at most.
  static constexpr size_t kWaiting = 16;

  explicit RelayPolicy(const RelayLimits& limits);

  struct Arrival {
    Ticket ticket = 0;
    std::vector<Ticket> leave;  // to be closed: they have left the policy already
  };
  // Takes in a newcomer from `from`, unidentified, or says no (its source or block has no
  // handshake left, or there is no place it may take).
  std::optional<Arrival> arrive(const Source& from, Clock::TimePoint now);
  struct Start {
    bool paid = false;
    std::optional<Ticket> leave;  // the connection that made room for it, to be closed
  };
  // `t` begins its TLS handshake: paid for by its source, its block and all sources, it
  // goes on (taking the place it waited for, if it waited), or it is to be closed.
  Start start(Ticket t, Clock::TimePoint now);
  void remove(Ticket t);
  void stand(Ticket t, Standing s, Clock::TimePoint now);
  // A lookup request arrived on `t`.
  void asked(Ticket t, Clock::TimePoint now);
  // Lookup-only connections quiet since lookup_idle_time give way first from now on.
  void sweep(Clock::TimePoint now) { quiet_lookups_.sweep(share_, now); }
  // The connection that gives way when the process runs out of descriptors: a newcomer
  // that waits first.
  std::optional<Ticket> give_way() const;
  // Whether a connection that published `bad` records not signed by their key may stay.
  bool may_stay(size_t bad) const { return bad <= limits_.bad_signatures; }

  size_t size() const { return share_.size() + waiting_.size(); }
  size_t waiting() const { return waiting_.size(); }
  const FairShare& share() const { return share_; }

 private:
  struct Member {
    Source source;
    Standing standing = Standing::Unidentified;
    bool waits = false;  // among the newcomers that wait, not yet in the share
  };
  static bool yielding(Standing s) { return s == Standing::Unidentified || s == Standing::Leaving; }
  bool has_handshake(const Source& from, Clock::TimePoint now) const;
  // Takes `t` out of the policy, wherever it is.
  void drop(Ticket t);

  RelayLimits limits_;
  FairShare share_;
  FairShare waiting_;
  SourceBudget handshakes_;
  StallWatch quiet_lookups_;  // lookup-only connections, by their last request
  std::unordered_map<Ticket, Member> members_;
  Ticket next_ = 0;
};

}  // namespace kv::p2p
