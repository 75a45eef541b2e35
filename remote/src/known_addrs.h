#pragma once
// Remembered transport addresses per peer ("known-addresses.json"): the addresses the
// endpoint used for the latest connections, so that the next dial can try them at once.
// At most 32 peers, oldest first, each with at most 2 relay URLs and 8 IP addresses.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/endpoint.h"
#include "remote/src/client/client.h"

namespace kv::remote {

inline constexpr const char* kKnownAddrsFile = "known-addresses.json";
// What the owner loses when the file is found damaged.
inline constexpr const char* kKnownAddrsLostText =
    "Where your other computers were last reached was forgotten; they're looked for again";
inline constexpr size_t kMaxKnownPeers = 32;
inline constexpr size_t kMaxKnownRelays = 2;
inline constexpr size_t kMaxKnownIps = 8;

namespace known_addrs {

// A missing file is an empty list, and so is a damaged one, which is kept aside first
// (known-addresses.json.damaged) and said; one that can't be read is said, left as it is,
// and an error.
Result<std::vector<p2p::EndpointAddr>> read_entries(const std::filesystem::path& path);
// The same, never failing: one that can't be read is an empty list.
std::vector<p2p::EndpointAddr> read_file(const std::filesystem::path& path);
// Compact JSON through the atomic writer, mode 0600.
Status save_file(const std::filesystem::path& path, const std::vector<p2p::EndpointAddr>& entries);
// What the endpoint reports of a peer, as the entry to remember (may be empty).
p2p::EndpointAddr picked(const p2p::EndpointId& peer, const std::vector<p2p::RemoteInfo::Address>& candidates);

}  // namespace known_addrs

class KnownAddrs : public std::enable_shared_from_this<KnownAddrs> {
 public:
  KnownAddrs(std::optional<std::filesystem::path> path, std::vector<p2p::EndpointAddr> entries,
             Clock& clock = system_clock());

  // The address plus what is remembered for its peer that may be dialled.
  p2p::EndpointAddr hint(const p2p::EndpointAddr& address);
  void forget(const p2p::EndpointId& peer);
  uint64_t forget_count() const { return forgets_.load(); }
  // Records what the endpoint uses for the peer now, and again 5 s later (then only
  // updating, never adding).
  void remember_soon(asio::any_io_executor ex, std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr dialed,
                     uint64_t forget_snapshot);
  void store(const p2p::Endpoint& endpoint, const p2p::EndpointAddr& dialed, bool may_add);
  void change(const p2p::EndpointAddr& entry, bool may_add);
  // Dials the remembered addresses, racing the endpoint finding the peer elsewhere.
  asio::awaitable<Result<Client>> connect(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr address);

  std::vector<p2p::EndpointAddr> entries();

 private:
  // Reads the file again (mutex held); false when it can't be read: nothing is saved over it.
  bool reload();
  std::optional<std::filesystem::path> path_;
  std::vector<p2p::EndpointAddr> entries_;
  std::mutex mu_;
  std::atomic<uint64_t> forgets_{0};
  Clock& clock_;
};

}  // namespace kv::remote
