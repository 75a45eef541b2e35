#pragma once
// What the application shell uses of remote access (the computer's file server and
// peer links): the server's lifecycle, its devices and shares, the relay choice and the
// remembered peer addresses. The shell calls only this; the real server implements it,
// and tests use fakes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "account/src/token.h"
#include "core/src/error.h"
#include "remote/src/shares_api.h"

namespace kv::remote {

// A device's endpoint public key (Ed25519).
using EndpointKey = std::array<uint8_t, 32>;

// A paired device as the server keeps it.
struct PairedDevice {
  std::string name;
  uint64_t paired_at = 0;
  bool can_back_up = false;
  std::optional<std::string> backup_folder;
  std::optional<std::string> companion_of;  // endpoint id of the device that added it
  std::optional<std::string> account;       // set when it came in through the account

  bool operator==(const PairedDevice&) const = default;
};

using Devices = std::vector<std::pair<EndpointKey, PairedDevice>>;

// One drive the file server offers.
struct DriveRoot {
  std::string name;
  std::filesystem::path mount_point;
  std::optional<std::string> volume_id;
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};

// Lists the offered drives afresh on every call.
using RootsProvider = std::function<std::vector<DriveRoot>()>;

// The account this computer is signed in to, as the file server is told it: the
// account, this computer's own device certificate and the keys that check other
// computers' certificates.
struct AccountMembership {
  std::string account;
  std::string certificate;
  account::Trust trust;
};

// The index as the file server asks it (implemented by the media index).
class Catalog;

// The relay choice of every endpoint: the endpoint library's public relays ("n0", or
// the empty text) or the relay service ("worker").
enum class Relays { Public, Worker };

// Remembered transport addresses per peer, shared by the flows that dial other computers.
class KnownAddrs;

// The running file server.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::vector<Share> shares() const = 0;
  virtual Devices devices() const = 0;
  // Answers catalogue requests with `catalog` from now on.
  virtual void set_catalog(std::shared_ptr<Catalog> catalog) = 0;
  // Stops answering on the file and share endpoints.
  virtual asio::awaitable<void> shutdown() = 0;
  // A fresh one-time pairing invite as its text.
  virtual std::string invite_text() = 0;
  // Sets or clears (none: signed out) the account this computer is signed in to, and
  // forgets every device signed in under the earlier one.
  virtual void set_account(std::optional<AccountMembership> membership) = 0;
  // Moves the home relay of the server's endpoints to the one the current relay choice
  // gives (after signing in or out).
  virtual asio::awaitable<void> move_relay_home() = 0;
  // Starts answering share links; fails "already answering share links" when they are on.
  virtual asio::awaitable<Status> start_sharing() { co_return Error("share links aren't part of this build"); }
};

// The services of remote access the shell starts and configures.
class RemoteAccess {
 public:
  virtual ~RemoteAccess() = default;

  // From now on endpoint secret keys live in the key store, never in key files.
  virtual void keep_keys_in_keychain() = 0;
  // Trims the text; "" and "n0" give Public, "worker" gives Worker; anything else fails
  // with a lower-case message.
  virtual Result<Relays> relays_from_str(std::string_view text) = 0;
  virtual void set_relays(Relays relays) = 0;
  // Whether an account is saved; set before `start`.
  virtual void set_on_account(bool on_account) = 0;
  // The external drives, as roots of the file server.
  virtual RootsProvider external_drives() = 0;
  // Loads or makes the server's key, binds its endpoint and loads its devices and shares.
  virtual asio::awaitable<Result<std::shared_ptr<Server>>> start(std::filesystem::path config_dir,
                                                                 std::string computer_name,
                                                                 RootsProvider roots) = 0;
  // The remembered addresses in `path` (none: no file, nothing remembered).
  virtual std::shared_ptr<KnownAddrs> known_addrs(std::optional<std::filesystem::path> path) = 0;
};

}  // namespace kv::remote
