#pragma once
// What the application shell uses of remote access (the computer's file server and
// peer links): the server's lifecycle, its devices and shares, the relay choice and the
// remembered peer addresses. The shell calls only this; the real server implements it,
// and tests use fakes.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "account/src/token.h"
#include "core/src/clock.h"
#include "core/src/error.h"
#include "core/src/keep_aside.h"
#include "remote/src/shares_api.h"

namespace kv::p2p {
class Endpoint;
}

namespace kv::remote {

// The message of a revoke that took effect but couldn't be saved yet.
inline constexpr const char* kRevokeNotSavedText =
    "the link is off, but turning it off couldn't be saved; it is saved again later";

// The file server's answer to a device it doesn't let in (never paired, removed, or
// paired under another key).
inline constexpr const char* kNotPairedText = "this device isn't paired with this computer";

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
  // When it last reached this computer (Unix seconds, to the minute); none when no
  // connection of it has been seen since it was recorded.
  std::optional<uint64_t> last_connected;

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

// This computer's current device certificate, shared by the server (which replaces the
// token when the account renews it) and the links to the account's other computers,
// which read it once per connect.
struct CertificateCell {
  std::shared_mutex mu;
  std::string token;
};

// How this computer reaches another computer of its account: from the server's file
// endpoint (the key this computer's certificate names), proving its membership with its
// certificate and checking the other computer's on every connect.
struct AccountLink {
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<const account::Trust> trust;
  std::string account;  // the identifier the other computer's certificate must name
  std::shared_ptr<CertificateCell> certificate;
};

// Follows a change of account in `link`: a renewal for the same account replaces the
// token in the cell running links read; another account gets a cell of its own, so no
// link of the earlier one sees its token; none (signed out) clears it.
inline void follow_account(std::optional<AccountLink>& link, const std::optional<AccountMembership>& membership,
                           std::shared_ptr<p2p::Endpoint> endpoint) {
  if (!membership) {
    link.reset();
  } else if (link && link->account == membership->account) {
    std::unique_lock lock(link->certificate->mu);
    link->certificate->token = membership->certificate;
  } else {
    auto cell = std::make_shared<CertificateCell>();
    cell->token = membership->certificate;
    link = AccountLink{std::move(endpoint), std::make_shared<const account::Trust>(membership->trust),
                       membership->account, std::move(cell)};
  }
}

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
  // The file endpoint's public key (the key the account's certificate names).
  virtual EndpointKey endpoint_key() const = 0;
  virtual Status remove_device(const EndpointKey& key) = 0;
  virtual Status set_backup_allowed(const EndpointKey& key, bool allowed) = 0;
  // Sets or clears (none: signed out) the account this computer is signed in to, and
  // forgets every device signed in under the earlier one.
  virtual void set_account(std::optional<AccountMembership> membership) = 0;
  // What links to the account's other computers need, while signed in; the certificate
  // cell stays the same across renewals of one account, so running links see each new one.
  virtual std::optional<AccountLink> account_link() const { return std::nullopt; }
  // Moves the home relay of the server's endpoints to the one the current relay choice
  // gives (after signing in or out).
  virtual asio::awaitable<void> move_relay_home() = 0;
  // The damaged state files kept aside when the server started.
  virtual std::vector<kv::fs::SetAside> set_aside() const { return {}; }
  // Whether the list of removed devices was lost: new account computers and companions
  // are kept out until the owner allows them again.
  virtual bool removed_lost() const { return false; }
  virtual Status allow_unlisted_devices() { return ok(); }
  // Starts answering share links; fails "already answering share links" when they are on.
  virtual asio::awaitable<Status> start_sharing() { co_return Error("share links aren't part of this build"); }
  // Until the share endpoint is online, or `deadline` passes on `clock` (false then, or
  // while share links are off).
  virtual asio::awaitable<bool> sharing_online(Clock& /*clock*/, Clock::TimePoint /*deadline*/) { co_return false; }

  // The owner's share operations (failures are lower-case texts for the owner).
  struct NewShare {
    Share share;
    std::string link;  // the share link's text
  };
  // Whether `item` can be shared: the failure share_link and share_with_people would
  // give for where it is (not on an external drive, a whole drive, ...). Safe on any thread.
  virtual Status can_share(const std::filesystem::path& /*item*/) const { return ok(); }
  // A link share of a file or folder on an external drive, for `lifetime`.
  virtual Result<NewShare> share_link(const std::filesystem::path& /*item*/, std::chrono::seconds /*lifetime*/) {
    return Error("share links aren't part of this build");
  }
  // A people share; each person's `until` is the end of their access (none: no end).
  virtual Result<NewShare> share_with_people(const std::filesystem::path& /*item*/,
                                             const std::vector<Person>& /*people*/) {
    return Error("share links aren't part of this build");
  }
  virtual Result<std::string> people_link(const std::string& /*id*/) {
    return Error("share links aren't part of this build");
  }
  virtual Result<Share> add_people_to(const std::string& /*id*/, const std::vector<Person>& /*people*/) {
    return Error("share links aren't part of this build");
  }
  virtual Status remove_person_from(const std::string& /*id*/, const std::string& /*email*/) {
    return Error("share links aren't part of this build");
  }
  virtual Status ignore_request(const std::string& /*id*/, const std::string& /*email*/) {
    return Error("share links aren't part of this build");
  }
  // Turns the share off and closes its recipients' connections. When only saving the
  // store failed, the share is off all the same and the error's message is
  // kRevokeNotSavedText (its cause says why).
  virtual Status revoke_share(const std::string& /*id*/) { return Error("share links aren't part of this build"); }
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
  // The endpoint secret key at `path` (its 32-byte seed), made when missing.
  virtual Result<std::array<uint8_t, 32>> load_or_create_key(const std::filesystem::path& path) = 0;
  // The remembered addresses in `path` (none: no file, nothing remembered).
  virtual std::shared_ptr<KnownAddrs> known_addrs(std::optional<std::filesystem::path> path) = 0;
};

}  // namespace kv::remote
