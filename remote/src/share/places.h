#pragma once
// The share server's places, apart from the loop that serves its connections: who waits
// for an access check, who holds one of the recipients' places, and who gives way when
// either is full.
//
// A connection comes in waiting for a check and takes a place once a request on it passes
// one. Both are fair shares among sources (an IPv4 address, an IPv6 /64, in the block of
// its /48): when one is full, the source (and block) that holds the most gives up one of
// its connections, so no source holds every place and a crowd from one source makes room
// among itself. Among those still waiting, the one that has waited the longest gives way,
// so that strangers arriving from ever more sources can't push out a recipient whose
// check is on its way. Among holders of places, the newest gives way, and a newcomer
// whose source would only tie with the heaviest is refused rather than push out someone
// served. A connection that gives way has left then; whichever way a connection ends
// (refused, closed, failed, timed out, pushed out), what it held is given back once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "p2p/src/admission.h"

namespace kv::remote::share {

class SharePlaces {
 public:
  using Id = uint64_t;
  enum class Stage {
    Waiting,   // for a request that passes the access check
    Admitted,  // holds a place
    Gone,      // ended or pushed out: holds nothing
  };
  struct Limits {
    p2p::ShareLimits waiting;
    p2p::ShareLimits admitted;
  };
  explicit SharePlaces(Limits limits)
      : waiting_(limits.waiting, p2p::Ties::LongestWaitingGoes),
        admitted_(limits.admitted, p2p::Ties::NewcomerRefused) {}

  struct Arrival {
    Id id = 0;
    std::optional<Id> pushed_out;  // gone already: to be closed as busy
  };
  // A new connection from `from`: it waits for its check.
  Arrival arrive(const p2p::Source& from);
  struct Checked {
    bool admitted = false;  // false: it was gone already
    std::optional<Id> pushed_out;
  };
  // A request on `id` passed the access check: it takes a place, if it has none yet.
  Checked admit(Id id);
  // `id` ended: what it still holds is given back.
  void leave(Id id);

  Stage stage(Id id) const;
  size_t waiting() const { return waiting_.size(); }
  size_t admitted() const { return admitted_.size(); }
  const p2p::FairShare& admitted_share() const { return admitted_; }

 private:
  struct Member {
    p2p::Source source;
    Stage stage = Stage::Waiting;
    p2p::FairShare::Ticket place = 0;  // in the share of its stage
  };
  // Ends `id`'s stay, wherever it is.
  void drop(Id id);

  p2p::FairShare waiting_;
  p2p::FairShare admitted_;
  std::unordered_map<Id, Member> members_;
  std::unordered_map<p2p::FairShare::Ticket, Id> holders_;  // of the admitted places
  Id next_ = 0;
};

}  // namespace kv::remote::share
