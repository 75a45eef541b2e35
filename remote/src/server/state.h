#pragma once
// The file server's state: paired and removed devices, pending invites, the account
// membership, the catalogue, the live connections and the backup store, all behind
// one mutex. Operations documented "lock held" expect the caller to hold `mu`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "account/src/token.h"
#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/endpoint.h"
#include "remote/src/catalog.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/server_api.h"
#include "remote/src/share/store.h"

namespace kv::remote {

namespace backup {
class Backups;
}

inline constexpr const char* kPairedFile = "paired-devices.json";
inline constexpr const char* kRemovedFile = "removed-devices.json";
// Written beside the device files when "removed-devices.json" was found damaged; while it
// is there, devices the owner may have removed are kept out (see `removed_lost`).
inline constexpr const char* kRemovedLostMarker = "removed-devices.lost";
// What the owner lost with each damaged state file.
inline constexpr const char* kPairedLostText = "Your paired devices were lost; add them again with new invites";
inline constexpr const char* kRemovedLostText =
    "The list of removed devices was lost, so new computers of your account and new companions are kept out";
inline constexpr const char* kSharesLostText = "Your shares were lost; share the items again";
inline constexpr const char* kRemovedUnknownText =
    "the owner of this computer lost its list of removed devices, so it lets in new devices only by invite "
    "until they allow them again";
inline constexpr auto kInviteLifetime = std::chrono::seconds(900);
inline constexpr size_t kMaxDeviceName = 64;
// How much older than now a device's last-connected mark may be before it is set again.
inline constexpr uint64_t kSeenStep = 60;
// The close of a removed device's connections.
inline constexpr uint64_t kRemovedCode = 4;
inline constexpr const char* kRemovedReason = "removed from this computer";

// A recipient's live connection to the share endpoint, with the confirmed address it
// was admitted with (none for a link share).
struct ShareConnection {
  p2p::Connection connection;
  std::optional<std::string> email;
};

// Paged listings: what they hold, whose turn it is to read, and who waits (listings.h).
class Listings;

struct State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::mutex mu;

  std::string name;
  std::filesystem::path paired_path;
  std::filesystem::path removed_path;
  std::vector<std::pair<std::string, Clock::TimePoint>> invites;  // oldest first
  std::optional<AccountMembership> account;
  RootsProvider roots;
  std::unordered_map<std::string, std::vector<p2p::Connection>> connections;
  std::shared_ptr<backup::Backups> backups;
  std::unordered_map<std::string, uint64_t> signed_in;  // id -> certificate expiry
  std::map<std::string, PairedDevice> paired;
  std::set<std::string> removed;
  std::atomic<std::shared_ptr<const std::set<p2p::EndpointId>>> trusted{std::make_shared<const std::set<p2p::EndpointId>>()};
  // The list of removed devices was lost: a device not in `paired` comes in only by
  // invite, since it may be one the owner removed (removing takes a device out of
  // `paired`, so those still in it were never removed).
  bool removed_lost = false;
  std::shared_ptr<Catalog> catalog;
  share::Shares shares;
  std::unordered_map<std::string, std::vector<ShareConnection>> share_connections;
  // The account service's keys, which check recipients' e-mail statements.
  std::shared_ptr<const account::Trust> trust;
  // Paged listings (list_dir, catalog_list, and share links' list), under this lock.
  std::unique_ptr<Listings> listings;

  Clock* clock = &system_clock();
  // Where blocking work runs (catalogue calls, hashing, moves).
  asio::any_io_executor blocking;
  // Where whole readings of folders run, three at a time, so that they never
  // hold up the rest; `blocking` when not set.
  asio::any_io_executor reading;
  // Told of every request as it arrives (diagnostics); set before the server starts.
  std::function<void(const protocol::Request&)> on_request;
  // For tests: how long a read's answer is held back (drive, path); set before the
  // server starts.
  std::function<std::chrono::milliseconds(const std::string&, const std::string&)> read_delay;
  // The same for each page of a folder's listing.
  std::function<std::chrono::milliseconds(const std::string&, const std::string&)> list_delay;

  // The peers the file endpoint trusts (paired, not removed), as of the last change of
  // either list: read without the lock, so that a handshake, a stranger's included, never
  // waits for whoever holds it.
  bool trusts(const p2p::EndpointId& peer) const;
  // Lock held. Called after `paired` or `removed` changed.
  void trust_changed();

  // Lock held. Whether `peer` may use more than pair and authenticate.
  bool is_paired(const std::string& peer) const;
  // Lock held. The peer's record or "this device isn't paired with this computer".
  Result<PairedDevice*> device(const std::string& peer);
  // Lock held. Writes the paired devices (0600, atomically).
  Status save_paired() const;
  Status save_removed() const;
  // Lock held. Marks the paired device as connected now, when its mark is a minute old
  // or missing; true when the mark changed (and wants saving).
  bool seen(const std::string& peer);
  // Lock held. The device's backup folder name, made and saved on first need.
  Result<std::string> backup_folder(const std::string& peer);
  // Lock held. Drops the invites whose time is up.
  void drop_expired_invites();
};

// The first root called `name`, or "no drive called {}". Takes the lock only to copy
// the roots provider: the drives are listed outside it.
Result<DriveRoot> find_root(State& state, const std::string& name);

// The first 64 characters of a device name.
std::string cut_name(std::string_view name);

// The two device files. Missing: empty. Damaged: "{file} is damaged" with the reader's
// error as its cause.
Result<std::map<std::string, PairedDevice>> read_paired(const std::filesystem::path& path);
Result<std::set<std::string>> read_removed(const std::filesystem::path& path);
std::string paired_to_text(const std::map<std::string, PairedDevice>& paired);
std::string removed_to_text(const std::set<std::string>& removed);

// Pairing by invite code: the computer's name, or "this invite has expired or was
// already used". Takes the lock.
Result<std::string> pair(State& state, const std::string& peer, const std::string& code,
                         const std::string& device_name, std::optional<protocol::DeviceKind> kind);
// Sign-in of a computer of the same account: this computer's certificate. Takes the lock.
Result<std::string> authenticate(State& state, const p2p::EndpointId& peer, const std::string& certificate);
// The owner removes a device: it, its companions, their sign-ins and live connections
// (closed with code 4) go, and they are marked removed. Takes the lock.
Status remove_device(State& state, const std::string& id);
// Companions may be forbidden but never allowed to back up. Takes the lock.
Status set_backup_allowed(State& state, const std::string& id, bool allowed);
// A paired device adds another as its companion: the computer's name. Takes the lock.
Result<std::string> add_companion(State& state, const std::string& sender, const std::string& id,
                                  const std::string& name);

}  // namespace kv::remote
