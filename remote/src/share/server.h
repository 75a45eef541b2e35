#pragma once
// The share-link server: answers recipients of share links and people shares on the
// share endpoint ("share.key", ALPN "tarvolk/share/1"). One request and one answer per
// stream; every request carries its own proof of access.
//
// A connection holds one of the 32 places only once a request on it has passed the
// access check; a connection that passes none within 10 s is closed, so strangers
// can't keep recipients out. Until then its requests are small (64 KiB), few at a time,
// and at most 64 such connections wait at once. Both are shared among sources: when full,
// the source that holds the most gives up a connection (of those waiting, the one that
// has waited the longest; of the places, its newest), and a newcomer that would only tie
// for a place with the heaviest is refused as busy.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/endpoint.h"
#include "remote/src/server/held_listings.h"
#include "remote/src/server/state.h"
#include "remote/src/share/places.h"

namespace kv::remote::share {

inline constexpr const char* kShareAlpn = "tarvolk/share/1";
inline constexpr size_t kMaxConnections = 32;
// The most places one source (an IPv4 address, an IPv6 /64) holds; a block (an IPv6 /48)
// holds twice as many.
inline constexpr size_t kMaxConnectionsPerSource = 8;
// The most entries of one listing's page.
inline constexpr size_t kMaxListing = 5000;
inline constexpr uint64_t kMaxRead = 8'388'608;
// Connections waiting for a request that passes the access check, in all and of one
// source (a block: twice as many); above that, one of them is closed as "busy".
inline constexpr size_t kMaxUnchecked = 64;
inline constexpr size_t kMaxUncheckedPerSource = 16;
// The largest request read before a connection has passed a check.
inline constexpr uint32_t kUncheckedMaxRequest = 65'536;
// How long a connection may go without a request that passes the access check.
inline constexpr std::chrono::seconds kCheckTime{10};
// Streams of a connection not yet admitted that may be open at once.
inline constexpr int kUncheckedStreams = 4;
inline constexpr std::chrono::seconds kRefuseWait{5};

inline constexpr uint64_t kRefusedCode = 1;
inline constexpr const char* kRefusedReason = "link refused";
inline constexpr uint64_t kTurnedOffCode = 2;
inline constexpr const char* kTurnedOffReason = "link turned off";
inline constexpr uint64_t kBusyCode = 3;
inline constexpr const char* kBusyReason = "busy";
inline constexpr uint64_t kAccessRemovedCode = 5;
inline constexpr const char* kAccessRemovedReason = "access removed";

inline constexpr const char* kUnconfirmedText = "your email address couldn't be confirmed; sign in again";
inline constexpr const char* kChangedText = "this file changed while it was being downloaded";

struct ShareServerOptions {
  // Told of every read request that passed the access check (the server's log), with the
  // reader's endpoint id.
  std::function<void(const std::string& share, const std::string& peer, const std::string& path, uint64_t offset)>
      on_read;
};

struct Admission;

class ShareServer {
 public:
  explicit ShareServer(std::shared_ptr<State> state, ShareServerOptions options = {});
  // Serves one incoming connection until it ends.
  asio::awaitable<void> accept(p2p::Connection connection);
  // Connections holding a place.
  size_t admitted() const {
    std::lock_guard lock(ctx_->mu);
    return ctx_->places.admitted();
  }
  // Connections waiting for a check.
  size_t waiting() const {
    std::lock_guard lock(ctx_->mu);
    return ctx_->places.waiting();
  }

  struct Context {
    std::shared_ptr<State> state;
    ShareServerOptions options;
    // Connections being served, admitted or not.
    std::atomic<size_t> open{0};
    mutable std::mutex mu;
    SharePlaces places{{.waiting = {kMaxUnchecked, kMaxUncheckedPerSource, 2 * kMaxUncheckedPerSource},
                        .admitted = {kMaxConnections, kMaxConnectionsPerSource, 2 * kMaxConnectionsPerSource}}};
    // Those in `places`, to be closed when they give way.
    std::unordered_map<SharePlaces::Id, std::weak_ptr<Admission>> members;
  };

 private:
  std::shared_ptr<Context> ctx_;
};

// The share's item on the attached drives, or a path inside a shared folder.
Result<std::filesystem::path> locate(State& state, const Share& share, std::string_view path);

// Lock held. Keeps the connection under the share id (with the person's address for a
// people share), after dropping closed ones.
void remember(std::unordered_map<std::string, std::vector<ShareConnection>>& live, const std::string& id,
              std::optional<std::string> email, const p2p::Connection& connection);

// Whether other computers can reach `endpoint`: its home relay has let it in, or it
// has no relay and answers on its direct addresses alone.
bool endpoint_online(const p2p::Endpoint& endpoint);
// Until `endpoint` is online or `deadline` has passed on `clock`; whether it is online.
asio::awaitable<bool> wait_online(std::shared_ptr<p2p::Endpoint> endpoint, Clock& clock, Clock::TimePoint deadline);

// Whom a recipient's listings are held for, and its share of the readings counted
// against: all recipients of one source are one (an IPv4 address, an IPv6 /64; through a
// relay, where they connect to it from, as it says), in the block of their source.
ListingHolder holder_of(const p2p::Connection& connection);

}  // namespace kv::remote::share
