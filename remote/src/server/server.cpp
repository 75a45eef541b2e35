#include "remote/src/server/server.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "core/src/fs.h"
#include "core/src/say.h"
#include "remote/src/backup/backup.h"
#include "remote/src/congestion.h"
#include "remote/src/keys.h"
#include "remote/src/relay/relay.h"
#include "remote/src/server/file_server.h"
#include "remote/src/server/listings.h"

namespace kv::remote {

namespace {

// Reads one state file; a damaged one is kept aside and read as missing, and the owner
// is told (on standard error at once, in the menu through `set_aside`). A file that
// can't be moved stays where it is, and start fails rather than lose it.
template <class T, class Read>
Result<T> load_state_file(const std::filesystem::path& path, Read read, const std::string& lost,
                          std::vector<kv::fs::SetAside>& set_aside,
                          const std::function<void(const std::string&)>& log) {
  Result<T> loaded = read();
  if (loaded) return loaded;
  const std::string damaged = path.filename().string() + " is damaged";
  if (loaded.error().message() != damaged) return loaded;
  const Error why = loaded.error().cause() ? *loaded.error().cause() : Error("it can't be read");
  auto aside = kv::fs::set_aside_damaged(path, why, lost, "started without it", log);
  if (!aside) return loaded;
  set_aside.push_back(kv::fs::SetAside{lost, *aside});
  return read();
}

}  // namespace

LocalServer::~LocalServer() {
  if (auto e = share_endpoint()) e->close();
  if (endpoint_) endpoint_->close();
  forget_connections();
  if (pool_) pool_->join();
  // A reading whose turn comes later (its ask's task outlives this server) is not given
  // to the pool; those it has run out first.
  if (state_) {
    std::lock_guard lock(state_->mu);
    server::stop_listings(*state_);
  }
  if (reading_pool_) reading_pool_->join();
}

void LocalServer::forget_connections() {
  // The endpoint's handler holds the state, and the state the endpoint's connections.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->connections.clear();
  state_->share_connections.clear();
}

asio::awaitable<Result<std::shared_ptr<LocalServer>>> LocalServer::start(std::filesystem::path folder,
                                                                         std::string name, RootsProvider roots,
                                                                         ServerOptions options) {
  if (!options.log) {
    options.log = [](const std::string& line) { say_on_stderr(line); };
  }
  std::shared_ptr<LocalServer> server(new LocalServer());
  // 1. The key. A damaged one is kept aside and said for the owner, who learns that the
  // devices that knew this computer by it must pair again.
  std::vector<kv::fs::SetAside> set_aside;
  std::optional<std::filesystem::path> key_aside;
  auto key = load_or_create_key(folder / kServerKey, &key_aside);
  if (!key) co_return key.error();
  if (key_aside) set_aside.push_back(kv::fs::SetAside{kNewIdentityText, *key_aside});
  // 2.-4. The devices and the shares (a damaged file is kept aside).
  const auto paired_path = folder / kPairedFile, removed_path = folder / kRemovedFile;
  auto paired = load_state_file<std::map<std::string, PairedDevice>>(
      paired_path, [&] { return read_paired(paired_path); }, kPairedLostText, set_aside, options.log);
  if (!paired) co_return paired.error();
  auto removed = load_state_file<std::set<std::string>>(
      removed_path, [&] { return read_removed(removed_path); }, kRemovedLostText, set_aside, options.log);
  if (!removed) co_return removed.error();
  // Which devices the owner removed is unknown from now on: until the owner allows them
  // again, devices come in only by invite or as they were paired before.
  const auto lost_marker = folder / kRemovedLostMarker;
  if (set_aside.size() && set_aside.back().lost == kRemovedLostText) {
    kv::fs::WriteOptions marker;
    marker.mode = 0600;
    auto written = kv::fs::write_atomic(lost_marker, set_aside.back().kept_as.filename().string(), marker);
    if (!written.ok()) co_return written.error().context("couldn't record that removed-devices.json was lost");
  }
  const bool removed_lost = ::access(lost_marker.c_str(), F_OK) == 0;
  const auto now = options.clock->unix_seconds();
  const auto shares_path = folder / share::kSharesFile;
  auto shares = load_state_file<share::Shares>(
      shares_path, [&] { return share::Shares::load(shares_path, now); }, kSharesLostText, set_aside, options.log);
  if (!shares) co_return shares.error();

  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->paired_path = paired_path;
  state->removed_path = removed_path;
  state->removed_lost = removed_lost;
  state->roots = std::move(roots);
  state->backups = std::make_shared<backup::Backups>();
  state->paired = std::move(*paired);
  state->removed = std::move(*removed);
  // A device in both lists was being removed when the writes were cut short: it stays
  // removed, and the next save of the paired list finishes the removal.
  std::erase_if(state->paired, [&](const auto& entry) { return state->removed.count(entry.first) > 0; });
  state->trust_changed();
  state->clock = options.clock;
  state->on_request = options.on_request;
  state->read_delay = options.read_delay;
  state->list_delay = options.list_delay;
  state->listings->held.set_bounds(options.listing_bounds);
  server::wake_when_freed(state);
  state->shares = std::move(*shares);
  state->trust = std::make_shared<const account::Trust>(account::Trust::pinned(*options.clock));
  if (options.blocking) {
    state->blocking = *options.blocking;
  } else {
    server->pool_ = std::make_unique<asio::thread_pool>(2);
    state->blocking = server->pool_->get_executor();
  }
  server->reading_pool_ = std::make_unique<asio::thread_pool>(Readings::kInAll);
  state->reading = server->reading_pool_->get_executor();
  server->state_ = state;
  server->options_ = options;
  server->folder_ = folder;
  server->set_aside_ = std::move(set_aside);

  // 5. The endpoint, answering the file protocol from now on.
  auto builder = p2p::Endpoint::builder();
  builder.public_preset();
  builder.secret_key(*key).transport(congestion::transport_config());
  relay::relays().for_home(builder, key->public_key(), std::nullopt);
  if (options.bind_addr) builder.bind_addr(*options.bind_addr);
  // Paired devices (and computers of the account, which pair as devices do) keep places
  // of their own among the handshakes, whatever strangers start meanwhile.
  builder.trusted([state](const p2p::EndpointId& id) { return state->trusts(id); });
  builder.alpn(server::kFilesAlpn, [state](p2p::Connection conn) -> asio::awaitable<void> {
    co_await server::accept(state, std::move(conn));
  });
  auto endpoint = builder.bind(co_await asio::this_coro::executor);
  if (!endpoint) co_return endpoint.error();
  server->endpoint_ = std::move(*endpoint);
  co_return server;
}

Devices LocalServer::devices() const {
  Devices out;
  std::lock_guard lock(state_->mu);
  for (const auto& [id, d] : state_->paired) {
    auto parsed = p2p::EndpointId::parse(id);
    if (parsed) out.emplace_back(parsed->bytes(), d);
  }
  return out;
}

void LocalServer::set_catalog(std::shared_ptr<Catalog> catalog) {
  std::lock_guard lock(state_->mu);
  state_->catalog = std::move(catalog);
}

asio::awaitable<void> LocalServer::shutdown() {
  std::shared_ptr<p2p::Endpoint> shares;
  {
    std::lock_guard lock(share_mu_);
    shares = std::move(share_endpoint_);
  }
  if (shares) shares->close();
  if (endpoint_) endpoint_->close();
  forget_connections();
  co_return;
}

Ticket LocalServer::invite() {
  uint8_t random[16];
  randombytes_buf(random, sizeof random);
  std::string code = base32_encode(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  std::lock_guard lock(state_->mu);
  state_->drop_expired_invites();
  state_->invites.emplace_back(code, state_->clock->now() + kInviteLifetime);
  return Ticket{endpoint_->addr(), std::move(code)};
}

bool LocalServer::removed_lost() const {
  std::lock_guard lock(state_->mu);
  return state_->removed_lost;
}

Status LocalServer::allow_unlisted_devices() {
  std::lock_guard lock(state_->mu);
  std::error_code ec;
  std::filesystem::remove(folder_ / kRemovedLostMarker, ec);
  if (ec) return Error::from_errno(ec.value(), "couldn't allow new computers and companions again");
  state_->removed_lost = false;
  return ok();
}

Status LocalServer::remove_device(const std::string& id) { return remote::remove_device(*state_, id); }

Status LocalServer::set_backup_allowed(const std::string& id, bool allowed) {
  return remote::set_backup_allowed(*state_, id, allowed);
}

void LocalServer::set_account(std::optional<AccountMembership> membership) {
  {
    std::lock_guard lock(link_mu_);
    follow_account(account_link_, membership, endpoint_);
  }
  std::lock_guard lock(state_->mu);
  state_->account = std::move(membership);
  state_->signed_in.clear();
}

std::optional<AccountLink> LocalServer::account_link() const {
  std::lock_guard lock(link_mu_);
  return account_link_;
}

asio::awaitable<void> LocalServer::move_relay_home() {
  const auto relays = relay::relays();
  relays.move_home(*endpoint_, std::nullopt);
  if (auto shares = share_endpoint()) {
    relays.move_home(*shares, relay::share_delegation(endpoint_->secret_key(), shares->id()));
  }
  co_return;
}

}  // namespace kv::remote
