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

}  // namespace kv::p2p
