// Strangers spray an endpoint with later pieces of client hellos from several threads and
// addresses at once, far more than their share, while a peer whose hellos come in two
// Initials, handed over swapped, connects again and again: the pieces held stay within
// their share, and the peer gets through each time. (The flood may fill the socket's queue,
// so a peer's Initial may be lost before the endpoint sees it; and floods from more
// addresses than there are places may push a peer's piece out: its client then sends it
// again, as it would without the endpoint holding anything.)

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/half_open.h"
#include "p2p/tests/initial_packets.h"
#include "p2p/tests/split_hello.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;

TEST(EarlyHelloStress, SprayedHelloPiecesStayWithinTheirShareWhileAPeersSwappedHellosGetThrough) {
  FakeClock clock;  // still: nothing held expires while the peer dials
  test_support::Runtime rt;
  const SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
  auto server = Endpoint::builder().alpn("test/echo/1", test_support::echo).clock(clock).bind_addr(lo).bind(rt.ex());
  auto client = Endpoint::builder().bind_addr(lo).bind(rt.ex());
  ASSERT_TRUE(server.ok() && client.ok());
  test_support::send_larger_hellos(**client);
  // The flood may fill the socket's queue, and the kernel drop a peer's Initial: what its
  // client sends again is taken in.
  auto seen = test_support::swap_hello_initials(**server, Sockaddr::from((*client)->local_addr()), false);
  const uint16_t port = (*server)->local_addr().port();

  std::atomic<bool> spraying{true};
  std::vector<std::thread> sprayers;
  constexpr int kSprayers = 4, kAddressesEach = 2;
  for (int i = 0; i < kSprayers; ++i) {
    sprayers.emplace_back([&, i] {
      std::vector<int> fds;
      for (int a = 0; a < kAddressesEach; ++a) fds.push_back(test_support::udp_socket_of_own(8 + i * kAddressesEach + a));
      const sockaddr_in dest = test_support::loopback_port(port);
      std::mt19937_64 rng(300 + uint64_t(i));
      for (int n = 0; spraying; ++n) {
        // A piece past the hello's start (CRYPTO at offset 256), from a short source id.
        std::string dcid(16, '\0');
        for (auto& ch : dcid) ch = static_cast<char>(rng());
        const auto p = test_support::seal_initial(dcid, std::string(8, 's'), "", std::string("\x06\x41\x00\x04zzzz", 8),
                                                  uint32_t(n));
        ::sendto(fds[size_t(n) % fds.size()], p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
                 sizeof dest);
        // At most a few thousand a second in all: faster, an endpoint under the sanitizers
        // falls behind, and its socket's queue loses the peer's Initials before it sees them.
        std::this_thread::sleep_for(1ms);
      }
      for (int fd : fds) ::close(fd);
    });
  }
  std::atomic<size_t> most_held{0}, most_of_a_source{0};
  std::thread watcher([&] {
    while (spraying) {
      test_support::on_core(**server, [&](EndpointCore& core) {
        most_held = std::max(most_held.load(), core.early_share.size());
        for (const auto& [t, p] : core.early_pieces) {
          most_of_a_source = std::max(most_of_a_source.load(), core.early_share.of_source(core.source_of(p.from)));
        }
        return true;
      });
      std::this_thread::sleep_for(1ms);
    }
  });

  constexpr int kDials = 4;
  int reached = 0;
  for (int i = 0; i < kDials; ++i) {
    test_support::next_hello(*seen);
    auto conn = rt.run((*client)->connect(EndpointAddr{(*server)->id(), {}, {(*server)->local_addr()}}, "test/echo/1"));
    if (!conn.ok()) {
      std::lock_guard lock(seen->mu);
      std::string came;
      for (const auto& l : seen->log) came += " | " + l;
      ADD_FAILURE() << "dial " << i << ": " << conn.error().to_string() << "; the server was sent" << came;
      continue;
    }
    if (rt.run(test_support::echo_text(*conn, "past the pieces")) == "past the pieces") ++reached;
    conn->close(0, "bye");
  }
  spraying = false;
  for (auto& t : sprayers) t.join();
  watcher.join();

  EXPECT_EQ(reached, kDials);
  EXPECT_LE(most_held.load(), EndpointCore::kEarlyPieceLimits.total);
  EXPECT_LE(most_of_a_source.load(), EndpointCore::kEarlyPieceLimits.per_source);
  // Every piece is accounted for: handed to its handshake, let go, or still held.
  test_support::on_core(**server, [](EndpointCore& c) {
    EXPECT_GT(c.hello_pieces_dropped.load(), 0u);
    EXPECT_EQ(c.hello_pieces_early.load(), c.hello_pieces_joined.load() + c.hello_pieces_dropped.load() +
                                               c.early_pieces.size());
    return true;
  });
  test_support::on_core(**server, [](EndpointCore& c) {
    c.lose_received = nullptr;
    return true;
  });
  (*client)->close();
  (*server)->close();
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
