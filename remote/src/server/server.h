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
#include "p2p/src/endpoint.h"
#include "remote/src/server/state.h"
#include "remote/src/server_api.h"
#include "remote/src/ticket.h"

namespace kv::remote {

inline constexpr const char* kServerKey = "server.key";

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

  // A fresh one-time invite, good for 15 minutes.
  Ticket invite();
  Status remove_device(const std::string& id);
  Status set_backup_allowed(const std::string& id, bool allowed);
  void set_account(std::optional<AccountMembership> membership);
  asio::awaitable<void> move_relay_home();

  std::shared_ptr<p2p::Endpoint> file_endpoint() const { return endpoint_; }
  std::shared_ptr<State> state() const { return state_; }

 private:
  LocalServer() = default;
  void forget_connections();
  std::shared_ptr<State> state_;
  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::unique_ptr<asio::thread_pool> pool_;
};

}  // namespace kv::remote
