// Which connection a datagram belongs to: connection ids, new connections accepted and
// dialled, stateless resets, and the paths known per peer.

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

#include "p2p/src/endpoint_internal.h"
#include "p2p/src/initial_check.h"

namespace kv::p2p {

namespace {

bool is_loopback(const Sockaddr& a) {
  auto ep = a.to_endpoint();
  return ep.address().is_loopback();
}

}  // namespace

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
      if (conns.empty()) pool.clear();
      break;
    }
  }
}

void EndpointCore::path_up(const EndpointId& peer, const Sockaddr& addr) {
  std::lock_guard lock(info_mu);
  peer_paths[peer][addr_text(addr)].live++;
}

namespace {
// Drops the addresses of `paths` that neither a connection nor the lookup holds.
void drop_unheld(std::map<std::string, EndpointCore::KnownPath>& paths) {
  std::erase_if(paths, [](const auto& p) { return p.second.live == 0 && !p.second.found; });
}
}  // namespace

void EndpointCore::path_down(const EndpointId& peer, const Sockaddr& addr) {
  std::lock_guard lock(info_mu);
  auto it = peer_paths.find(peer);
  if (it == peer_paths.end()) return;
  auto path = it->second.find(addr_text(addr));
  if (path == it->second.end()) return;
  if (path->second.live > 0) --path->second.live;
  drop_unheld(it->second);
  if (it->second.empty()) peer_paths.erase(it);
}

void EndpointCore::note_found(const EndpointAddr& found) {
  std::lock_guard lock(info_mu);
  // The newest answer for a peer replaces what an older one said.
  auto unfind = [&](const EndpointId& id) {
    auto it = peer_paths.find(id);
    if (it == peer_paths.end()) return;
    for (auto& [addr, path] : it->second) path.found = false;
    drop_unheld(it->second);
    if (it->second.empty()) peer_paths.erase(it);
  };
  unfind(found.id);
  std::erase(found_peers, found.id);
  found_peers.push_back(found.id);
  auto& paths = peer_paths[found.id];
  for (auto& url : found.relay_urls) paths[url].found = true;
  for (auto& d : found.direct) paths[to_string(d)].found = true;
  if (paths.empty()) peer_paths.erase(found.id);
  while (found_peers.size() > kMaxFoundPeers) {
    unfind(found_peers.front());
    found_peers.pop_front();
  }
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

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const Sockaddr& to) {
  // Stateless, and smaller than the Initial it answers: no budget is spent on it.
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token, retry_secret.data(), retry_secret.size(), hd.version, to.get(), to.len, &scid, &hd.dcid, now_ns());
  if (tokenlen < 0) return;
  uint8_t out[256];
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                                   static_cast<size_t>(tokenlen));
  if (n > 0) send(to, out, static_cast<size_t>(n), static_cast<size_t>(n));
}

void EndpointCore::on_datagram(const uint8_t* data, size_t len, const Sockaddr& from) {
  if (lose_received && lose_received(data, len)) return;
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
  if (delivered) return;
  if (answer_budget.take(source_of(from), clock->now())) {
    ++unknown_answered;
    send_stateless_reset(vc.dcid, vc.dcidlen, len, from);
  } else {
    ++unknown_unanswered;
  }
}

void EndpointCore::accept_initial(const uint8_t* data, size_t len, const Sockaddr& from, const ngtcp2_version_cid&) {
  if (protocols.empty() || closed) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // A peer this endpoint trusts, through a relay that checked its key, takes one of the
  // trusted peers' places; anyone else one of the strangers'.
  const RelayPath* path = relay_path_of(from);
  const bool trusted_peer = path && trusts(path->peer);
  const Source source = trusted_peer ? Source{path->peer.to_hex(), "trusted"} : source_of(from);
  // Bytes shaped like an Initial, and Initials that begin no client hello (anyone can make
  // one: its keys come from its destination id), cost no connection, no TLS session and
  // no answer. A later piece of a hello waits a moment for its start, within its source's share.
  switch (read_initial(data, len)) {
    case InitialKind::Unopened:
      ++initials_unopened;
      return;
    case InitialKind::NoHello:
      ++initials_without_hello;
      return;
    case InitialKind::HelloPiece:
      hold_early_piece(data, len, from, hd, source);
      return;
    case InitialKind::Hello:
      break;
  }
  // A token is one of this endpoint's Retry tokens, for this address, and fresh.
  ngtcp2_cid odcid = hd.dcid;
  const bool proven = hd.token.len > 0;
  if (proven && (hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY ||
                 ngtcp2_crypto_verify_retry_token(
                     &odcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(), hd.version,
                     from.get(), from.len, &hd.dcid,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLife).count(), now_ns()) != 0)) {
    return;
  }
  PacedShare& places = trusted_peer ? trusted_handshakes : handshakes;
  const auto now = clock->now();
  if (!proven && !trusted_peer && handshakes.share().admit(source).evict) {
    // Room would have to be made: first the client shows that it receives what is sent
    // to its address. Only one that could pay for its start is answered.
    if (handshakes.can_pay(source, now)) {
      ++handshakes_retried;
      send_retry(hd, from);
    } else {
      ++handshakes_refused;
    }
    return;
  }
  // Paid for before anything is set up for it: one that can't pay is dropped, and its
  // client sends its Initial again.
  const auto decision = places.admit(source, now);
  if (!decision.admit) {
    ++handshakes_refused;
    return;
  }
  if (decision.evict) {
    // Quietly: the stranger it may be is owed no answer. Nothing outside the endpoint
    // holds a handshake, and ending it takes it off the routes and the table.
    auto& held = trusted_peer ? trusted_handshaking : handshaking;
    auto gone = held.at(*decision.evict)->shared_from_this();
    gone->end(CloseReason{CloseReason::Kind::LocallyClosed, 0, "made room for another handshake"});
    ++handshakes_replaced;
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), true);
  c->local = local;
  c->remote = from;
  c->origin = origin_of(from);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  c->max_payload = is_loopback(from) ? kLoopbackUdpPayload : kMaxUdpPayload;
  fill_settings(settings, params, c->max_payload);
  params.original_dcid = odcid;
  if (proven) {
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(), reset_secret.size(),
                                               &scid);
  ngtcp2_path path_of_conn{};
  path_of_conn.local.addr = const_cast<sockaddr*>(c->local.get());
  path_of_conn.local.addrlen = c->local.len;
  path_of_conn.remote.addr = const_cast<sockaddr*>(c->remote.get());
  path_of_conn.remote.addrlen = c->remote.len;
  ngtcp2_callbacks cb = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path_of_conn, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    return;
  }
  ++server_conns_made;
  if (!setup_session(*c)) return;
  c->admission = places.add(source, now);
  c->trusted_place = trusted_peer;
  (trusted_peer ? trusted_handshaking : handshaking)[*c->admission] = c.get();
  conns.insert(c);
  live_conns = static_cast<int>(conns.size());
  route(cid_key(scid), c);
  route(cid_key(hd.dcid), c);
  c->on_packet(data, len, from);
  join_early_pieces(*c, hd.dcid, from);
}

void EndpointCore::expire_early_pieces(Clock::TimePoint now) {
  // All live as long: the oldest expire first.
  while (!early_pieces.empty() && early_pieces.begin()->second.expires <= now) {
    early_share.remove(early_pieces.begin()->first);
    early_pieces.erase(early_pieces.begin());
    ++hello_pieces_dropped;
  }
}

void EndpointCore::hold_early_piece(const uint8_t* data, size_t len, const Sockaddr& from, const ngtcp2_pkt_hd& hd,
                                    const Source& source) {
  ++hello_pieces_early;
  const auto now = clock->now();
  expire_early_pieces(now);
  if (len > kMaxEarlyPiece) {
    ++hello_pieces_dropped;
    return;
  }
  const auto decision = early_share.admit(source);
  if (!decision.admit) {
    ++hello_pieces_dropped;
    return;
  }
  if (decision.evict) {
    early_share.remove(*decision.evict);
    early_pieces.erase(*decision.evict);
    ++hello_pieces_dropped;
  }
  const FairShare::Ticket t = early_share.add(source);
  early_pieces.emplace(t, EarlyPiece{cid_key(hd.dcid), from, std::vector<uint8_t>(data, data + len),
                                     now + kEarlyPieceLife});
}

void EndpointCore::join_early_pieces(ConnCore& c, const ngtcp2_cid& dcid, const Sockaddr& from) {
  if (early_pieces.empty()) return;
  expire_early_pieces(clock->now());
  const std::string key = cid_key(dcid);
  std::vector<EarlyPiece> mine;
  for (auto it = early_pieces.begin(); it != early_pieces.end();) {
    const EarlyPiece& p = it->second;
    if (p.dcid == key && p.from.len == from.len && std::memcmp(&p.from.storage, &from.storage, from.len) == 0) {
      mine.push_back(std::move(it->second));
      early_share.remove(it->first);
      it = early_pieces.erase(it);
    } else {
      ++it;
    }
  }
  // In the order they came; the connection may end on any of them.
  auto keep = c.shared_from_this();
  for (const EarlyPiece& p : mine) {
    ++hello_pieces_joined;
    keep->on_packet(p.data.data(), p.data.size(), p.from);
  }
}

void EndpointCore::handshake_moved(ConnCore& c) {
  if (!c.admission) return;
  (c.trusted_place ? trusted_handshakes : handshakes).progressed(*c.admission, clock->now());
}

void EndpointCore::handshake_ended(ConnCore& c) {
  if (!c.admission) return;
  (c.trusted_place ? trusted_handshakes : handshakes).remove(*c.admission);
  (c.trusted_place ? trusted_handshaking : handshaking).erase(*c.admission);
  c.admission.reset();
}

bool EndpointCore::trusts(const EndpointId& peer) const {
  if (std::find(dialled.begin(), dialled.end(), peer) != dialled.end()) return true;
  return trusted && trusted(peer);
}

void EndpointCore::note_dialled(const EndpointId& peer) {
  std::erase(dialled, peer);
  dialled.push_back(peer);
  while (dialled.size() > kDialledPeers) dialled.pop_front();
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
  c->origin = origin_of(to);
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
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, dial_version, &cb, &settings, &params,
                                      nullptr, c.get());
      rv != 0) {
    return Error(std::string("couldn't start a connection: ") + ngtcp2_strerror(rv));
  }
  KV_CHECK(setup_session(*c));
  c->confirm_by = to_time_point(settings.initial_ts + settings.handshake_timeout);
  conns.insert(c);
  live_conns = static_cast<int>(conns.size());
  route(cid_key(scid), c);
  c->flush();
  return c;
}

void EndpointCore::close_all() {
  closed = true;
  if (lookup) lookup->stop();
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

}  // namespace kv::p2p
