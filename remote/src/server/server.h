#pragma once
// This computer's remote-access service: the file endpoint ("server.key", ALPN
// "tarvolk/files/1") and the state that pairing, the file protocol and the menus share.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "core/src/keep_aside.h"
#include "p2p/src/endpoint.h"
#include "remote/src/server/state.h"
#include "remote/src/server_api.h"
#include "remote/src/share/server.h"
#include "remote/src/share/ticket.h"
#include "remote/src/ticket.h"

namespace kv::remote {

inline constexpr const char* kServerKey = "server.key";
inline constexpr const char* kShareKey = "share.key";

struct ServerOptions {
  Clock* clock = &system_clock();
  // Background problems the owner should hear of (default: "Kelvarun: " and the text on
  // standard error).
  std::function<void(const std::string&)> log;
  // Where blocking calls run; none: a small pool of the server's own.
  std::optional<asio::any_io_executor> blocking;
  // The UDP address to bind (tests pick loopback).
  std::optional<p2p::SocketAddr> bind_addr;
  // Told of every request as it arrives, from the server's threads (diagnostics).
  std::function<void(const protocol::Request&)> on_request;
  // For tests: how long the answer to a read of a file (drive, path) is held back before
  // the file is read; zero for most.
  std::function<std::chrono::milliseconds(const std::string&, const std::string&)> read_delay;
  // The same for each page of a folder's listing (drive, path).
  std::function<std::chrono::milliseconds(const std::string&, const std::string&)> list_delay;
  // The same for the share endpoint.
  std::optional<p2p::SocketAddr> share_bind_addr;
  // What paged listings may hold in memory, per holder and in all, and how many a holder
  // keeps beyond those being read.
  ListingBounds listing_bounds;
  share::ShareServerOptions share;
};

class LocalServer final : public Server {
 public:
  // Loads or makes "server.key", loads the devices, binds the file endpoint on the
  // current executor and starts answering.
  static asio::awaitable<Result<std::shared_ptr<LocalServer>>> start(std::filesystem::path folder, std::string name,
                                                                     RootsProvider roots, ServerOptions options = {});
  ~LocalServer() override;

  // The seam.
  std::vector<Share> shares() const override;
  Devices devices() const override;
  void set_catalog(std::shared_ptr<Catalog> catalog) override;
  asio::awaitable<void> shutdown() override;
  std::string invite_text() override { return invite().to_string(); }
  EndpointKey endpoint_key() const override { return endpoint_->id().bytes(); }
  Status remove_device(const EndpointKey& key) override { return remove_device(p2p::EndpointId(key).to_hex()); }
  Status set_backup_allowed(const EndpointKey& key, bool allowed) override {
    return set_backup_allowed(p2p::EndpointId(key).to_hex(), allowed);
  }
  void set_account(std::optional<AccountMembership> membership) override;
  std::optional<AccountLink> account_link() const override;
  asio::awaitable<void> move_relay_home() override;
  std::vector<kv::fs::SetAside> set_aside() const override { return set_aside_; }
  bool removed_lost() const override;
  Status allow_unlisted_devices() override;

  // A fresh one-time invite, good for 15 minutes.
  Ticket invite();
  Status remove_device(const std::string& id);
  Status set_backup_allowed(const std::string& id, bool allowed);

  std::shared_ptr<p2p::Endpoint> file_endpoint() const { return endpoint_; }
  std::shared_ptr<State> state() const { return state_; }

  // Share links. The share endpoint ("share.key") starts on demand and answers until
  // shutdown; a second start fails "already answering share links".
  asio::awaitable<Status> start_sharing(std::filesystem::path folder);
  // The same in the configuration folder the server started with.
  asio::awaitable<Status> start_sharing() override;
  asio::awaitable<bool> sharing_online(Clock& clock, Clock::TimePoint deadline) override;
  std::shared_ptr<p2p::Endpoint> share_endpoint() const;
  std::vector<share::Share> share_list() const;
  // The drive holding a local file or folder, and the item's path on it.
  Result<std::pair<DriveRoot, std::string>> on_offered_drive(const std::filesystem::path& path) const;
  Result<std::pair<share::Share, share::ShareTicket>> create_share_at(const std::filesystem::path& path,
                                                                      std::chrono::nanoseconds lifetime);
  Result<std::pair<share::Share, share::EmailShareTicket>> create_people_share_at(
      const std::filesystem::path& path, const std::vector<share::PersonInput>& people);
  Result<share::EmailShareTicket> people_share_ticket(const std::string& id) const;
  Result<share::Share> add_people(const std::string& id, const std::vector<share::PersonInput>& people);
  Result<share::Share> remove_person(const std::string& id, const std::string& email);
  Result<share::Share> ignore_access_request(const std::string& id, const std::string& email);
  // Turns the share off and closes its recipients' connections. When the change can't
  // be saved the share stays off in memory, the failure is returned, and later calls
  // try the save again.
  Status revoke_share(const std::string& id) override;

  // The shell's view of the share operations.
  Status can_share(const std::filesystem::path& item) const override;
  Result<NewShare> share_link(const std::filesystem::path& item, std::chrono::seconds lifetime) override;
  Result<NewShare> share_with_people(const std::filesystem::path& item, const std::vector<Person>& people) override;
  Result<std::string> people_link(const std::string& id) override;
  Result<Share> add_people_to(const std::string& id, const std::vector<Person>& people) override;
  Status remove_person_from(const std::string& id, const std::string& email) override;
  Status ignore_request(const std::string& id, const std::string& email) override;

 private:
  LocalServer() = default;
  void forget_connections();
  Result<p2p::EndpointAddr> share_addr() const;
  uint64_t now() const;
  std::shared_ptr<State> state_;
  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<asio::thread_pool> reading_pool_;  // whole readings of folders
  ServerOptions options_;
  std::filesystem::path folder_;
  std::vector<kv::fs::SetAside> set_aside_;
  mutable std::mutex share_mu_;  // never taken with the state lock held
  std::shared_ptr<p2p::Endpoint> share_endpoint_;
  mutable std::mutex link_mu_;  // never taken with the state lock held
  std::optional<AccountLink> account_link_;
};

}  // namespace kv::remote
