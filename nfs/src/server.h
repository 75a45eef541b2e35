#pragma once
// The NFSv3 + MOUNT server: a TCP listener whose connections carry RPC records,
// several calls in flight on each, replies sent as they complete (the client
// matches them by xid).

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/src/error.h"
#include "nfs/src/filesystem.h"

namespace kv::nfs {

struct ServerOptions {
  std::string export_name;          // required; MNT of any other name is refused
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;           // 0: an ephemeral port
  std::size_t max_record = (1u << 20) + 64 * 1024;  // a 1 MiB WRITE and its header
  std::size_t max_in_flight = 64;   // calls running at once per connection
};

class Server {
 public:
  // Binds and starts accepting on `executor` (any number of threads may run it).
  static Result<std::shared_ptr<Server>> start(asio::any_io_executor executor, std::shared_ptr<FileSystem> fs,
                                               ServerOptions options);
  virtual ~Server() = default;

  virtual std::uint16_t port() const = 0;
  // Stops accepting, drops every connection and cancels the operations they run.
  // Safe from any thread; returns at once.
  virtual void stop() = 0;
};

}  // namespace kv::nfs
