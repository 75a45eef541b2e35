#pragma once
// The dialing side of the file protocol: the client endpoint ("device.key") and one
// connection to another computer's file server. One request and one answer per
// stream; nothing here has a time limit of its own (callers bound their waits).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/src/error.h"
#include "p2p/src/endpoint.h"
#include "remote/src/protocol/messages.h"
#include "remote/src/ticket.h"

namespace kv::remote {

inline constexpr const char* kDeviceKey = "device.key";
// Pieces of a ranged read, and how many may wait for their answer.
inline constexpr uint64_t kReadPiece = 1'048'576;
inline constexpr size_t kReadsInFlight = 8;

// Where the bytes of an answer go; a failure ends the copy.
using ByteSink = std::function<Status(std::span<const uint8_t>)>;

// One page of a folder's listing, and the name of the listing it was cut from when
// more pages may follow.
struct ListedPage {
  std::vector<protocol::Entry> entries;
  std::optional<std::string> listing;
};

class Client {
 public:
  // Binds the client endpoint with the key "device.key" in `folder`, on the current executor.
  static asio::awaitable<Result<std::shared_ptr<p2p::Endpoint>>> bind(
      std::filesystem::path folder, std::optional<p2p::SocketAddr> bind_addr = std::nullopt);
  // Dials a computer's file server.
  static asio::awaitable<Result<Client>> connect(std::shared_ptr<p2p::Endpoint> endpoint, p2p::EndpointAddr address);
  // Dials the computer of an invite and pairs: the open client and the computer's name.
  static asio::awaitable<Result<std::pair<Client, std::string>>> pair(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                      const Ticket& ticket, std::string device_name,
                                                                      protocol::DeviceKind kind);

  explicit Client(p2p::Connection connection) : connection_(std::move(connection)) {}

  // Closes with code 0 "bye" at once.
  void close();
  bool is_closed() const;
  p2p::Connection& connection() { return connection_; }

  // The request on a new stream (with `raw` behind it for backup_write), the sending
  // side finished; gives the receiving side. A request the computer stopped before it
  // was written whole fails on reading when no answer came.
  asio::awaitable<Result<p2p::RecvStream>> send(const protocol::Request& request, std::span<const uint8_t> raw = {});
  // One answer; an `error` answer fails with its message. Bytes behind it stay unread.
  static asio::awaitable<Result<std::pair<protocol::Response, p2p::RecvStream>>> response(p2p::RecvStream stream);
  asio::awaitable<Result<std::pair<protocol::Response, p2p::RecvStream>>> request(const protocol::Request& request,
                                                                                  std::span<const uint8_t> raw = {});

  // Bytes [offset, offset + len) of a file, cut at its end, into `sink` in file order,
  // with up to 8 further pieces asked for while one is copied. Gives the file's size.
  asio::awaitable<Result<uint64_t>> read_sized_to(const std::string& drive, const std::string& path, uint64_t offset,
                                                  uint64_t len, const ByteSink& sink);
  asio::awaitable<Result<std::string>> authenticate(std::string certificate);
  asio::awaitable<Result<std::vector<protocol::RemoteDrive>>> list_drives();
  // One page of a folder's listing, from entry `offset` on; a page past the first is
  // cut from the listing its first page named.
  asio::awaitable<Result<ListedPage>> list_page(std::string drive, std::string path, uint64_t offset,
                                                std::optional<std::string> listing = std::nullopt);
  // A folder's whole listing: `client::list_all` with this client's pages.
  asio::awaitable<Result<std::vector<protocol::Entry>>> list_dir(std::string drive, std::string path);

 private:
  p2p::Connection connection_;
};

namespace client {

// Copies exactly n bytes; "connection ended after {} of {} bytes" when the stream ends first.
asio::awaitable<Result<uint64_t>> copy_exactly(p2p::RecvStream stream, const ByteSink& sink, uint64_t n);
// A folder's listing page after page (`page` asks for the page from an offset, cut
// from the listing the first page named) until one comes short. When the computer
// answers that it no longer has the listing the earlier pages were cut from, the
// listing starts again from the first page, at most kListTries times in all. `seen`,
// when given, is told of each page's entries as they come, with `again` set when they
// begin a new reading of the folder (the entries told before then are not part of the
// listing the call gives).
inline constexpr int kListTries = 4;
using ListPage =
    std::function<asio::awaitable<Result<ListedPage>>(uint64_t offset, std::optional<std::string> listing)>;
using PageSeen = std::function<void(const std::vector<protocol::Entry>& entries, bool again)>;
asio::awaitable<Result<std::vector<protocol::Entry>>> list_all(ListPage page, PageSeen seen = {});
// Checks the first answer of a ranged read: (size, len).
Result<std::pair<uint64_t, uint64_t>> first_piece(protocol::Response answer, uint64_t offset, uint64_t len);

}  // namespace client
}  // namespace kv::remote
