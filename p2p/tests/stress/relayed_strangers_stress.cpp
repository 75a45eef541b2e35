// Strangers dialling an endpoint through its relay with keys they just made, hundreds from
// each of a few addresses, following the endpoint's Retries as clients do, and others
// spraying its socket and the relay with Initials that begin no client hello; meanwhile
// peers it trusts and peers it has never seen dial it through the relay, several at once,
// from an address of their own. Every dial gets through, and the endpoint's handshakes stay
// within their bounds all along.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/relay_server.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/half_open.h"
#include "p2p/tests/initial_packets.h"
#include "p2p/tests/key_flood.h"
#include "p2p/tests/test_certificate.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using test_support::Runtime;

constexpr const char* kAlpn = "test/echo/1";

TEST(RelayedStrangersStress, FreshKeysFromFewAddressesLeaveRoomForPeersDiallingAtOnce) {
  test_support::CertificateDir dir("relayed-strangers-stress");
  if (HasFatalFailure()) return;
  // The relay lets the strangers in as fast as they come.
  auto started = RelayServer::start("127.0.0.1:0", (dir.path() / "cert.pem").string(),
                                    (dir.path() / "key.pem").string(), {}, system_clock(),
                                    {.handshake_burst = 1000, .handshake_interval = 1ms});
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  auto& relay = **started;
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/";
  {
    Runtime rt;
    const SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
    // Two peers the endpoint trusts, as it would paired devices.
    const auto trusted_a = SecretKey::generate(), trusted_b = SecretKey::generate();
    const std::set<EndpointId> trusted = {trusted_a.public_key(), trusted_b.public_key()};
    auto target = Endpoint::builder()
                      .alpn(kAlpn, test_support::echo)
                      .relay_map({{url, std::nullopt}})
                      .bind_addr(lo)
                      .trusted([trusted](const EndpointId& id) { return trusted.count(id) > 0; })
                      .bind(rt.ex());
    ASSERT_TRUE(target.ok()) << target.error().to_string();
    ASSERT_TRUE((*target)->core()->relay_client(url, std::nullopt, false)->wait_ready(10s).ok());
    const EndpointId to = (*target)->id();

    // Four addresses with fifty fresh keys each, each key dialling twice a second.
    constexpr size_t kKeys = 50;
    const auto initials = test_support::real_initials(4 * kKeys, url, kAlpn, rt.ex());
    ASSERT_EQ(initials.size(), 4 * kKeys);
    std::vector<std::unique_ptr<test_support::KeyFlood>> floods;
    for (size_t i = 0; i < 4; ++i) {
      const std::vector<std::string> mine(initials.begin() + long(i * kKeys), initials.begin() + long((i + 1) * kKeys));
      floods.push_back(std::make_unique<test_support::KeyFlood>(relay.port(), "127.0.7." + std::to_string(i + 1), to,
                                                                mine, 500ms));
      ASSERT_EQ(floods.back()->admitted(), kKeys);
    }
    // Initials without a hello: straight at the endpoint from addresses of their own.
    std::atomic<bool> spraying{true};
    std::vector<std::thread> sprayers;
    for (int i = 0; i < 4; ++i) {
      sprayers.emplace_back([&, i] {
        const int fd = test_support::udp_socket_of_own(40 + i);
        const sockaddr_in dest = test_support::loopback_port((*target)->local_addr().port());
        std::mt19937_64 rng{uint64_t(i)};
        while (spraying) {
          const auto p = test_support::sealed_initial(rng, std::string(1, '\x01'));
          ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
          std::this_thread::sleep_for(5ms);
        }
        ::close(fd);
      });
    }
    std::atomic<bool> watching{true};
    test_support::Held most;
    std::thread watcher([&] {
      while (watching) {
        const auto h = test_support::held(**target);
        most.all = std::max(most.all, h.all);
        most.most_of_a_source = std::max(most.most_of_a_source, h.most_of_a_source);
        std::this_thread::sleep_for(5ms);
      }
    });

    // Peers dial through the relay meanwhile, four at once, three times each: the trusted
    // ones and two the endpoint has never seen.
    std::vector<std::shared_ptr<Endpoint>> peers;
    for (const auto* key : {&trusted_a, &trusted_b, static_cast<const SecretKey*>(nullptr),
                            static_cast<const SecretKey*>(nullptr)}) {
      auto b = Endpoint::builder();
      if (key) b.secret_key(*key);
      auto p = b.bind_addr(lo).bind(rt.ex());
      ASSERT_TRUE(p.ok());
      peers.push_back(*p);
    }
    std::atomic<int> reached{0};
    std::vector<std::thread> dialling;
    for (size_t i = 0; i < peers.size(); ++i) {
      dialling.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          auto conn = rt.run(peers[i]->connect(EndpointAddr{to, {url}, {}}, kAlpn));
          if (!conn) {
            ADD_FAILURE() << "peer " << i << ", round " << round << ": " << conn.error().to_string();
            continue;
          }
          if (rt.run(test_support::echo_text(*conn, "past the strangers")) == "past the strangers") ++reached;
          conn->close(0, "bye");
        }
      });
    }
    for (auto& t : dialling) t.join();
    spraying = false;
    for (auto& t : sprayers) t.join();
    floods.clear();
    watching = false;
    watcher.join();

    EXPECT_EQ(reached, 12);
    EXPECT_LE(most.all, EndpointCore::kHandshakeLimits.total);
    EXPECT_LE(most.most_of_a_source, EndpointCore::kHandshakeLimits.per_source);
    EXPECT_GT((*target)->core()->initials_without_hello.load(), 0u);
    for (auto& p : peers) p->close();
    (*target)->close();
  }
  relay.stop();
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
