#pragma once
// The file server's state: paired and removed devices, pending invites, the account
// membership, the catalogue, the live connections and the backup store, all behind
// one mutex. Operations documented "lock held" expect the caller to hold `mu`.

#include <algorithm>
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
#include "remote/src/server/readings.h"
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
inline constexpr const char* kNotPairedText = "this device isn't paired with this computer";
inline constexpr auto kInviteLifetime = std::chrono::seconds(900);
inline constexpr size_t kMaxDeviceName = 64;
// The close of a removed device's connections.
inline constexpr uint64_t kRemovedCode = 4;
inline constexpr const char* kRemovedReason = "removed from this computer";

// A recipient's live connection to the share endpoint, with the confirmed address it
// was admitted with (none for a link share).
struct ShareConnection {
  p2p::Connection connection;
  std::optional<std::string> email;
};

// Whole listings kept between the pages of one paged reading: the pages after the
// first come only from the listing the first was cut from, so entries neither repeat
// nor go missing when the folder changes meanwhile, and a large folder is read once,
// not once per page. Each listing is kept under a name of its own, which its first page
// gives the reader, so that readers of one folder from one peer each page through their
// own; a reader that sends no name gets the newest listing of the folder. Kept a few per
// peer, for a short while, and within a bound on the bytes all of them hold. Making room
// takes a listing from the peer that holds the most, counting the newcomer's: a peer
// never loses its listings to one that holds more, nor one peer's listings to another's
// while they fit. Once its last page is cut, a listing keeps only that page, for a
// reader that asks for it again because the answer was lost; such leftovers go first
// when a peer makes room.
template <class T>
class KeptListings {
 public:
  static constexpr size_t kPerPeer = 4;
  static constexpr size_t kPeerBytes = size_t{64} << 20;  // some 500,000 folder entries
  static constexpr size_t kAllBytes = size_t{192} << 20;
  static constexpr std::chrono::seconds kKeptFor{60};

  using List = std::shared_ptr<const std::vector<T>>;
  // What a page is cut from: the listing, whose first element is entry `from` (0, or
  // where the last page began once only that is kept).
  struct Found {
    List list;
    uint64_t from = 0;
    std::string name;
  };

  // The listing of `key` to cut the page from `offset` from: the one called `name`, or
  // without a name the newest of `key` that reaches `offset` (a whole one before a last
  // page). None when it is gone (never kept, expired, of another key, or only its last
  // page is kept and `offset` is not where that page began). Finding it keeps it another
  // kKeptFor.
  std::optional<Found> find(const std::string& peer, const std::optional<std::string>& name, const std::string& key,
                            uint64_t offset, Clock::TimePoint now) {
    drop_expired(now);
    auto p = by_peer_.find(peer);
    if (p == by_peer_.end()) return std::nullopt;
    Kept* found = nullptr;
    for (auto& k : p->second) {
      if (k.key != key || (name && k.name != *name)) continue;
      if (k.last_page ? offset != k.from : offset > k.list->size()) continue;
      if (!found || std::pair(!k.last_page, k.made) > std::pair(!found->last_page, found->made)) found = &k;
    }
    if (!found) return std::nullopt;
    found->read = now;
    return Found{found->list, found->from, found->name};
  }
  // Keeps a listing of `bytes` under `name`, making room as told above; false (nothing
  // kept) when it alone is more than one peer may hold.
  bool keep(const std::string& peer, const std::string& name, const std::string& key, Clock::TimePoint now,
            List list, size_t bytes) {
    drop_expired(now);
    if (bytes > kPeerBytes) return false;
    for (auto mine = by_peer_.find(peer);
         mine != by_peer_.end() && (mine->second.size() >= kPerPeer || held(mine->second) + bytes > kPeerBytes);
         mine = by_peer_.find(peer))
      drop_first_to_go(peer);
    while (bytes_ + bytes > kAllBytes) {
      const std::string* heaviest = nullptr;
      size_t most = 0;
      for (const auto& [who, kept] : by_peer_) {
        const size_t weight = held(kept) + (who == peer ? bytes : 0);
        if (!kept.empty() && (!heaviest || weight > most)) {
          heaviest = &who;
          most = weight;
        }
      }
      drop_first_to_go(std::string(*heaviest));
    }
    by_peer_[peer].push_back(Kept{name, key, ++made_, now, std::move(list), 0, false, bytes});
    bytes_ += bytes;
    return true;
  }
  // The last page of listing `name`, from `offset`, was cut: only `page` (of `bytes`)
  // stays of it.
  void keep_last_page(const std::string& peer, const std::string& name, uint64_t offset, List page, size_t bytes) {
    auto p = by_peer_.find(peer);
    if (p == by_peer_.end()) return;
    for (auto& k : p->second) {
      if (k.name != name) continue;
      bytes_ = bytes_ - k.bytes + bytes;
      k.list = std::move(page);
      k.from = offset;
      k.last_page = true;
      k.bytes = bytes;
    }
  }
  // The bytes all kept listings hold.
  size_t bytes() const { return bytes_; }

 private:
  struct Kept {
    std::string name;
    std::string key;
    uint64_t made;  // order of keeping
    Clock::TimePoint read;
    List list;
    uint64_t from;
    bool last_page;
    size_t bytes;
  };
  static size_t held(const std::vector<Kept>& kept) {
    size_t n = 0;
    for (const auto& k : kept) n += k.bytes;
    return n;
  }
  // The peer's kept last pages go first, then its listing read longest ago.
  void drop_first_to_go(const std::string& peer) {
    auto p = by_peer_.find(peer);
    auto first = std::min_element(p->second.begin(), p->second.end(), [](const Kept& a, const Kept& b) {
      if (a.last_page != b.last_page) return a.last_page;
      return a.read < b.read;
    });
    bytes_ -= first->bytes;
    p->second.erase(first);
    if (p->second.empty()) by_peer_.erase(p);
  }
  void drop_expired(Clock::TimePoint now) {
    for (auto p = by_peer_.begin(); p != by_peer_.end();) {
      std::erase_if(p->second, [&](const Kept& k) {
        if (now - k.read < kKeptFor) return false;
        bytes_ -= k.bytes;
        return true;
      });
      p = p->second.empty() ? by_peer_.erase(p) : std::next(p);
    }
  }
  std::map<std::string, std::vector<Kept>> by_peer_;
  size_t bytes_ = 0;
  uint64_t made_ = 0;
};

// One ask's wait for its turn to read a whole folder, or for the reading it joined.
struct ReadingWait;

struct State {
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
  // The list of removed devices was lost: a device not in `paired` comes in only by
  // invite, since it may be one the owner removed (removing takes a device out of
  // `paired`, so those still in it were never removed).
  bool removed_lost = false;
  std::shared_ptr<Catalog> catalog;
  share::Shares shares;
  std::unordered_map<std::string, std::vector<ShareConnection>> share_connections;
  // The account service's keys, which check recipients' e-mail statements.
  std::shared_ptr<const account::Trust> trust;
  // Listings being read in pages (list_dir and catalog_list).
  KeptListings<protocol::Entry> folder_pages;
  KeptListings<protocol::CatalogItem> catalog_pages;
  // The whole readings their first pages make: whose turn it is, and who waits.
  Readings readings;
  std::map<Readings::Ticket, std::shared_ptr<ReadingWait>> reading_waits;

  Clock* clock = &system_clock();
  // Where blocking work runs (catalogue calls, hashing, moves).
  asio::any_io_executor blocking;
  // Where whole readings of folders run, Readings::kInAll at a time, so that they never
  // hold up the rest; `blocking` when not set. Once `readings_stopped` (the server is
  // going, and the executor with it), no reading is given to it.
  asio::any_io_executor reading;
  bool readings_stopped = false;
  // Told of every request as it arrives (diagnostics); set before the server starts.
  std::function<void(const protocol::Request&)> on_request;
  // For tests: how long a read's answer is held back (drive, path); set before the
  // server starts.
  std::function<std::chrono::milliseconds(const std::string&, const std::string&)> read_delay;
  // The same for each page of a folder's listing.
  std::function<std::chrono::milliseconds(const std::string&, const std::string&)> list_delay;

  // Lock held. Whether `peer` may use more than pair and authenticate.
  bool is_paired(const std::string& peer) const;
  // Lock held. The peer's record or "this device isn't paired with this computer".
  Result<PairedDevice*> device(const std::string& peer);
  // Lock held. Writes the paired devices (0600, atomically).
  Status save_paired() const;
  Status save_removed() const;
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
