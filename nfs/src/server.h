#pragma once
// The NFSv3 + MOUNT server: a TCP listener whose connections carry RPC records,
// several calls in flight on each, replies sent as they complete (the client
// matches them by xid).

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "nfs/src/filesystem.h"

namespace kv::nfs {

struct ServerOptions {
  std::string export_name;          // required; MNT of any other name is refused
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;           // 0: an ephemeral port
  std::size_t max_record = (1u << 20) + 64 * 1024;  // a 1 MiB WRITE and its header
  std::size_t max_in_flight = 64;   // calls running at once per connection
  // A connection stops being read while the records of its running calls, the
  // replies they may still make and its unsent replies exceed this many bytes.
  std::size_t reply_budget = 4u << 20;
  // Connections at once. At the cap a new connection takes the place of the one
  // whose begun record has stalled the longest (nothing running, nothing to send,
  // part of a record read), else of the one idle the longest (nothing running,
  // nothing to send, no record begun); when every one is busy, the new connection
  // is closed at once.
  std::size_t max_connections = 64;
  // A record must arrive whole within this time of its first byte (time spent
  // not reading, held back by the reply budget, does not count).
  std::chrono::nanoseconds record_timeout = std::chrono::seconds(30);
  // A begun record must keep arriving: no byte of it for this long closes the
  // connection.
  std::chrono::nanoseconds record_stall = std::chrono::seconds(5);
  // The clock of the record time-out and of idleness; the system clock when none.
  // It must outlive the server's threads.
  Clock* clock = nullptr;
  // How often a wait for the time-out reads the clock again (a test's FakeClock
  // moves between readings).
  std::chrono::nanoseconds clock_slice = std::chrono::seconds(1);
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
