#pragma once
// A peer-to-peer QUIC endpoint: one UDP socket that carries the connections it
// accepts and those it dials, each authenticated in TLS 1.3 by the two sides'
// Ed25519 endpoint keys (raw public keys, no certificate authority).
//
// Every operation may be called from any thread or coroutine: the endpoint's state
// lives on a strand of the executor it was bound with.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "p2p/src/admission.h"
#include "p2p/src/key.h"

namespace kv::p2p {

using SocketAddr = asio::ip::udp::endpoint;

// One relay server of an endpoint's relay map, with the access token presented to it.
struct RelayNode {
  std::string url;
  std::optional<std::string> token;
  bool operator==(const RelayNode&) const = default;
};
using RelayMap = std::vector<RelayNode>;

// The layer's configured default relays: the URLs listed in KV_P2P_RELAYS
// (comma-separated) when it is set, else the built-in public list.
RelayMap default_relay_map();
// The layer's configured lookup servers: the URLs listed in KV_P2P_LOOKUP (comma-
// separated; set and empty means none) when it is set, else those of the default relays.
std::vector<std::string> default_lookup_servers();

// An endpoint id with the transport addresses it may be reached at.
struct EndpointAddr {
  EndpointId id;
  std::set<std::string> relay_urls;
  std::set<SocketAddr> direct;
  bool operator==(const EndpointAddr&) const = default;
};

struct TransportConfig {
  enum class Congestion { Reno, Cubic, Bbr, Bbr2 };
  Congestion congestion = Congestion::Bbr2;
  // ngtcp2 fixes the initial window at min(10 * P, max(2 * P, 14720)) for the
  // datagram size P; a value here is kept for the day it can be set.
  std::optional<uint64_t> initial_window;
  // Each stream's window bounds what it may hold unread, so a connection holds at most
  // its open streams times the window. The connection window is credited as data
  // arrives, so streams left unread never hold up the others.
  uint64_t stream_window = 8 << 20;
  uint64_t max_stream_window = 16 << 20;
  uint64_t connection_window = 32 << 20;
  uint64_t max_connection_window = 64 << 20;
  uint64_t max_concurrent_bidi_streams = 128;
  // Bytes a stream keeps queued or unacknowledged before write_all waits.
  uint64_t stream_send_buffer = 8 << 20;
  // The same for all streams of a connection together, so that memory stays bounded
  // however many streams send at once.
  uint64_t connection_send_buffer = 2 << 20;
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{5'000};
  std::chrono::milliseconds handshake_timeout{10'000};
};

// Why a connection ended.
struct CloseReason {
  enum class Kind { Application, Transport, LocallyClosed, TimedOut, Reset, EndpointClosed };
  Kind kind = Kind::Application;
  uint64_t code = 0;
  std::string reason;
  // "closed by peer: {reason} (code {code})" and similar.
  std::string to_string() const;
};

class ConnCore;
class StreamCore;
class EndpointCore;

// The sending half of a bidirectional stream. Dropped before `finish`, it resets the stream.
class SendStream {
 public:
  SendStream() = default;
  explicit SendStream(std::shared_ptr<StreamCore> core);
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // Queues every byte, waiting for buffer room as the peer acknowledges data.
  asio::awaitable<Status> write_all(std::span<const uint8_t> data);
  asio::awaitable<Status> write_all(std::string_view data) {
    return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Ends the stream after the queued data; the peer reads end-of-stream.
  asio::awaitable<Status> finish();
  // Abandons the stream: the peer's reads fail with `code`.
  void reset(uint64_t code = 0);
  // Completes once nothing more written here could reach the peer: it stopped reading,
  // this side reset the stream, or the stream or its connection closed (a finished
  // stream closes once the peer has had all of it). It may be awaited after this handle
  // is gone.
  asio::awaitable<void> ended() const;
  int64_t id() const;

 private:
  std::shared_ptr<StreamCore> core_;
};

// Received bytes handed over without a copy: buffers taken whole out of a stream. They
// stay valid until the next read_pieces into the same object, which gives them back for
// reuse, or until the object is destroyed.
class RecvPieces {
 public:
  RecvPieces() = default;
  RecvPieces(const RecvPieces&) = delete;
  RecvPieces& operator=(const RecvPieces&) = delete;
  ~RecvPieces();  // the buffers go back to the stream's endpoint for reuse

  size_t count() const { return bufs_.size(); }
  std::span<const uint8_t> operator[](size_t i) const {
    const size_t skip = i == 0 ? first_pos_ : 0;
    return std::span<const uint8_t>(bufs_[i].data() + skip, bufs_[i].size() - skip);
  }

 private:
  friend class RecvStream;
  std::vector<std::vector<uint8_t>> bufs_;
  size_t first_pos_ = 0;  // bytes of the first buffer read before
  std::shared_ptr<StreamCore> from_;
};

// The receiving half of a bidirectional stream. Dropped before end-of-stream, it asks
// the peer to stop sending.
class RecvStream {
 public:
  RecvStream() = default;
  explicit RecvStream(std::shared_ptr<StreamCore> core);
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  // Up to buf.size() bytes; 0 at the end of the stream. A reset stream fails with
  // "stream reset by peer (code N)".
  asio::awaitable<Result<size_t>> read(std::span<uint8_t> buf);
  // As read, but everything buffered up to `max` bytes, moved into `out` rather than
  // copied: a reader that takes all that has arrived at each wake-up, with no copy.
  // What `out` held before is reused.
  asio::awaitable<Result<size_t>> read_pieces(RecvPieces& out, size_t max = SIZE_MAX);
  // Exactly buf.size() bytes; an earlier end fails with kind UnexpectedEof.
  asio::awaitable<Status> read_exact(std::span<uint8_t> buf);
  // Everything up to end-of-stream, refused beyond `limit` bytes.
  asio::awaitable<Result<std::string>> read_to_end(size_t limit);
  void stop(uint64_t code = 0);

 private:
  std::shared_ptr<StreamCore> core_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;
  Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<void> keep);

  // Opens a stream, waiting for stream credit from the peer.
  asio::awaitable<Result<BiStream>> open_bi();
  // Waits for the peer to open a stream; fails once the connection is closed.
  asio::awaitable<Result<BiStream>> accept_bi();
  // Closes at once with an application code and reason; does not wait for the peer.
  void close(uint64_t code, std::string_view reason);
  // Completes when the connection has ended, with its reason.
  asio::awaitable<CloseReason> closed();

  bool is_closed() const;
  std::optional<CloseReason> close_reason() const;
  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  SocketAddr remote_addr() const;
  // Whom the connection counts as in fair shares of what strangers may hold: the host or
  // site of a direct peer; for a relayed one, where it connects to the relay from, as the
  // relay says, among that relay's sources, else the relay itself (a peer's key costs
  // nothing to make).
  const Source& source() const;
  explicit operator bool() const { return core_ != nullptr; }
  // Whether both handles are of one connection.
  bool same_as(const Connection& other) const { return core_ == other.core_; }

 private:
  std::shared_ptr<ConnCore> core_;
  std::shared_ptr<void> keep_;  // the last handle closes the connection
};

// A peer's transport addresses as this endpoint knows them.
struct RemoteInfo {
  struct Address {
    std::string addr;  // "ip:port" or a relay URL
    bool is_relay = false;
    bool inactive = false;
  };
  EndpointId id;
  std::vector<Address> addrs;
};

using ProtocolHandler = std::function<asio::awaitable<void>(Connection)>;

class Endpoint;

class EndpointBuilder {
 public:
  EndpointBuilder& secret_key(SecretKey key);
  EndpointBuilder& transport(TransportConfig config);
  EndpointBuilder& relay_map(RelayMap relays);
  // Accepts connections that offer `alpn` and hands each to `handler`.
  EndpointBuilder& alpn(std::string alpn, ProtocolHandler handler);
  EndpointBuilder& bind_addr(SocketAddr addr);
  // Lookup servers: the endpoint keeps its record published on each of them and asks
  // them for peers it dials.
  EndpointBuilder& lookup(std::vector<std::string> servers);
  // The layer's public service: the default relays and lookup servers.
  EndpointBuilder& public_preset();
  // The clock that dates and refreshes the endpoint's lookup records, and that its bounds
  // on strangers read.
  EndpointBuilder& clock(Clock& clock);
  // The peers this endpoint trusts (paired devices, saved computers), besides those it
  // dialled lately: what they start through a relay, which checks their key, has places
  // of its own that strangers can't take. Asked on the endpoint's strand, for each
  // handshake a peer starts through a relay: quick, and never waiting on the endpoint.
  EndpointBuilder& trusted(std::function<bool(const EndpointId&)> trusts);
  // Binds the UDP socket; the endpoint runs on a strand of `executor`.
  Result<std::shared_ptr<Endpoint>> bind(asio::any_io_executor executor);

 private:
  friend class Endpoint;
  std::optional<SecretKey> key_;
  TransportConfig transport_;
  RelayMap relays_;
  std::map<std::string, ProtocolHandler> protocols_;
  std::vector<std::string> lookup_;
  Clock* clock_ = &system_clock();
  std::function<bool(const EndpointId&)> trusted_;
  SocketAddr bind_addr_{asio::ip::address_v6::any(), 0};
};

class Endpoint {
 public:
  static EndpointBuilder builder() { return {}; }
  ~Endpoint();

  const EndpointId& id() const;
  const SecretKey& secret_key() const;
  SocketAddr local_addr() const;
  // This endpoint's address: its id, home relay and direct addresses.
  EndpointAddr addr() const;
  std::optional<std::string> home_relay() const;
  RelayMap relay_map() const;

  // Dials `addr`, offering exactly `alpn`; fails in the handshake when the peer's key
  // is not `addr.id` or it does not serve `alpn`. The given addresses are tried at once;
  // the lookup servers are asked meanwhile, and what they know is tried as it comes;
  // an address of the id alone is then tried on this endpoint's own relays too.
  asio::awaitable<Result<Connection>> connect(EndpointAddr addr, std::string alpn);

  // What this endpoint knows of a peer: the addresses of its connections, and those the
  // lookup gave (inactive until used).
  std::optional<RemoteInfo> remote_info(const EndpointId& id) const;
  std::vector<std::string> lookup_servers() const;

  void insert_relay(RelayNode node);
  void remove_relay(const std::string& url);

  // Closes every connection (code 0) and the socket: at once on the endpoint's strand, and
  // on a thread of its executor while the strand is free; elsewhere it waits (up to 1 s)
  // for the close to be sent.
  void close();
  bool is_closed() const;

  std::shared_ptr<EndpointCore> core() const { return core_; }

 private:
  friend class EndpointBuilder;
  explicit Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<EndpointCore> core_;
};

// "127.0.0.1:4433" or "[::1]:4433".
Result<SocketAddr> parse_socket_addr(std::string_view text);
std::string to_string(const SocketAddr& addr);

}  // namespace kv::p2p
