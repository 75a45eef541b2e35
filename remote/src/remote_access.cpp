/*
 * Connects the shell's remote-access and share-link interfaces to the real file server, relay
 * choice, key store and remembered addresses, converting between their types and the interface's
 * own. The two classes hold no fields. Relay and account settings go to free functions in the
 * relay namespace, so every instance acts on the same choice. The two functions at the end are how
 * the rest of the program gets these classes.
 */
#include "remote/src/remote_access.h"

#include "platform/src/drives/linux_volumes.h"
#include "remote/src/keys.h"
#include "remote/src/known_addrs.h"
#include "remote/src/relay/relay.h"
#include "remote/src/server/server.h"
#include "remote/src/share/ticket.h"

namespace kv::remote {

RootsProvider external_drives() {
  return [] {
    std::vector<DriveRoot> roots;
    for (auto& d : drives::list_drives()) {
      if (!d.external) continue;
      roots.push_back(DriveRoot{d.name, d.mount_point, d.volume_id, d.total_bytes, d.available_bytes});
    }
    return roots;
  };
}

namespace {

class RealRemoteAccess final : public RemoteAccess {
 public:
  void keep_keys_in_keychain() override { remote::keep_keys_in_keychain(); }
  Result<Relays> relays_from_str(std::string_view text) override {
    KV_TRY(auto r, relay::Relays::from_str(text));
    // The interface knows two choices only, so the worker's base URL is dropped here; set_relays
    // builds it again from the built-in address.
    return r.is_worker() ? Relays::Worker : Relays::Public;
  }
  void set_relays(Relays relays) override {
    relay::set_relays(relays == Relays::Worker ? relay::Relays::worker() : relay::Relays::n0());
  }
  void set_on_account(bool on_account) override { relay::set_on_account(on_account); }
  RootsProvider external_drives() override { return remote::external_drives(); }
  asio::awaitable<Result<std::shared_ptr<Server>>> start(std::filesystem::path config_dir, std::string computer_name,
                                                         RootsProvider roots) override {
    ServerOptions options;
    auto started =
        co_await LocalServer::start(std::move(config_dir), std::move(computer_name), std::move(roots), options);
    if (!started) co_return started.error();
    co_return std::shared_ptr<Server>(std::move(*started));
  }
  Result<std::array<uint8_t, 32>> load_or_create_key(const std::filesystem::path& path) override {
    KV_TRY(auto key, remote::load_or_create_key(path));
    return key.bytes();
  }
  std::shared_ptr<KnownAddrs> known_addrs(std::optional<std::filesystem::path> path) override {
    // Has to run before `path` is moved into KnownAddrs below. Without a path the list starts
    // empty.
    auto entries = path ? known_addrs::read_file(*path) : std::vector<p2p::EndpointAddr>{};
    return std::make_shared<KnownAddrs>(std::move(path), std::move(entries));
  }
};

class RealShareLinks final : public ShareLinks {
 public:
  Result<ShareTicket> share_ticket_from_str(std::string_view text) override {
    KV_TRY(auto ticket, share::ShareTicket::from_str(text));
    // The link is asked of the parsed ticket rather than taken from `text`.
    return ShareTicket{ticket.link(), ticket.id};
  }
  Result<EmailShareTicket> email_ticket_from_str(std::string_view text) override {
    KV_TRY(auto ticket, share::EmailShareTicket::from_str(text));
    return EmailShareTicket{ticket.link(), ticket.id};
  }
};

}  // namespace

std::shared_ptr<RemoteAccess> real_remote_access() { return std::make_shared<RealRemoteAccess>(); }
std::shared_ptr<ShareLinks> real_share_links() { return std::make_shared<RealShareLinks>(); }

}  // namespace kv::remote
