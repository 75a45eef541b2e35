#include "remote/src/server/server.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "remote/src/backup/backup.h"
#include "remote/src/congestion.h"
#include "remote/src/keys.h"
#include "remote/src/relay/relay.h"
#include "remote/src/server/file_server.h"

namespace kv::remote {

namespace {

// A damaged device file is moved aside ("{name}.damaged", then "{name}.damaged-2", ...),
// never overwritten; gives the name it now has.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
  for (int n = 1;; ++n) {
    auto aside = path;
    aside += n == 1 ? ".damaged" : ".damaged-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return Error::from_errno(errno);
  }
}

// Reads one device file; a damaged one is kept aside and read as empty, and the owner
// is told.
template <class T>
Result<T> load_device_file(const std::filesystem::path& path, Result<T> (*read)(const std::filesystem::path&),
                           const std::function<void(const std::string&)>& log) {
  auto loaded = read(path);
  if (loaded) return loaded;
  const std::string damaged = path.filename().string() + " is damaged";
  if (loaded.error().message() != damaged) return loaded;
  auto aside = keep_aside(path);
  if (!aside) return loaded;  // left in place: start fails rather than lose it
  log(loaded.error().to_string() + "; kept it as " + aside->filename().string() + " and started without it");
  return T{};
}

}  // namespace

LocalServer::~LocalServer() {
  if (auto e = share_endpoint()) e->close();
  if (endpoint_) endpoint_->close();
  forget_connections();
  if (pool_) pool_->join();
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
    options.log = [](const std::string& line) { std::cerr << "Kelvarun: " << line << std::endl; };
  }
  std::shared_ptr<LocalServer> server(new LocalServer());
  // 1. The key.
  auto key = load_or_create_key(folder / kServerKey);
  if (!key) co_return key.error();
  // 2.-4. The devices (a damaged file is kept aside).
  auto paired = load_device_file(folder / kPairedFile, &read_paired, options.log);
  if (!paired) co_return paired.error();
  auto removed = load_device_file(folder / kRemovedFile, &read_removed, options.log);
  if (!removed) co_return removed.error();
  auto shares = share::Shares::load(folder / share::kSharesFile, options.clock->unix_seconds());
  if (!shares) co_return shares.error();

  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->paired_path = folder / kPairedFile;
  state->removed_path = folder / kRemovedFile;
  state->roots = std::move(roots);
  state->backups = std::make_shared<backup::Backups>();
  state->paired = std::move(*paired);
  state->removed = std::move(*removed);
  state->clock = options.clock;
  state->on_request = options.on_request;
  state->shares = std::move(*shares);
  state->trust = std::make_shared<const account::Trust>(account::Trust::pinned(*options.clock));
  if (options.blocking) {
    state->blocking = *options.blocking;
  } else {
    server->pool_ = std::make_unique<asio::thread_pool>(2);
    state->blocking = server->pool_->get_executor();
  }
  server->state_ = state;
  server->options_ = options;
  server->folder_ = folder;

  // 5. The endpoint, answering the file protocol from now on.
  auto builder = p2p::Endpoint::builder();
  builder.public_preset();
  builder.secret_key(*key).transport(congestion::transport_config());
  relay::relays().for_home(builder, key->public_key(), std::nullopt);
  if (options.bind_addr) builder.bind_addr(*options.bind_addr);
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
