#include "p2p/src/endpoint.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <cstring>

#include "p2p/src/endpoint_internal.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace kv::p2p {

namespace {

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";
// SubjectPublicKeyInfo of an Ed25519 key, up to the 32 key bytes.
constexpr uint8_t kEd25519Spki[12] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr uint64_t kAlertNoApplicationProtocol = 0x100 + 120;
constexpr size_t kMaxUdpPayload = 1452;
// Loopback carries 64 KiB datagrams, and per-packet work is what limits a stream's speed.
constexpr size_t kLoopbackUdpPayload = 16384;
constexpr size_t kMaxGsoBytes = 65000;  // one GSO send stays under 64 KiB

bool is_loopback(const Sockaddr& a) {
  auto ep = a.to_endpoint();
  return ep.address().is_loopback();
}

template <class T>
T& ctx(void* user_data) {
  return *static_cast<T*>(user_data);
}

asio::steady_timer::time_point to_time_point(ngtcp2_tstamp ts) {
  return asio::steady_timer::time_point(std::chrono::nanoseconds(ts));
}

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

void random_bytes(uint8_t* dest, size_t len) { randombytes_buf(dest, len); }

void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn; }

ConnCore* conn_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnCore*>(ref->user_data);
}

// Checks the peer's raw public key after GnuTLS has verified its signature.
int verify_peer(gnutls_session_t session) {
  ConnCore* c = conn_of(session);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count != 1) {
    c->fail_text = "the peer presented no endpoint key";
    return -1;
  }
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK || certs[0].size != 44 ||
      std::memcmp(certs[0].data, kEd25519Spki, sizeof kEd25519Spki) != 0) {
    c->fail_text = "the peer's key is not an Ed25519 endpoint key";
    return -1;
  }
  std::array<uint8_t, 32> key;
  std::memcpy(key.data(), certs[0].data + 12, 32);
  EndpointId peer(key);
  if (c->expected_peer && *c->expected_peer != peer) {
    c->fail_text = "the peer's endpoint id is " + peer.to_hex() + ", not the dialled " + c->expected_peer->to_hex();
    return -1;
  }
  c->remote_id = peer;
  return 0;
}

int alpn_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t proto;
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) {
    conn_of(session)->fail_text = "the peer offered no protocol this endpoint serves";
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// ---- ngtcp2 callbacks ----

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  gnutls_datum_t proto;
  if (gnutls_alpn_get_selected_protocol(c.tls, &proto) != 0) {
    c.fail_text = "the peer does not serve protocol \"" + c.alpn + "\"";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string selected(reinterpret_cast<const char*>(proto.data), proto.size);
  if (c.server) {
    if (!c.ep->protocols.count(selected)) {
      c.fail_text = "protocol \"" + selected + "\" is not served here";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.alpn = selected;
    c.state = ConnCore::State::Open;
    c.ep->path_up(c.remote_id, c.remote);
    auto handler = c.ep->protocols[selected];
    auto core = c.shared_from_this();
    auto keep = std::shared_ptr<void>(nullptr, [core](void*) { asio::post(core->ep->strand, [core] { core->close_app(0, ""); }); });
    asio::co_spawn(c.ep->executor, handler(Connection(core, keep)), asio::detached);
  } else if (selected != c.alpn) {
    c.fail_text = "the peer chose protocol \"" + selected + "\", not \"" + c.alpn + "\"";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.notify_all();
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  c.handshake_confirmed = true;
  if (!c.server && c.state == ConnCore::State::Handshaking) {
    c.state = ConnCore::State::Open;
    c.ep->path_up(c.remote_id, c.remote);
  }
  c.notify_all();
  return 0;
}

int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                        size_t datalen, void* user_data, void*) {
  auto& c = ctx<ConnCore>(user_data);
  auto s = c.stream(stream_id);
  if (!s) return 0;
  if (s->stopped) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(c.conn, datalen);
  } else if (datalen > 0) {
    if (s->received.empty() || s->received.back().capacity() - s->received.back().size() < datalen) {
      s->received.push_back(s->take_buffer(std::max(datalen, StreamCore::kChunkBytes)));
    }
    auto& back = s->received.back();
    back.insert(back.end(), data, data + datalen);
    c.add_unread(datalen);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->eof = true;
  s->readable.notify();
  return 0;
}

int on_acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user_data,
                                void*) {
  auto& c = ctx<ConnCore>(user_data);
  auto s = c.stream(stream_id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + datalen);
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
    s->chunks_base += s->chunks.front().size();
    s->give_back(std::move(s->chunks.front()));
    s->chunks.pop_front();
    if (s->send_idx > 0) {
      --s->send_idx;
    } else {
      s->send_off = s->chunks_base;
    }
  }
  // A writer waits only while the buffer is full: wake it once a useful amount has been
  // acknowledged, not for every acknowledgement (everything acknowledged always wakes it).
  const uint64_t limit = c.ep->transport.stream_send_buffer;
  const uint64_t slack = std::min<uint64_t>(limit / 4, 256 << 10);
  if (s->queued - s->acked + slack <= limit) s->writable.notify();
  return 0;
}

int on_stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto s = std::make_shared<StreamCore>(c.shared_from_this(), stream_id);
  c.streams[stream_id] = s;
  c.incoming.push_back(s);
  c.changed.notify();
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto& c = ctx<ConnCore>(user_data);
  auto s = c.stream(stream_id);
  if (s) {
    s->closed = true;
    s->readable.notify();
    s->writable.notify();
    c.streams.erase(stream_id);
  }
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  return 0;
}

int on_stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t code, void* user_data, void*) {
  auto& c = ctx<ConnCore>(user_data);
  if (auto s = c.stream(stream_id)) {
    s->reset_code = code;
    s->readable.notify();
  }
  return 0;
}

int on_stream_stop_sending(ngtcp2_conn*, int64_t stream_id, uint64_t code, void* user_data, void*) {
  auto& c = ctx<ConnCore>(user_data);
  if (auto s = c.stream(stream_id)) {
    s->stop_code = code;
    s->writable.notify();
  }
  return 0;
}

int on_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
  ctx<ConnCore>(user_data).changed.notify();
  return 0;
}

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(), c.ep->reset_secret.size(), cid) !=
      0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.ep->route(cid_key(*cid), c.shared_from_this());
  return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = ctx<ConnCore>(user_data);
  auto key = cid_key(*cid);
  c.ep->unroute(key);
  std::erase(c.cids, key);
  return 0;
}

int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  ctx<ConnCore>(user_data).stateless_reset = true;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stream_stop_sending;
  cb.extend_max_local_streams_bidi = on_extend_max_local_streams_bidi;
  cb.recv_stateless_reset = on_recv_stateless_reset;
  return cb;
}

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

}  // namespace

uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(asio::steady_timer::clock_type::now().time_since_epoch())
          .count());
}

// ---- addresses ----

Sockaddr Sockaddr::from(const SocketAddr& addr) {
  Sockaddr s;
  std::memcpy(&s.storage, addr.data(), addr.size());
  s.len = static_cast<socklen_t>(addr.size());
  return s;
}

SocketAddr Sockaddr::to_endpoint() const {
  SocketAddr ep;
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d.
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
    return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
  }
  return ep;
}

std::string to_string(const SocketAddr& addr) {
  if (addr.address().is_v6()) return "[" + addr.address().to_string() + "]:" + std::to_string(addr.port());
  return addr.address().to_string() + ":" + std::to_string(addr.port());
}

Result<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error("invalid socket address \"" + std::string(text) + "\"", ErrorKind::InvalidInput);
    }
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Error("invalid socket address \"" + std::string(text) + "\"", ErrorKind::InvalidInput);
    }
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  }
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  char* end = nullptr;
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (ec || port.empty() || *end != '\0' || p > 65535) {
    return Error("invalid socket address \"" + std::string(text) + "\"", ErrorKind::InvalidInput);
  }
  return SocketAddr(ip, static_cast<uint16_t>(p));
}

RelayMap default_relay_map() {
  RelayMap map;
  const char* env = std::getenv("KV_P2P_RELAYS");
  std::string list = env ? env : "https://relay-eu.kelvarun.net./,https://relay-us.kelvarun.net./";
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string url = list.substr(start, comma - start);
    if (!url.empty()) map.push_back(RelayNode{url, std::nullopt});
    start = comma + 1;
  }
  return map;
}

std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::Application:
      return "closed by peer: " + (reason.empty() ? std::string("no reason") : reason) + " (code " +
             std::to_string(code) + ")";
    case Kind::Transport:
      return "connection lost: transport error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::LocallyClosed:
      return "connection closed here" + (reason.empty() ? std::string() : ": " + reason);
    case Kind::TimedOut:
      return "connection timed out";
    case Kind::Reset:
      return "connection reset by peer";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return "connection closed";
}

// ---- connection ----

ConnCore::ConnCore(std::shared_ptr<EndpointCore> e, bool is_server)
    : ep(std::move(e)), server(is_server), timer(ep->strand) {
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

void ConnCore::notify_all() {
  changed.notify();
  if (dial_signal) dial_signal->notify();
  for (auto& [id, s] : streams) {
    s->readable.notify();
    s->writable.notify();
  }
}

void ConnCore::set_close(CloseReason reason) {
  if (close_info) return;
  close_info = reason;
  closed_flag = true;
  std::lock_guard lock(snapshot_mu);
  if (!close_snapshot) close_snapshot = std::move(reason);
}

std::string ConnCore::failure_text() const {
  if (!fail_text.empty()) return fail_text;
  if (close_info) {
    if (close_info->kind == CloseReason::Kind::Transport && close_info->code == kAlertNoApplicationProtocol) {
      return "the peer does not serve protocol \"" + alpn + "\"";
    }
    if (close_info->kind == CloseReason::Kind::Transport && close_info->code > 0x100 && close_info->code < 0x200) {
      return "the peer refused the handshake (TLS alert " + std::to_string(close_info->code - 0x100) + ")";
    }
    if (close_info->kind == CloseReason::Kind::TimedOut && state != State::Open) return "handshake timed out";
    return close_info->to_string();
  }
  return "connection failed";
}

Error ConnCore::closed_error() const {
  return Error(close_info ? close_info->to_string() : std::string("connection closed"));
}

void ConnCore::schedule_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

void ConnCore::queue_send(const std::shared_ptr<StreamCore>& s) {
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    send_queue.push_back(s);
  }
  schedule_flush();
}

StreamCore* ConnCore::next_sendable(const std::unordered_set<int64_t>& blocked) {
  size_t n = send_queue.size();
  for (size_t i = 0; i < n; ++i) {
    auto s = send_queue.front();
    send_queue.pop_front();
    if (!s->has_pending() || s->closed) {
      s->in_send_queue = false;
      continue;
    }
    send_queue.push_back(s);
    if (blocked.count(s->id)) continue;
    return s.get();
  }
  return nullptr;
}

void ConnCore::extend_read(StreamCore& s, size_t n) {
  if (!conn || state >= State::Closing || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  drop_unread(n);
  schedule_flush();
}

namespace {
uint64_t over(uint64_t unread, uint64_t cap) { return unread > cap ? unread - cap : 0; }
}  // namespace

void ConnCore::add_unread(size_t n) {
  const uint64_t cap = ep->transport.max_unread;
  const uint64_t owed_before = over(unread, cap);
  unread += n;
  const uint64_t credit = n - (over(unread, cap) - owed_before);
  if (credit > 0 && conn && state < State::Closing) ngtcp2_conn_extend_max_offset(conn, credit);
}

void ConnCore::drop_unread(size_t n) {
  const uint64_t cap = ep->transport.max_unread;
  const uint64_t owed_before = over(unread, cap);
  unread -= std::min<uint64_t>(n, unread);
  const uint64_t credit = owed_before - over(unread, cap);
  if (credit > 0 && conn && state < State::Closing) ngtcp2_conn_extend_max_offset(conn, credit);
}

void ConnCore::discard_received(StreamCore& s) {
  size_t held = s.buffered();
  s.received.clear();
  s.front_pos = 0;
  if (held == 0) return;
  if (conn && state < State::Closing && !s.closed) {
    ngtcp2_conn_extend_max_stream_offset(conn, s.id, held);
    schedule_flush();
  }
  drop_unread(held);
}

void ConnCore::flush() {
  if (!conn || (state != State::Handshaking && state != State::Open)) return;
  if (ep->send_blocked) {
    ep->blocked_conns.insert(shared_from_this());
    return;
  }
  ngtcp2_tstamp ts = now_ns();
  const size_t maxpkt = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), max_payload);
  const size_t max_segments = std::max<size_t>(1, kMaxGsoBytes / maxpkt);
  uint8_t* buf = ep->txbuf.data();
  size_t used = 0;
  size_t segment = 0;
  size_t count = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::unordered_set<int64_t> blocked;
  std::vector<ngtcp2_vec> vecs;

  auto send_batch = [&] {
    if (used > 0) ep->send(remote, buf, used, segment);
    used = 0;
    segment = 0;
    count = 0;
  };

  for (;;) {
    StreamCore* s = next_sendable(blocked);
    vecs.clear();
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    bool fin = false;
    if (s) {
      sid = s->id;
      // Skip the sent chunks from where the last packet left off, not from the front.
      if (s->send_idx >= s->chunks.size() || s->send_off < s->chunks_base) {
        s->send_idx = 0;
        s->send_off = s->chunks_base;
      }
      while (s->send_idx + 1 < s->chunks.size() && s->send_off + s->chunks[s->send_idx].size() <= s->sent) {
        s->send_off += s->chunks[s->send_idx].size();
        ++s->send_idx;
      }
      uint64_t off = s->send_off;
      for (size_t i = s->send_idx; i < s->chunks.size(); ++i) {
        auto& chunk = s->chunks[i];
        uint64_t end = off + chunk.size();
        if (end > s->sent) {
          size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vecs.push_back(ngtcp2_vec{chunk.data() + skip, chunk.size() - skip});
          if (vecs.size() >= 16) break;
        }
        off = end;
      }
      bool all = vecs.size() < 16 || off == s->queued;
      if (s->fin_queued && all) {
        fin = true;
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + used, maxpkt, &ndatalen, flags, sid,
                                                    vecs.data(), vecs.size(), ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.insert(sid);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) s->reset_sent = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (s && ndatalen >= 0) {
          s->sent += static_cast<uint64_t>(ndatalen);
          if (fin && s->sent == s->queued) s->fin_sent = true;
        }
        continue;
      }
      send_batch();
      fail(static_cast<int>(nwrite));
      return;
    }
    if (s && ndatalen >= 0) {
      s->sent += static_cast<uint64_t>(ndatalen);
      if (fin && s->sent == s->queued) s->fin_sent = true;
    }
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    if (count == 0) {
      segment = n;
      used = n;
      count = 1;
    } else if (n > segment) {
      // A larger packet starts a new batch.
      std::vector<uint8_t> tmp(buf + used, buf + used + n);
      send_batch();
      std::memcpy(buf, tmp.data(), n);
      segment = n;
      used = n;
      count = 1;
    } else {
      used += n;
      ++count;
      if (n < segment) send_batch();
    }
    if (count >= max_segments) send_batch();
    if (ep->send_blocked) break;
  }
  send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void ConnCore::arm_timer() {
  asio::steady_timer::time_point at;
  if (state == State::Closing || state == State::Draining) {
    at = armed;  // the removal deadline, set when closing began
  } else {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    at = expiry == UINT64_MAX ? asio::steady_timer::time_point::max() : to_time_point(expiry);
  }
  if (at == armed && timer.expiry() == at) return;
  armed = at;
  timer.expires_at(at);
  timer.async_wait([self = shared_from_this(), at](const asio::error_code& ec) {
    if (ec || self->armed != at) return;
    self->armed = asio::steady_timer::time_point::max();
    self->on_timer();
  });
}

void ConnCore::on_timer() {
  if (state == State::Closing || state == State::Draining) {
    end(close_info.value_or(CloseReason{CloseReason::Kind::LocallyClosed}));
    return;
  }
  if (state == State::Ended || !conn) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      end(CloseReason{CloseReason::Kind::TimedOut});
      return;
    }
    fail(rv);
    return;
  }
  flush();
}

void ConnCore::on_packet(const uint8_t* data, size_t len, const Sockaddr& from) {
  if (state == State::Closing) {
    if (!close_packet.empty()) ep->send(remote, close_packet.data(), close_packet.size(), close_packet.size());
    return;
  }
  if (state != State::Handshaking && state != State::Open) return;
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.get());
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(from.get());
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ns());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      enter_draining();
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      end(CloseReason{CloseReason::Kind::Transport, 0, "dropped"});
    } else {
      fail(rv);
    }
    return;
  }
  ep->touched.insert(this);
}

void ConnCore::close_app(uint64_t code, std::string_view reason) {
  if (state != State::Handshaking && state != State::Open) return;
  closed_flag = true;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                       reason.size());
  std::vector<uint8_t> pkt(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, now_ns());
  set_close(CloseReason{CloseReason::Kind::LocallyClosed, code, std::string(reason)});
  if (n > 0) {
    pkt.resize(static_cast<size_t>(n));
    close_packet = std::move(pkt);
    ep->send(remote, close_packet.data(), close_packet.size(), close_packet.size());
  }
  state = State::Closing;
  armed = asio::steady_timer::time_point::max();
  timer.cancel();
  auto deadline = asio::steady_timer::clock_type::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
  armed = deadline;
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this(), deadline](const asio::error_code& ec) {
    if (!ec && self->armed == deadline) self->on_timer();
  });
  notify_all();
}

void ConnCore::fail(int liberr) {
  if (state != State::Handshaking && state != State::Open) return;
  ngtcp2_connection_close_error ccerr;
  if (liberr == NGTCP2_ERR_CRYPTO || liberr == NGTCP2_ERR_CALLBACK_FAILURE) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    if (alert == 0) alert = liberr == NGTCP2_ERR_CALLBACK_FAILURE ? 120 : 40;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  std::string text = fail_text.empty() ? std::string(ngtcp2_strerror(liberr)) : fail_text;
  set_close(CloseReason{CloseReason::Kind::Transport, ccerr.error_code, text});
  std::vector<uint8_t> pkt(kMaxUdpPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, pkt.data(), pkt.size(), &ccerr, now_ns());
  if (n > 0) {
    pkt.resize(static_cast<size_t>(n));
    close_packet = std::move(pkt);
    ep->send(remote, close_packet.data(), close_packet.size(), close_packet.size());
  }
  state = State::Closing;
  auto deadline = asio::steady_timer::clock_type::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
  armed = deadline;
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this(), deadline](const asio::error_code& ec) {
    if (!ec && self->armed == deadline) self->on_timer();
  });
  notify_all();
}

void ConnCore::enter_draining() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  CloseReason r;
  if (stateless_reset) {
    r.kind = CloseReason::Kind::Reset;
  } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    r.kind = CloseReason::Kind::Application;
  } else {
    r.kind = CloseReason::Kind::Transport;
  }
  r.code = ccerr.error_code;
  r.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  set_close(r);
  state = State::Draining;
  auto deadline = asio::steady_timer::clock_type::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
  armed = deadline;
  timer.expires_at(deadline);
  timer.async_wait([self = shared_from_this(), deadline](const asio::error_code& ec) {
    if (!ec && self->armed == deadline) self->on_timer();
  });
  notify_all();
}

void ConnCore::end(CloseReason reason) {
  if (state == State::Ended) return;
  bool was_open = state == State::Open || handshake_confirmed;
  set_close(std::move(reason));
  state = State::Ended;
  armed = asio::steady_timer::time_point::max();
  timer.cancel();
  if (was_open) ep->path_down(remote_id, remote);
  notify_all();
  for (auto& [id, st] : streams) st->closed = true;
  streams.clear();
  incoming.clear();
  send_queue.clear();
  dial_signal.reset();
  ep->remove(this);
}

Status ConnCore::stream_write_error(const StreamCore& s) const {
  if (s.stop_code) return Error("stream stopped by peer (code " + std::to_string(*s.stop_code) + ")");
  if (s.reset_sent) return Error("stream was reset");
  if (state != State::Open && state != State::Handshaking) return closed_error();
  if (s.closed) return Error("stream closed");
  return ok();
}

// ---- endpoint ----

EndpointCore::EndpointCore(asio::any_io_executor ex, SecretKey k)
    : executor(ex), strand(asio::make_strand(ex)), socket(strand), key(std::move(k)), id(key.public_key()) {
  random_bytes(reset_secret.data(), reset_secret.size());
  txbuf.resize(kMaxGsoBytes + 65536);
}

EndpointCore::~EndpointCore() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

Status EndpointCore::init_tls() {
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return Error("couldn't set up TLS credentials");
  if (gnutls_privkey_init(&privkey) != 0) return Error("couldn't set up the endpoint key");
  gnutls_datum_t x{const_cast<uint8_t*>(id.bytes().data()), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(key.bytes().data()), 32};
  if (int rv = gnutls_privkey_import_ecc_raw(privkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv != 0) {
    gnutls_privkey_deinit(privkey);
    privkey = nullptr;
    return Error(std::string("couldn't load the endpoint key: ") + gnutls_strerror(rv));
  }
  gnutls_pubkey_t pub;
  gnutls_pubkey_init(&pub);
  gnutls_pubkey_import_privkey(pub, privkey, 0, 0);
  int rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
  if (rv != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(privkey);
    privkey = nullptr;
    return Error(std::string("couldn't load the endpoint key: ") + gnutls_strerror(rv));
  }
  // The credentials own the key and its public form from here on.
  rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, privkey);
  if (rv < 0) return Error(std::string("couldn't load the endpoint key: ") + gnutls_strerror(rv));
  gnutls_certificate_set_verify_function(cred, verify_peer);
  return ok();
}

void EndpointCore::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                                 size_t max_payload) const {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  switch (transport.congestion) {
    case TransportConfig::Congestion::Reno: settings.cc_algo = NGTCP2_CC_ALGO_RENO; break;
    case TransportConfig::Congestion::Cubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case TransportConfig::Congestion::Bbr: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case TransportConfig::Congestion::Bbr2: settings.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
  }
  settings.max_tx_udp_payload_size = max_payload;
  if (max_payload > kMaxUdpPayload) settings.no_tx_udp_payload_size_shaping = 1;
  settings.max_window = transport.max_connection_window;
  settings.max_stream_window = transport.max_stream_window;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.handshake_timeout).count());
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = transport.stream_window;
  params.initial_max_stream_data_bidi_remote = transport.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = transport.connection_window;
  params.initial_max_streams_bidi = transport.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.idle_timeout).count());
  params.active_connection_id_limit = 4;
}

Status EndpointCore::setup_session(ConnCore& c) {
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) != 0) return Error("couldn't start TLS");
  const char* err = nullptr;
  if (gnutls_priority_set_direct(c.tls, kPriority, &err) != 0) return Error("couldn't set the TLS priorities");
  int rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv != 0) return Error("couldn't set up QUIC on TLS");
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) return Error("couldn't set TLS credentials");
  std::vector<gnutls_datum_t> protos;
  if (c.server) {
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    for (auto& a : alpn_list) {
      protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                      static_cast<unsigned>(a.size())});
    }
    gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, alpn_hook);
  } else {
    protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(c.alpn.data()),
                                    static_cast<unsigned>(c.alpn.size())});
  }
  unsigned alpn_flags = GNUTLS_ALPN_MANDATORY | (c.server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  if (gnutls_alpn_set_protocols(c.tls, protos.data(), static_cast<unsigned>(protos.size()), alpn_flags) != 0) {
    return Error("couldn't set the protocol names");
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  ngtcp2_conn_set_keep_alive_timeout(
      c.conn, static_cast<ngtcp2_duration>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(transport.keep_alive).count()));
  return ok();
}

void EndpointCore::route(const std::string& cid, const std::shared_ptr<ConnCore>& c) {
  routes[cid] = c;
  c->cids.push_back(cid);
}

void EndpointCore::unroute(const std::string& cid) { routes.erase(cid); }

void EndpointCore::remove(ConnCore* c) {
  for (auto& cid : c->cids) {
    auto it = routes.find(cid);
    if (it != routes.end() && it->second.get() == c) routes.erase(it);
  }
  c->cids.clear();
  touched.erase(c);
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->get() == c) {
      // Keep the connection alive until the strand is done with it.
      asio::post(strand, [keep = *it] {});
      conns.erase(it);
      live_conns = static_cast<int>(conns.size());
      break;
    }
  }
}

void EndpointCore::path_up(const EndpointId& peer, const Sockaddr& addr) {
  std::lock_guard lock(info_mu);
  peer_paths[peer][addr_text(addr)]++;
}

void EndpointCore::path_down(const EndpointId& peer, const Sockaddr& addr) {
  std::lock_guard lock(info_mu);
  auto& n = peer_paths[peer][addr_text(addr)];
  if (n > 0) --n;
}

void EndpointCore::send(const Sockaddr& to, const uint8_t* data, size_t len, size_t segment) {
  if (const RelayPath* path = relay_path_of(to)) {
    auto client = relay_client(path->url, std::nullopt, false);
    if (!client) return;
    size_t step = segment > 0 ? segment : len;
    for (size_t off = 0; off < len; off += step) client->send(path->peer, data + off, std::min(step, len - off));
    return;
  }
  if (closed && !socket.is_open()) return;
  if (send_blocked) {
    pending.push_back(Pending{to, std::vector<uint8_t>(data, data + len), segment});
    return;
  }
  int fd = socket.native_handle();
  size_t off = 0;
  while (off < len) {
    size_t chunk = len - off;
    bool use_gso = gso && segment > 0 && chunk > segment;
    if (!use_gso && segment > 0) chunk = std::min(chunk, segment);
    iovec iov{const_cast<uint8_t*>(data + off), chunk};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.get());
    msg.msg_namelen = to.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    if (use_gso) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        pending.push_back(Pending{to, std::vector<uint8_t>(data + off, data + len), segment});
        send_blocked = true;
        wait_writable();
        return;
      }
      if (use_gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        gso = false;
        continue;
      }
      // Unreachable peers and the like: the datagram is lost, QUIC recovers or times out.
    }
    off += chunk;
  }
}

void EndpointCore::wait_writable() {
  socket.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    self->send_blocked = false;
    auto queue = std::move(self->pending);
    self->pending.clear();
    while (!queue.empty()) {
      auto p = std::move(queue.front());
      queue.pop_front();
      self->send(p.to, p.data.data(), p.data.size(), p.segment);
      if (self->send_blocked) {
        for (auto& rest : queue) self->pending.push_back(std::move(rest));
        return;
      }
    }
    auto conns = std::move(self->blocked_conns);
    self->blocked_conns.clear();
    for (auto& c : conns) c->flush();
  });
}

void EndpointCore::send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t pktlen, const Sockaddr& to) {
  // Only for packets long enough that the reset can be smaller than them.
  if (pktlen <= 41 || dcidlen != kCidLen) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) != 0) return;
  uint8_t rand[64];
  size_t randlen = std::min<size_t>(sizeof rand, pktlen - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  random_bytes(rand, randlen);
  uint8_t out[128];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rand, randlen);
  if (n > 0) send(to, out, static_cast<size_t>(n), static_cast<size_t>(n));
}

void EndpointCore::on_datagram(const uint8_t* data, size_t len, const Sockaddr& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // version negotiation is not offered: QUIC v1 only
  auto it = routes.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != routes.end()) {
    auto c = it->second;
    c->on_packet(data, len, from);
    return;
  }
  if (vc.version != 0) {
    accept_initial(data, len, from, vc);
    return;
  }
  // A stateless reset carries no connection id of ours: it goes to the connections on
  // the path it came from, which recognise their peer's token.
  bool delivered = false;
  std::vector<std::shared_ptr<ConnCore>> on_path;
  for (auto& c : conns) {
    if (c->remote.len == from.len && std::memcmp(&c->remote.storage, &from.storage, from.len) == 0) on_path.push_back(c);
  }
  for (auto& c : on_path) {
    c->on_packet(data, len, from);
    delivered = true;
  }
  if (!delivered) send_stateless_reset(vc.dcid, vc.dcidlen, len, from);
}

void EndpointCore::accept_initial(const uint8_t* data, size_t len, const Sockaddr& from, const ngtcp2_version_cid&) {
  if (protocols.empty() || closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = std::make_shared<ConnCore>(shared_from_this(), true);
  c->local = local;
  c->remote = from;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->max_payload = is_loopback(from) ? kLoopbackUdpPayload : kMaxUdpPayload;
  fill_settings(settings, params, c->max_payload);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(), reset_secret.size(),
                                               &scid);
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(c->local.get());
  path.local.addrlen = c->local.len;
  path.remote.addr = const_cast<sockaddr*>(c->remote.get());
  path.remote.addrlen = c->remote.len;
  ngtcp2_callbacks cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    return;
  }
  if (!setup_session(*c)) return;
  conns.insert(c);
  live_conns = static_cast<int>(conns.size());
  route(cid_key(scid), c);
  route(cid_key(hd.dcid), c);
  c->on_packet(data, len, from);
}

Result<Sockaddr> EndpointCore::direct_target(const SocketAddr& target) const {
  SocketAddr to = target;
  if (v6 && to.address().is_v4()) {
    to = SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  } else if (!v6 && to.address().is_v6()) {
    if (!to.address().to_v6().is_v4_mapped()) return Error("this endpoint has no IPv6 socket for " + to_string(target));
    to = SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, to.address().to_v6()), to.port());
  }
  return Sockaddr::from(to);
}

Result<std::shared_ptr<ConnCore>> EndpointCore::dial(const Sockaddr& to, const EndpointId& peer,
                                                     const std::string& alpn) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), false);
  c->local = local;
  c->remote = to;
  c->alpn = alpn;
  c->expected_peer = peer;
  ngtcp2_cid scid;
  ngtcp2_cid dcid;
  scid.datalen = kCidLen;
  dcid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  random_bytes(dcid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->max_payload = is_loopback(c->remote) ? kLoopbackUdpPayload : kMaxUdpPayload;
  fill_settings(settings, params, c->max_payload);
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(c->local.get());
  path.local.addrlen = c->local.len;
  path.remote.addr = const_cast<sockaddr*>(c->remote.get());
  path.remote.addrlen = c->remote.len;
  ngtcp2_callbacks cb = make_callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, c.get());
      rv != 0) {
    return Error(std::string("couldn't start a connection: ") + ngtcp2_strerror(rv));
  }
  KV_CHECK(setup_session(*c));
  conns.insert(c);
  live_conns = static_cast<int>(conns.size());
  route(cid_key(scid), c);
  c->flush();
  return c;
}

void EndpointCore::start() {
  asio::co_spawn(strand, receive_loop(), asio::detached);
}

asio::awaitable<void> EndpointCore::receive_loop() {
  auto self = shared_from_this();
  constexpr int kBatch = 32;
  constexpr size_t kBufSize = 65536;
  std::vector<uint8_t> bufs(kBatch * kBufSize);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> addrs{};
  // Room for the UDP_GRO segment size (and anything else the kernel attaches).
  constexpr size_t kCtrlSize = CMSG_SPACE(sizeof(int)) + 64;
  std::vector<uint8_t> ctrl(kBatch * kCtrlSize);
  for (;;) {
    asio::error_code ec;
    co_await socket.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed) co_return;
    int fd = socket.native_handle();
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = iovec{bufs.data() + i * kBufSize, kBufSize};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_control = ctrl.data() + i * kCtrlSize;
        msgs[i].msg_hdr.msg_controllen = kCtrlSize;
      }
      int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        Sockaddr from;
        std::memcpy(&from.storage, &addrs[i], msgs[i].msg_hdr.msg_namelen);
        from.len = msgs[i].msg_hdr.msg_namelen;
        size_t segment = 0;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(cm), sizeof v);
            if (v > 0) segment = static_cast<size_t>(v);
          }
        }
        const uint8_t* data = bufs.data() + i * kBufSize;
        size_t len = msgs[i].msg_len;
        if (segment == 0 || segment >= len) {
          on_datagram(data, len, from);
        } else {
          for (size_t off = 0; off < len; off += segment) on_datagram(data + off, std::min(segment, len - off), from);
        }
      }
      if (n < kBatch) break;
    }
    flush_touched();
  }
}

void EndpointCore::flush_touched() {
  auto touched_now = std::move(touched);
  touched.clear();
  std::vector<std::shared_ptr<ConnCore>> live;
  for (auto& c : conns) {
    if (touched_now.count(c.get())) live.push_back(c);
  }
  for (auto& c : live) c->flush();
}

namespace {
constexpr uint8_t kRelayPrefix[6] = {0xfd, 0x6b, 0x76, 0x72, 0x6c, 0x79};
}  // namespace

Sockaddr EndpointCore::relay_addr(const std::string& url, const EndpointId& peer) {
  auto key = std::make_pair(url, peer);
  uint32_t n;
  if (auto it = relay_path_index.find(key); it != relay_path_index.end()) {
    n = it->second;
  } else {
    n = static_cast<uint32_t>(relay_paths.size());
    relay_paths.push_back(RelayPath{url, peer});
    relay_path_index[key] = n;
  }
  Sockaddr a;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(1);
  std::memcpy(sin6->sin6_addr.s6_addr, kRelayPrefix, 6);
  uint32_t be = htonl(n);
  std::memcpy(sin6->sin6_addr.s6_addr + 12, &be, 4);
  a.len = sizeof(sockaddr_in6);
  return a;
}

const EndpointCore::RelayPath* EndpointCore::relay_path_of(const Sockaddr& a) const {
  if (a.storage.ss_family != AF_INET6) return nullptr;
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  if (std::memcmp(sin6->sin6_addr.s6_addr, kRelayPrefix, 6) != 0) return nullptr;
  uint32_t be;
  std::memcpy(&be, sin6->sin6_addr.s6_addr + 12, 4);
  uint32_t n = ntohl(be);
  return n < relay_paths.size() ? &relay_paths[n] : nullptr;
}

std::string EndpointCore::addr_text(const Sockaddr& a) const {
  if (const RelayPath* p = relay_path_of(a)) return p->url;
  return to_string(a.to_endpoint());
}

std::shared_ptr<RelayClient> EndpointCore::relay_client(const std::string& url, std::optional<std::string> token,
                                                        bool create) {
  std::lock_guard lock(relay_mu);
  if (auto it = relay_clients.find(url); it != relay_clients.end()) return it->second;
  if (!create || closed) return nullptr;
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  auto client = std::make_shared<RelayClient>(url, key, std::move(token), [weak, url](const EndpointId& from, std::string data) {
    if (auto core = weak.lock()) {
      asio::post(core->strand, [core, url, from, data = std::move(data)] { core->on_relay_datagram(url, from, data); });
    }
  });
  client->start();
  relay_clients[url] = client;
  return client;
}

void EndpointCore::stop_relay(const std::string& url) {
  std::shared_ptr<RelayClient> client;
  {
    std::lock_guard lock(relay_mu);
    auto it = relay_clients.find(url);
    if (it == relay_clients.end()) return;
    client = it->second;
    relay_clients.erase(it);
  }
  client->stop();
}

void EndpointCore::on_relay_datagram(const std::string& url, const EndpointId& from, const std::string& data) {
  if (closed) return;
  Sockaddr addr = relay_addr(url, from);
  on_datagram(reinterpret_cast<const uint8_t*>(data.data()), data.size(), addr);
  flush_touched();
}

void EndpointCore::close_all() {
  closed = true;
  auto all = conns;
  for (auto& c : all) {
    c->close_app(0, "");
    c->end(CloseReason{CloseReason::Kind::EndpointClosed});
  }
  routes.clear();
  asio::error_code ec;
  socket.close(ec);
  std::map<std::string, std::shared_ptr<RelayClient>> clients;
  {
    std::lock_guard lock(relay_mu);
    clients.swap(relay_clients);
  }
  for (auto& [url, c] : clients) c->stop();
}

// ---- builder ----

EndpointBuilder& EndpointBuilder::secret_key(SecretKey key) {
  key_ = std::move(key);
  return *this;
}
EndpointBuilder& EndpointBuilder::transport(TransportConfig config) {
  transport_ = config;
  return *this;
}
EndpointBuilder& EndpointBuilder::relay_map(RelayMap relays) {
  relays_ = std::move(relays);
  return *this;
}
EndpointBuilder& EndpointBuilder::alpn(std::string alpn, ProtocolHandler handler) {
  protocols_[std::move(alpn)] = std::move(handler);
  return *this;
}
EndpointBuilder& EndpointBuilder::bind_addr(SocketAddr addr) {
  bind_addr_ = addr;
  return *this;
}

Result<std::shared_ptr<Endpoint>> EndpointBuilder::bind(asio::any_io_executor executor) {
  auto core = std::make_shared<EndpointCore>(executor, key_ ? *key_ : SecretKey::generate());
  core->transport = transport_;
  core->relays = relays_;
  core->protocols = protocols_;
  for (auto& [name, h] : protocols_) core->alpn_list.push_back(name);
  KV_CHECK(core->init_tls());
  asio::error_code ec;
  auto proto = bind_addr_.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
  core->socket.open(proto, ec);
  if (ec) return Error::from_errno(ec.value(), "couldn't open a UDP socket");
  core->v6 = bind_addr_.address().is_v6();
  if (core->v6) core->socket.set_option(asio::ip::v6_only(false), ec);
  core->socket.bind(bind_addr_, ec);
  if (ec) return Error::from_errno(ec.value(), "couldn't bind UDP " + to_string(bind_addr_));
  int fd = core->socket.native_handle();
  int size = 8 << 20;
  // Large buffers keep bursts from being dropped; the forced forms pass the system limit when allowed.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // Receive a burst of equal datagrams as one (split again in the receive loop): far fewer
  // trips through the kernel per packet. Kernels without it deliver datagrams one by one.
  int one = 1;
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  core->socket.non_blocking(true, ec);
  core->local = Sockaddr::from(core->socket.local_endpoint(ec));
  core->start();
  for (auto& r : core->relays) core->relay_client(r.url, r.token, true);
  return std::shared_ptr<Endpoint>(new Endpoint(core));
}

// ---- Endpoint ----

Endpoint::~Endpoint() { close(); }

const EndpointId& Endpoint::id() const { return core_->id; }
const SecretKey& Endpoint::secret_key() const { return core_->key; }
SocketAddr Endpoint::local_addr() const { return core_->local.to_endpoint(); }

std::optional<std::string> Endpoint::home_relay() const {
  std::lock_guard lock(core_->relay_mu);
  if (core_->relays.empty()) return std::nullopt;
  return core_->relays.front().url;
}

RelayMap Endpoint::relay_map() const {
  std::lock_guard lock(core_->relay_mu);
  return core_->relays;
}

EndpointAddr Endpoint::addr() const {
  EndpointAddr a;
  a.id = core_->id;
  if (auto home = home_relay()) a.relay_urls.insert(*home);
  SocketAddr local = local_addr();
  if (!local.address().is_unspecified()) {
    a.direct.insert(local);
    return a;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return a;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      a.direct.insert(SocketAddr(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), local.port()));
    } else if (i->ifa_addr->sa_family == AF_INET6 && core_->v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a.direct.insert(SocketAddr(asio::ip::address_v6(b), local.port()));
    }
  }
  ::freeifaddrs(list);
  return a;
}

asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  auto core = core_;
  // Only pointers go into the closure: g++ 12 may move closure temporaries of a
  // coroutine bitwise, which breaks self-referencing members (short strings, sets).
  auto args = std::make_shared<std::pair<EndpointAddr, std::string>>(std::move(addr), std::move(alpn));
  auto body = [core, args]() -> asio::awaitable<Result<Connection>> {
        const EndpointAddr& addr = args->first;
        const std::string& alpn = args->second;
        if (core->closed) co_return Error("endpoint closed");
        if (addr.id == core->id) co_return Error("can't dial this endpoint's own id");
        // Direct addresses and relay paths race; the first handshake to complete wins.
        std::vector<Sockaddr> targets;
        std::optional<Error> first_error;
        for (auto& target : addr.direct) {
          auto t = core->direct_target(target);
          if (t) targets.push_back(*t);
          else if (!first_error) first_error = t.error();
        }
        std::vector<std::string> relay_urls(addr.relay_urls.begin(), addr.relay_urls.end());
        if (relay_urls.empty() && addr.direct.empty()) {
          // By id alone: the peer may be homed on any of this endpoint's relays.
          std::lock_guard lock(core->relay_mu);
          for (auto& r : core->relays) relay_urls.push_back(r.url);
        }
        for (auto& url : relay_urls) {
          if (core->relay_client(url, std::nullopt, true)) targets.push_back(core->relay_addr(url, addr.id));
        }
        if (targets.empty()) {
          co_return first_error ? *first_error : Error("no address to reach " + addr.id.short_text(), ErrorKind::NotFound);
        }
        auto signal = std::make_shared<Signal>();
        std::vector<std::shared_ptr<ConnCore>> attempts;
        for (auto& target : targets) {
          auto c = core->dial(target, addr.id, alpn);
          if (!c) {
            if (!first_error) first_error = c.error();
            continue;
          }
          (*c)->dial_signal = signal;
          attempts.push_back(*c);
        }
        for (;;) {
          std::shared_ptr<ConnCore> winner;
          bool pending = false;
          for (auto& c : attempts) {
            if (c->state == ConnCore::State::Open && c->handshake_confirmed) {
              winner = c;
              break;
            }
            if (c->state == ConnCore::State::Handshaking || c->state == ConnCore::State::Open) pending = true;
          }
          if (winner) {
            for (auto& c : attempts) {
              c->dial_signal.reset();
              if (c != winner) c->close_app(0, "");
            }
            auto keep = std::shared_ptr<void>(
                nullptr, [winner](void*) { asio::post(winner->ep->strand, [winner] { winner->close_app(0, ""); }); });
            co_return Connection(winner, keep);
          }
          if (!pending) {
            for (auto& c : attempts) c->dial_signal.reset();
            if (!attempts.empty()) {
              co_return Error("couldn't connect to " + addr.id.short_text() + ": " + attempts.back()->failure_text());
            }
            co_return first_error ? *first_error : Error("couldn't connect to " + addr.id.short_text());
          }
          co_await signal->wait();
        }
      };
  auto result = co_await on_strand<Result<Connection>>(core->strand, body);
  co_return result;
}

std::optional<RemoteInfo> Endpoint::remote_info(const EndpointId& id) const {
  std::lock_guard lock(core_->info_mu);
  auto it = core_->peer_paths.find(id);
  if (it == core_->peer_paths.end()) return std::nullopt;
  RemoteInfo info;
  info.id = id;
  for (auto& [addr, live] : it->second) {
    info.addrs.push_back(RemoteInfo::Address{addr, addr.starts_with("https://"), live == 0});
  }
  return info;
}

void Endpoint::insert_relay(RelayNode node) {
  bool restart = false;
  {
    std::lock_guard lock(core_->relay_mu);
    bool found = false;
    for (auto& r : core_->relays) {
      if (r.url == node.url) {
        restart = r.token != node.token;
        r = node;
        found = true;
      }
    }
    if (!found) core_->relays.push_back(node);
  }
  // A relay joined with another token is joined afresh.
  if (restart) core_->stop_relay(node.url);
  core_->relay_client(node.url, node.token, true);
}

void Endpoint::remove_relay(const std::string& url) {
  {
    std::lock_guard lock(core_->relay_mu);
    std::erase_if(core_->relays, [&](const RelayNode& r) { return r.url == url; });
  }
  core_->stop_relay(url);
}

void Endpoint::close() {
  if (!core_ || core_->closed.exchange(true)) return;
  auto core = core_;
  if (core->strand.running_in_this_thread()) {
    core->close_all();
    return;
  }
  if (core->live_conns.load() == 0) {
    asio::post(core->strand, [core] { core->close_all(); });
    return;
  }
  // Wait (briefly) for the close packets to leave, so that a closing program still says goodbye.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(core->strand, [core, done] {
    core->close_all();
    done->set_value();
  });
  f.wait_for(std::chrono::seconds(1));
}

bool Endpoint::is_closed() const { return core_->closed; }

// ---- Connection ----

Connection::Connection(std::shared_ptr<ConnCore> core, std::shared_ptr<void> keep)
    : core_(std::move(core)), keep_(std::move(keep)) {}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto core = core_;
  auto keep = keep_;
  auto body = [core, keep]() -> asio::awaitable<Result<BiStream>> {
    for (;;) {
      if (core->state != ConnCore::State::Open) co_return core->closed_error();
      int64_t id;
      int rv = ngtcp2_conn_open_bidi_stream(core->conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamCore>(core, id);
        core->streams[id] = s;
        co_return BiStream{SendStream(s), RecvStream(s)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error(std::string("couldn't open a stream: ") + ngtcp2_strerror(rv));
      co_await core->changed.wait();
    }
  };
  auto result = co_await on_strand<Result<BiStream>>(core->ep->strand, body);
  co_return result;
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto core = core_;
  auto body = [core]() -> asio::awaitable<Result<BiStream>> {
    for (;;) {
      if (!core->incoming.empty()) {
        auto s = core->incoming.front();
        core->incoming.pop_front();
        co_return BiStream{SendStream(s), RecvStream(s)};
      }
      if (core->state != ConnCore::State::Open) co_return core->closed_error();
      co_await core->changed.wait();
    }
  };
  auto result = co_await on_strand<Result<BiStream>>(core->ep->strand, body);
  co_return result;
}

void Connection::close(uint64_t code, std::string_view reason) {
  core_->closed_flag = true;
  {
    std::lock_guard lock(core_->snapshot_mu);
    if (!core_->close_snapshot) {
      core_->close_snapshot = CloseReason{CloseReason::Kind::LocallyClosed, code, std::string(reason)};
    }
  }
  asio::post(core_->ep->strand, [core = core_, code, r = std::string(reason)] { core->close_app(code, r); });
}

asio::awaitable<CloseReason> Connection::closed() {
  auto core = core_;
  auto body = [core]() -> asio::awaitable<CloseReason> {
    while (!core->close_info) co_await core->changed.wait();
    co_return *core->close_info;
  };
  auto result = co_await on_strand<CloseReason>(core->ep->strand, body);
  co_return result;
}

bool Connection::is_closed() const { return core_->closed_flag; }

std::optional<CloseReason> Connection::close_reason() const {
  std::lock_guard lock(core_->snapshot_mu);
  return core_->close_snapshot;
}

const EndpointId& Connection::remote_id() const { return core_->remote_id; }
const std::string& Connection::alpn() const { return core_->alpn; }
SocketAddr Connection::remote_addr() const { return core_->remote.to_endpoint(); }

// ---- streams ----

SendStream::SendStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    this->~SendStream();
    new (this) SendStream(std::move(o));
  }
  return *this;
}

SendStream::~SendStream() {
  if (!core_) return;
  auto s = std::move(core_);
  asio::post(s->conn->ep->strand, [s] {
    if (!s->fin_queued && !s->reset_sent && !s->closed && s->conn->conn &&
        s->conn->state == ConnCore::State::Open) {
      s->reset_sent = true;
      ngtcp2_conn_shutdown_stream_write(s->conn->conn, s->id, 0);
      s->conn->schedule_flush();
    }
  });
}

int64_t SendStream::id() const { return core_ ? core_->id : -1; }

asio::awaitable<Status> SendStream::write_all(std::span<const uint8_t> data) {
  auto s = core_;
  auto body = [s, data]() -> asio::awaitable<Status> {
    auto& c = *s->conn;
    size_t off = 0;
    const uint64_t limit = c.ep->transport.stream_send_buffer;
    while (off < data.size()) {
      if (auto st = c.stream_write_error(*s); !st) co_return st;
      if (s->fin_queued) co_return Error("stream already finished");
      uint64_t held = s->queued - s->acked;
      if (held >= limit) {
        co_await s->writable.wait();
        continue;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(limit - held, data.size() - off));
      // Chunks stay below malloc's mmap threshold, so their memory is reused, not faulted in anew.
      n = std::min<size_t>(n, 64 << 10);
      // Small writes share a chunk with spare capacity (never reallocated: ngtcp2 points into it).
      if (!s->chunks.empty() && s->chunks.back().capacity() - s->chunks.back().size() >= n && s->sent <= s->queued) {
        auto& back = s->chunks.back();
        back.insert(back.end(), data.data() + off, data.data() + off + n);
      } else {
        auto chunk = s->take_buffer(std::max<size_t>(n, 16384));
        chunk.insert(chunk.end(), data.data() + off, data.data() + off + n);
        s->chunks.push_back(std::move(chunk));
      }
      s->queued += n;
      off += n;
      c.queue_send(s);
    }
    co_return ok();
  };
  auto result = co_await on_strand<Status>(s->conn->ep->strand, body);
  co_return result;
}

asio::awaitable<Status> SendStream::finish() {
  auto s = core_;
  auto body = [s]() -> asio::awaitable<Status> {
    if (auto st = s->conn->stream_write_error(*s); !st) co_return st;
    s->fin_queued = true;
    s->conn->queue_send(s);
    co_return ok();
  };
  auto result = co_await on_strand<Status>(s->conn->ep->strand, body);
  co_return result;
}

void SendStream::reset(uint64_t code) {
  auto s = core_;
  if (!s) return;
  asio::post(s->conn->ep->strand, [s, code] {
    if (s->reset_sent || s->closed || !s->conn->conn || s->conn->state != ConnCore::State::Open) return;
    s->reset_sent = true;
    ngtcp2_conn_shutdown_stream_write(s->conn->conn, s->id, code);
    s->conn->schedule_flush();
  });
}

RecvStream::RecvStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    this->~RecvStream();
    new (this) RecvStream(std::move(o));
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (!core_) return;
  auto s = std::move(core_);
  asio::post(s->conn->ep->strand, [s] {
    if (!s->eof_read && !s->reset_code && !s->stopped && !s->closed && s->conn->conn &&
        s->conn->state == ConnCore::State::Open) {
      s->stopped = true;
      ngtcp2_conn_shutdown_stream_read(s->conn->conn, s->id, 0);
    }
    // Whatever the stream's state, what nobody will read no longer counts as held.
    s->conn->discard_received(*s);
  });
}

void RecvStream::stop(uint64_t code) {
  auto s = core_;
  if (!s) return;
  asio::post(s->conn->ep->strand, [s, code] {
    if (s->stopped || s->closed || !s->conn->conn || s->conn->state != ConnCore::State::Open) return;
    s->stopped = true;
    ngtcp2_conn_shutdown_stream_read(s->conn->conn, s->id, code);
    s->conn->discard_received(*s);
  });
}

asio::awaitable<Result<size_t>> RecvStream::read(std::span<uint8_t> buf) {
  auto s = core_;
  auto body = [s, buf]() -> asio::awaitable<Result<size_t>> {
    for (;;) {
      if (!s->received.empty()) {
        size_t n = 0;
        while (n < buf.size() && !s->received.empty()) {
          auto& front = s->received.front();
          size_t take = std::min(buf.size() - n, front.size() - s->front_pos);
          std::memcpy(buf.data() + n, front.data() + s->front_pos, take);
          n += take;
          s->front_pos += take;
          if (s->front_pos == front.size()) {
            s->give_back(std::move(front));  // reused for the data that follows
            s->received.pop_front();
            s->front_pos = 0;
          }
        }
        s->conn->extend_read(*s, n);
        co_return n;
      }
      if (s->reset_code) co_return Error("stream reset by peer (code " + std::to_string(*s->reset_code) + ")");
      if (s->stopped) co_return Error("stream was stopped");
      if (s->eof) {
        s->eof_read = true;
        co_return size_t{0};
      }
      if (buf.empty()) co_return size_t{0};
      if (s->closed || (s->conn->state != ConnCore::State::Open && s->conn->state != ConnCore::State::Handshaking)) {
        co_return s->conn->closed_error();
      }
      co_await s->readable.wait();
    }
  };
  auto result = co_await on_strand<Result<size_t>>(s->conn->ep->strand, body);
  co_return result;
}

asio::awaitable<Status> RecvStream::read_exact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read(buf.subspan(got));
    if (!n) co_return n.error();
    if (*n == 0) co_return Error("stream ended early", ErrorKind::UnexpectedEof);
    got += *n;
  }
  co_return ok();
}

asio::awaitable<Result<std::string>> RecvStream::read_to_end(size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await read(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return Error("stream is longer than " + std::to_string(limit) + " bytes");
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

}  // namespace kv::p2p
