#pragma once
// The endpoint's inner state. Everything here lives on the endpoint's strand.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/src/admission.h"
#include "p2p/src/buffer_pool.h"
#include "p2p/src/lookup_client.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/fair_queue.h"
#include "p2p/src/relay_client.h"
#include "p2p/src/signal.h"

namespace kv::p2p {

using Strand = asio::strand<asio::any_io_executor>;

constexpr size_t kCidLen = 16;
constexpr size_t kMaxUdpPayload = 1452;
// Loopback carries 64 KiB datagrams, and per-packet work is what limits a stream's speed.
constexpr size_t kLoopbackUdpPayload = 16384;
constexpr size_t kMaxGsoBytes = 65000;  // one GSO send stays under 64 KiB
constexpr size_t kLoopbackQuantaPerBurst = 4;  // send quanta per burst on loopback
constexpr size_t kMaxTxBatches = 8;     // GSO sends per sendmmsg
constexpr size_t kTxBufSize = kMaxTxBatches * kMaxGsoBytes + 65536;

// Equal-sized datagrams (the last may be shorter) at `offset` of the endpoint's txbuf.
struct TxBatch {
  size_t offset = 0;
  size_t len = 0;
  size_t segment = 0;
};
constexpr uint64_t kAlertNoApplicationProtocol = 0x100 + 120;

inline std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }
inline asio::steady_timer::time_point to_time_point(ngtcp2_tstamp ts) {
  return asio::steady_timer::time_point(std::chrono::nanoseconds(ts));
}
void random_bytes(uint8_t* dest, size_t len);

// Answers to packets of no connection here (stateless resets): a few a second for each
// source, its block and in all, so that a stranger's flood earns no flood back. Token
// buckets on the endpoint's clock, kept for a bounded number of sources.
class AnswerBudget {
 public:
  static constexpr double kPerSecond = 20;
  static constexpr double kBurst = 20;
  static constexpr double kSourcePerSecond = 2;
  static constexpr double kSourceBurst = 4;
  static constexpr size_t kSources = 256;
  // Whether an answer to `source` may go out at `now`; spends a token of each bucket if so.
  bool take(const Source& source, Clock::TimePoint now) { return budget_.pay(source, now); }

 private:
  SourceBudget budget_{{kSourcePerSecond, kSourceBurst},
                       {kSourcePerSecond * kBlockShare, kSourceBurst * kBlockShare},
                       kSources,
                       Rate{kPerSecond, kBurst}};
};

struct Sockaddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  static Sockaddr from(const SocketAddr& addr);
  SocketAddr to_endpoint() const;
};

class StreamCore {
 public:
  StreamCore(std::shared_ptr<ConnCore> conn, int64_t id) : conn(std::move(conn)), id(id) {}

  std::shared_ptr<ConnCore> conn;
  int64_t id;

  // Sending: chunks hold every byte from `acked` to `queued`; ngtcp2 points into
  // them until the peer acknowledges.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  // Where the first unsent byte was last found: chunks[send_idx] starts at send_off.
  size_t send_idx = 0;
  uint64_t send_off = 0;
  uint64_t queued = 0;
  uint64_t sent = 0;
  uint64_t acked = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool reset_sent = false;
  bool stopped_by_peer = false;  // the peer asked us to stop sending
  bool in_send_queue = false;
  // Of queued - acked, what counts in the connection's send_held (0 once released).
  uint64_t counted = 0;
  bool send_released = false;

  static constexpr size_t kChunkBytes = BufferPool::kBufferBytes;
  std::vector<uint8_t> take_buffer(size_t min_capacity);
  void give_back(std::vector<uint8_t>&& b);

  // Receiving: packets' data is appended to chunks of kChunkBytes.
  std::deque<std::vector<uint8_t>> received;
  size_t front_pos = 0;
  bool eof = false;
  bool eof_read = false;
  bool stopped = false;
  std::optional<uint64_t> reset_code;  // the peer reset its sending side

  bool closed = false;
  Signal readable;
  Signal writable;
  // What the writer waits for: its own buffer to drain, or room in the connection's
  // budget (then the stream is in the connection's room_queue).
  enum class SendWait { None, Buffer, Room };
  SendWait send_wait = SendWait::None;
  bool in_room_queue = false;

  bool has_pending() const { return !reset_sent && !stopped_by_peer && (sent < queued || (fin_queued && !fin_sent)); }
  size_t buffered() const {
    size_t n = 0;
    for (auto& c : received) n += c.size();
    return n - front_pos;
  }
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { Handshaking, Open, Closing, Draining, Ended };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool server);
  ~ConnCore();

  std::shared_ptr<EndpointCore> ep;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  Sockaddr local;
  Sockaddr remote;
  Source origin;  // set before the connection is handed out, then unchanged
  std::string alpn;
  size_t max_payload = 1452;
  std::optional<EndpointId> expected_peer;
  EndpointId remote_id;
  std::string fail_text;  // why the handshake was refused on this side
  bool stateless_reset = false;
  bool handshake_confirmed = false;

  State state = State::Handshaking;
  // Every change of state goes through here.
  void set_state(State next);
  // A server-side handshake's place among those in progress, and whether it is one of
  // the trusted peers' places.
  std::optional<FairShare::Ticket> admission;
  bool trusted_place = false;
  std::optional<CloseReason> close_info;
  std::vector<uint8_t> close_packet;
  // Packets answered with the close packet while closing: a few reach a peer that
  // missed it, and a flood earns no more.
  int closing_answers = 0;
  static constexpr int kClosingAnswers = 3;
  std::vector<std::string> cids;  // connection ids routed to this connection

  std::unordered_map<int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming;
  std::deque<std::shared_ptr<StreamCore>> send_queue;  // the front one is sending
  uint64_t turn_sent = 0;                                // by the front stream in its turn
  static constexpr uint64_t kSendTurnBytes = 256 << 10;
  Signal changed;                        // handshake, close, stream credit, incoming streams
  std::shared_ptr<Signal> dial_signal;  // the dial that waits for this attempt

  // Bytes that have reached streams' buffers and not been read (or discarded).
  uint64_t unread = 0;
  // Bytes queued on streams and not yet acknowledged, against connection_send_buffer.
  uint64_t send_held = 0;
  // What a stream may always hold queued, whatever the others hold.
  static constexpr uint64_t kStreamSendFloor = 32 << 10;
  // Writers waiting for room in the budget, oldest first. Room opening wakes one of
  // them, which hands it on when it leaves with room to spare (pass_send_room).
  std::deque<std::shared_ptr<StreamCore>> room_queue;
  bool room_passed = false;  // a writer was woken for room and has not run yet
  // The last flush found no stream with data it may send: the budget is held by data
  // in flight or by streams the peer doesn't let send. Only then do writers waiting for
  // room go on with the little room of their own; while data flows, room comes from the
  // budget in larger pieces, and far fewer wake-ups.
  bool send_idle = false;

  asio::steady_timer timer;
  asio::steady_timer::time_point armed = asio::steady_timer::time_point::max();
  // When a dial gives up waiting for the server to confirm the handshake. ngtcp2's own
  // time-out ends with the client's side of the handshake, and a server that then loses
  // the connection would leave the dial waiting for the idle time-out.
  asio::steady_timer::time_point confirm_by = asio::steady_timer::time_point::max();
  bool flush_posted = false;

  // Readable from any thread.
  std::atomic<bool> closed_flag{false};
  mutable std::mutex snapshot_mu;
  std::optional<CloseReason> close_snapshot;

  // Strand-only operations.
  void on_packet(const uint8_t* data, size_t len, const Sockaddr& from);
  void flush();
  // How a burst ended: with nothing any stream may send, at the send quantum with data
  // left, for another reason (congestion window, flow control, a full socket), or with
  // the connection failed or the socket blocked (nothing more to do here).
  enum class Burst { Idle, Cut, Sent, Stopped };
  Burst send_burst();
  static constexpr int kBurstsPerFlush = 3;
  void schedule_flush();
  void arm_timer();
  void on_timer();
  // Runs ngtcp2's work due by `now`; false when that ended the connection.
  bool handle_expiry(ngtcp2_tstamp now);
  void close_app(uint64_t code, std::string_view reason);
  void fail(int liberr);
  void enter_draining();
  void end_after_three_ptos();
  void end(CloseReason reason);  // the connection is gone: wake everyone, unroute
  void set_close(CloseReason reason);
  void notify_all();
  std::string failure_text() const;
  std::shared_ptr<StreamCore> stream(int64_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  void queue_send(const std::shared_ptr<StreamCore>& s);
  StreamCore* next_sendable(const std::unordered_set<int64_t>& blocked, bool may_rotate);
  void extend_read(StreamCore& s, size_t n);
  // Flow-control credit for the connection as a whole is given as soon as data reaches
  // a stream's buffer: withheld, it could be spent by the sender on streams nobody
  // reads, and then no other stream, not even a new one, could ever get data. What
  // a stream holds unread is bounded by its own window, credited only as it is read.
  void add_unread(size_t n);
  void drop_unread(size_t n);
  // Throws away what a stream holds unread, crediting it back.
  void discard_received(StreamCore& s);
  // Sending: counts a stream's acknowledged data off send_held, or all it holds once
  // it will send no more; wakes writers once there is room.
  void count_acked(StreamCore& s);
  void release_send(StreamCore& s);
  void pass_send_room();
  void wake_floor_writers();
  Status stream_write_error(const StreamCore& s) const;
  Error closed_error() const;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, SecretKey key);
  ~EndpointCore();

  asio::any_io_executor executor;
  Strand strand;
  asio::ip::udp::socket socket;
  SecretKey key;
  EndpointId id;
  TransportConfig transport;
  std::map<std::string, ProtocolHandler> protocols;
  std::vector<std::string> alpn_list;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_privkey_t privkey = nullptr;
  gnutls_pcert_st pcert{};
  bool pcert_set = false;
  std::array<uint8_t, 32> reset_secret{};
  std::array<uint8_t, 32> retry_secret{};
  Sockaddr local;
  bool v6 = false;
  bool gso = true;

  Clock* clock = &system_clock();
  std::unique_ptr<LookupService> lookup;  // none without lookup servers
  // The id, home relay and direct addresses, as published.
  EndpointAddr own_addr() const;
  // Addresses the lookup gave for a peer, listed (inactive) in its remote info.
  void note_found(const EndpointAddr& found);

  mutable std::mutex relay_mu;
  RelayMap relays;
  std::map<std::string, std::shared_ptr<RelayClient>> relay_clients;  // by URL, under relay_mu

  // Relayed paths appear to ngtcp2 as addresses of their own (strand only).
  struct RelayPath {
    std::string url;
    EndpointId peer;
    // Where the peer connects to the relay from, as the relay last said; none from a
    // relay that doesn't say.
    std::optional<Source> origin;
  };
  std::vector<RelayPath> relay_paths;  // a free slot has an empty url
  std::vector<uint32_t> free_relay_paths;
  std::map<std::pair<std::string, EndpointId>, uint32_t> relay_path_index;
  // Past this many paths, those no connection uses are taken back before another is made.
  static constexpr size_t kMaxRelayPaths = 1024;
  Sockaddr relay_addr(const std::string& url, const EndpointId& peer);
  Sockaddr relay_addr_at(uint32_t n) const;
  void reclaim_relay_paths();
  const RelayPath* relay_path_of(const Sockaddr& addr) const;
  // Whether `addr` stands for a relayed path, live or given up.
  static bool is_relay_addr(const Sockaddr& addr);
  // Who sent a datagram, for the per-source limits: the host or site of a direct one; for
  // a relayed one, where its sender connects to the relay from, as the relay says, among
  // the sources of that relay; from a relay that doesn't say, the peer's key in the block
  // of its relay (keys cost nothing to make).
  Source source_of(const Sockaddr& addr) const;
  // Whom a connection on `addr` counts as (Connection::source).
  Source origin_of(const Sockaddr& addr) const;
  std::string addr_text(const Sockaddr& addr) const;
  std::shared_ptr<RelayClient> relay_client(const std::string& url, std::optional<std::string> token, bool create);
  void stop_relay(const std::string& url);
  void on_relay_datagram(const std::string& url, const EndpointId& from, const std::optional<Source>& origin,
                         const std::string& data);
  void flush_touched();

  // Datagrams received from relays and not yet handled on the strand: 1 MiB at most,
  // shared among their sources (by where their senders connect from, as for the
  // handshakes), served in turn, and the heaviest source's dropped first past it.
  static constexpr size_t kMaxRelayInbound = 1 << 20;
  struct Relayed {
    std::string url;
    EndpointId from;
    std::optional<Source> origin;
    std::string data;
    size_t size() const { return data.size(); }
  };
  // From a relay client's thread.
  void relay_arrived(Relayed r);
  void handle_relayed();  // on the strand
  size_t relay_inbound() const;
  mutable std::mutex inbound_mu;
  FairQueue<Relayed> inbound;  // under inbound_mu
  bool inbound_posted = false;  // a turn of handle_relayed is on its way (under inbound_mu)
  std::atomic<uint64_t> relay_inbound_dropped{0};

  // Looked up by a view of each packet's connection id, without building a string.
  struct CidHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> routes;  // by connection id
  std::unordered_set<std::shared_ptr<ConnCore>> conns;
  std::unordered_set<ConnCore*> touched;

  // Per peer and transport address: its live connections, and whether the lookup gave
  // it (listed, inactive, until it is used). An address with neither is forgotten, and
  // a peer with none; the lookup's answers are kept for the last kMaxFoundPeers peers.
  struct KnownPath {
    int live = 0;
    bool found = false;
  };
  static constexpr size_t kMaxFoundPeers = 256;
  mutable std::mutex info_mu;
  std::map<EndpointId, std::map<std::string, KnownPath>> peer_paths;
  std::deque<EndpointId> found_peers;  // the most recently found last

  std::atomic<bool> closed{false};
  std::atomic<int> live_conns{0};
  // Tests: datagrams for which this answers true are lost on arrival.
  std::function<bool(const uint8_t* data, size_t len)> lose_received;
  // Tests: called with each TLS session as it is set up, before it writes anything (a client
  // may add to its hello there, as one with larger key shares would).
  std::function<void(gnutls_session_t, bool server)> tls_session_made;
  // Tests: the QUIC version a dial offers.
  uint32_t dial_version = NGTCP2_PROTO_VER_V1;
  // Where flushes build packets; left uninitialised, so only pages used become resident.
  std::unique_ptr<uint8_t[]> txbuf{new uint8_t[kTxBufSize]};
  BufferPool pool;  // stream buffers of every connection

  // Datagrams the socket refused for lack of room, sent once it is writable again.
  struct Pending {
    Sockaddr to;
    std::vector<uint8_t> data;
    size_t segment = 0;
  };
  std::deque<Pending> pending;
  bool send_blocked = false;
  std::unordered_set<std::shared_ptr<ConnCore>> blocked_conns;

  // Server-side handshakes in progress: a fair share of the places among their sources
  // and blocks, each start paid for by both before any work is done for it (Initial
  // packets they can't pay for are dropped; their senders try again). A full table makes
  // room: one of the heaviest's handshakes ends, first one that made no progress for
  // kHandshakeStall. It does so only for a client that has shown it receives what is sent
  // to its address, by the token of a Retry: a stranger that drops what it is sent never
  // pushes anyone out, and its Initials cost no more than the Retry's few bytes.
  // All strangers' starts together are bounded too.
  //
  // Peers whose keys this endpoint trusts (paired devices, saved computers: what `trusted`
  // answers true for; and peers it dialled) have places and budgets of their own, which
  // strangers can't take, for the handshakes they start through a relay: the relay has
  // checked their key, where a direct Initial says nothing of it.
  static constexpr ShareLimits kHandshakeLimits{.total = 128, .per_source = 16, .per_block = 32};
  static constexpr Rate kHandshakeSourceRate{.per_second = 20, .burst = 40};
  static constexpr Rate kHandshakeBlockRate{.per_second = 80, .burst = 160};
  static constexpr Rate kHandshakeTotalRate{.per_second = 500, .burst = 1000};
  static constexpr size_t kHandshakeBudgets = 4096;
  static constexpr std::chrono::seconds kHandshakeStall{2};
  PacedShare handshakes{{kHandshakeLimits, kHandshakeSourceRate, kHandshakeBlockRate, kHandshakeBudgets,
                         kHandshakeStall, kHandshakeTotalRate}};
  std::unordered_map<FairShare::Ticket, ConnCore*> handshaking;  // by their place
  static constexpr ShareLimits kTrustedLimits{.total = 32, .per_source = 4, .per_block = 32};
  static constexpr Rate kTrustedRate{.per_second = 10, .burst = 20};
  static constexpr size_t kTrustedBudgets = 256;
  PacedShare trusted_handshakes{
      {kTrustedLimits, kTrustedRate, {kTrustedRate.per_second * 8, kTrustedRate.burst * 8}, kTrustedBudgets,
       kHandshakeStall}};
  std::unordered_map<FairShare::Ticket, ConnCore*> trusted_handshaking;
  std::function<bool(const EndpointId&)> trusted;  // called on the strand
  // Peers this endpoint dialled lately, trusted as the others (the last kDialledPeers).
  static constexpr size_t kDialledPeers = 256;
  std::deque<EndpointId> dialled;
  bool trusts(const EndpointId& peer) const;
  void note_dialled(const EndpointId& peer);
  static constexpr std::chrono::seconds kRetryTokenLife{10};
  std::atomic<uint64_t> handshakes_refused{0};   // unpaid for
  std::atomic<uint64_t> handshakes_replaced{0};  // ended to make room
  std::atomic<uint64_t> handshakes_retried{0};   // sent a Retry first
  std::atomic<uint64_t> initials_unopened{0};    // dropped: no Initial that its keys open
  std::atomic<uint64_t> initials_without_hello{0};  // dropped: opens, but begins no client hello
  std::atomic<uint64_t> server_conns_made{0};    // connections set up for clients' Initials
  // Later pieces of a client hello that came before its start (a hello split over two
  // Initials, delivered out of order): each is held a short while for the handshake its
  // start begins, which then needn't wait for the client to send it again. Room is taken
  // before anything is copied, as a fair share among sources and blocks: a newcomer takes
  // the place of the heaviest's piece that has waited the longest, so a stranger's flood
  // holds no more than the share and never pushes out a piece whose start is on its way.
  // A piece is only ever handed to a handshake of its own destination id and address.
  static constexpr ShareLimits kEarlyPieceLimits{.total = 32, .per_source = 2, .per_block = 8};
  static constexpr size_t kMaxEarlyPiece = kLoopbackUdpPayload;  // bytes; larger ones are dropped
  static constexpr std::chrono::milliseconds kEarlyPieceLife{500};
  struct EarlyPiece {
    std::string dcid;
    Sockaddr from;
    std::vector<uint8_t> data;
    Clock::TimePoint expires;
  };
  FairShare early_share{kEarlyPieceLimits, Ties::LongestWaitingGoes};
  std::map<FairShare::Ticket, EarlyPiece> early_pieces;  // by their place, in order of arrival
  std::atomic<uint64_t> hello_pieces_early{0};    // pieces of a hello that came before its start
  std::atomic<uint64_t> hello_pieces_joined{0};   // of those, handed to the handshake their start began
  std::atomic<uint64_t> hello_pieces_dropped{0};  // of those, too large, replaced or expired first
  void hold_early_piece(const uint8_t* data, size_t len, const Sockaddr& from, const ngtcp2_pkt_hd& hd,
                        const Source& source);
  void join_early_pieces(ConnCore& c, const ngtcp2_cid& dcid, const Sockaddr& from);
  void expire_early_pieces(Clock::TimePoint now);
  AnswerBudget answer_budget;
  // Packets of no connection here: answered with a stateless reset, or not.
  std::atomic<uint64_t> unknown_answered{0};
  std::atomic<uint64_t> unknown_unanswered{0};

  Status init_tls();
  void start();
  asio::awaitable<void> receive_loop();
  void on_datagram(const uint8_t* data, size_t len, const Sockaddr& from);
  void accept_initial(const uint8_t* data, size_t len, const Sockaddr& from, const ngtcp2_version_cid& vc);
  void send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t pktlen, const Sockaddr& to);
  void send_retry(const ngtcp2_pkt_hd& hd, const Sockaddr& to);
  // A server-side handshake in progress moved on, or ended (on the strand).
  void handshake_moved(ConnCore& c);
  void handshake_ended(ConnCore& c);
  // Sends `len` bytes of equal-sized segments (the last may be shorter).
  void send(const Sockaddr& to, const uint8_t* data, size_t len, size_t segment);
  // Sends batches of `base` in as few system calls as the socket allows.
  void send_batches(const Sockaddr& to, const uint8_t* base, std::span<const TxBatch> batches);
  void wait_writable();
  void route(const std::string& cid, const std::shared_ptr<ConnCore>& c);
  void unroute(const std::string& cid);
  void remove(ConnCore* c);
  Result<std::shared_ptr<ConnCore>> dial(const Sockaddr& to, const EndpointId& peer, const std::string& alpn);
  Result<Sockaddr> direct_target(const SocketAddr& target) const;
  Status setup_session(ConnCore& c);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, size_t max_payload) const;
  void path_up(const EndpointId& peer, const Sockaddr& addr);
  void path_down(const EndpointId& peer, const Sockaddr& addr);
  void close_all();
};

inline std::vector<uint8_t> StreamCore::take_buffer(size_t min_capacity) { return conn->ep->pool.take(min_capacity); }
inline void StreamCore::give_back(std::vector<uint8_t>&& b) { conn->ep->pool.give(std::move(b)); }

uint64_t now_ns();

// The ngtcp2 callbacks of a connection's side.
ngtcp2_callbacks make_callbacks(bool server);

// Runs `body` on the endpoint's strand and hands its result back to the caller's coroutine.
// g++ 12 may destroy a closure temporary of a co_await expression twice, so closures
// are named before they are awaited, and only pointers are captured.
template <class R, class F>
asio::awaitable<R> on_strand(const Strand& strand, F body) {
  auto out = std::make_shared<std::optional<R>>();
  auto inner = [out, body]() -> asio::awaitable<void> { out->emplace(co_await body()); };
  co_await asio::co_spawn(strand, std::move(inner), asio::use_awaitable);
  R result = std::move(**out);
  co_return result;
}

}  // namespace kv::p2p
