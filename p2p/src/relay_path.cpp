// Relayed paths: each (relay, peer) pair appears to ngtcp2 as an address of its own.

#include <arpa/inet.h>

#include <cstring>

#include "p2p/src/endpoint_internal.h"

namespace kv::p2p {

namespace {
constexpr uint8_t kRelayPrefix[6] = {0xfd, 0x6b, 0x76, 0x72, 0x6c, 0x79};
}  // namespace

Sockaddr EndpointCore::relay_addr(const std::string& url, const EndpointId& peer) {
  auto key = std::make_pair(url, peer);
  if (auto it = relay_path_index.find(key); it != relay_path_index.end()) return relay_addr_at(it->second);
  if (free_relay_paths.empty() && relay_paths.size() >= kMaxRelayPaths) reclaim_relay_paths();
  uint32_t n;
  if (!free_relay_paths.empty()) {
    n = free_relay_paths.back();
    free_relay_paths.pop_back();
    relay_paths[n] = RelayPath{url, peer};
  } else {
    n = static_cast<uint32_t>(relay_paths.size());
    relay_paths.push_back(RelayPath{url, peer});
  }
  relay_path_index[key] = n;
  return relay_addr_at(n);
}

Sockaddr EndpointCore::relay_addr_at(uint32_t n) const {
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

void EndpointCore::reclaim_relay_paths() {
  // A path is kept while a connection (handshaking, open or closing) is on it; the
  // others are paths of strangers' attempts and of connections gone.
  std::vector<bool> used(relay_paths.size());
  for (auto& c : conns) {
    if (const RelayPath* p = relay_path_of(c->remote)) used[static_cast<size_t>(p - relay_paths.data())] = true;
  }
  for (size_t n = 0; n < relay_paths.size(); ++n) {
    if (used[n] || relay_paths[n].url.empty()) continue;
    relay_path_index.erase(std::make_pair(relay_paths[n].url, relay_paths[n].peer));
    relay_paths[n].url.clear();
    free_relay_paths.push_back(static_cast<uint32_t>(n));
  }
}

bool EndpointCore::is_relay_addr(const Sockaddr& a) {
  if (a.storage.ss_family != AF_INET6) return false;
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  return std::memcmp(sin6->sin6_addr.s6_addr, kRelayPrefix, 6) == 0;
}

const EndpointCore::RelayPath* EndpointCore::relay_path_of(const Sockaddr& a) const {
  if (!is_relay_addr(a)) return nullptr;
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  uint32_t be;
  std::memcpy(&be, sin6->sin6_addr.s6_addr + 12, 4);
  uint32_t n = ntohl(be);
  return n < relay_paths.size() && !relay_paths[n].url.empty() ? &relay_paths[n] : nullptr;
}

Source EndpointCore::source_of(const Sockaddr& a) const {
  if (const RelayPath* p = relay_path_of(a)) {
    // What a relay says counts among that relay's sources only: a relay this endpoint
    // happens to use can't spend the budget of an address it names.
    if (p->origin) return {p->url + " " + p->origin->key, p->url + " " + p->origin->block};
    return {p->peer.to_hex(), p->url};
  }
  return p2p::source_of(a.to_endpoint().address());
}

Source EndpointCore::origin_of(const Sockaddr& a) const {
  if (const RelayPath* p = relay_path_of(a); p && !p->origin) return {p->url, p->url};
  return source_of(a);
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
  auto on_recv = [weak, url](const EndpointId& from, std::string data, const Source* origin) {
    auto core = weak.lock();
    if (!core) return;
    core->relay_arrived(Relayed{url, from, origin ? std::optional<Source>(*origin) : std::nullopt, std::move(data)});
  };
  auto client = std::make_shared<RelayClient>(url, key, std::move(token), std::move(on_recv), *clock);
  // A relay that lost this endpoint may have lost its lookup record too (one process
  // serves both): publish again at once.
  client->on_readmitted([weak, url] {
    if (auto core = weak.lock(); core && core->lookup) core->lookup->republish(url);
  });
  // Its keep-alives ask after this endpoint's record, which tells whether the lookup
  // server of the same process still keeps it.
  client->on_lookup_answer([weak, url](bool found) {
    if (auto core = weak.lock(); core && core->lookup) core->lookup->seen(url, found);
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

namespace {
// Whom a relayed datagram counts against in what waits for the strand: as for handshakes.
std::string inbound_sender(const EndpointCore::Relayed& r) {
  return r.url + " " + (r.origin ? r.origin->key : r.from.to_hex());
}
// Datagrams handled in one turn on the strand, before other work there gets its turn.
constexpr int kRelayedPerTurn = 64;
}  // namespace

void EndpointCore::relay_arrived(Relayed r) {
  // The strand may be slower than the relays: what waits for it is bounded, and shared.
  bool post = false;
  {
    std::lock_guard lock(inbound_mu);
    const std::string sender = inbound_sender(r);
    relay_inbound_dropped += inbound.push(sender, std::move(r), kMaxRelayInbound);
    if (!inbound_posted && !inbound.empty()) inbound_posted = post = true;
  }
  if (post) asio::post(strand, [core = shared_from_this()] { core->handle_relayed(); });
}

void EndpointCore::handle_relayed() {
  for (int i = 0; i < kRelayedPerTurn; ++i) {
    std::optional<Relayed> r;
    {
      std::lock_guard lock(inbound_mu);
      r = inbound.pop();
      if (!r) {
        inbound_posted = false;
        return;
      }
    }
    on_relay_datagram(r->url, r->from, r->origin, r->data);
  }
  asio::post(strand, [core = shared_from_this()] { core->handle_relayed(); });
}

size_t EndpointCore::relay_inbound() const {
  std::lock_guard lock(inbound_mu);
  return inbound.bytes();
}

void EndpointCore::on_relay_datagram(const std::string& url, const EndpointId& from,
                                     const std::optional<Source>& origin, const std::string& data) {
  if (closed) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, bytes, data.size(), kCidLen) != 0) return;
  // A short-header packet of no connection from a peer with no path here: no connection
  // of ours ever used that path, so nothing there needs a reset. It is dropped without
  // making a path for it.
  if (vc.version == 0 && !relay_path_index.count(std::make_pair(url, from)) &&
      !routes.count(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen))) {
    ++unknown_unanswered;
    return;
  }
  Sockaddr addr = relay_addr(url, from);
  if (origin) relay_paths[relay_path_index.at(std::make_pair(url, from))].origin = origin;
  on_datagram(bytes, data.size(), addr);
  flush_touched();
}

}  // namespace kv::p2p
