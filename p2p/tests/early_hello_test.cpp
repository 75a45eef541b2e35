// A client hello too large for one Initial arrives in two; when the second comes first, the
// endpoint holds it for the handshake the first begins, within a bounded share per source.

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "core/src/clock.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/endpoint_internal.h"
#include "p2p/src/initial_check.h"
#include "p2p/tests/echo.h"
#include "p2p/tests/half_open.h"
#include "p2p/tests/initial_packets.h"
#include "p2p/tests/split_hello.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using namespace std::chrono_literals;
using test_support::on_core;

const SocketAddr kLoopback(asio::ip::make_address("127.0.0.1"), 0);

struct Counts {
  uint64_t early = 0, joined = 0, dropped = 0, held = 0;
};
Counts counts(Endpoint& ep) {
  return on_core(ep, [](EndpointCore& core) {
    return Counts{core.hello_pieces_early.load(), core.hello_pieces_joined.load(), core.hello_pieces_dropped.load(),
                  core.early_pieces.size()};
  });
}

// The server is handed the client's first two Initials swapped, and loses every Initial of
// a hello the client sends after them: only what came first can complete the handshake.
TEST(EarlyHelloPieces, AHelloWhoseSecondInitialComesFirstCompletesWithoutBeingSentAgain) {
  test_support::Runtime rt;
  FakeClock clock;
  auto server =
      Endpoint::builder().alpn("test/echo/1", test_support::echo).clock(clock).bind_addr(kLoopback).bind(rt.ex());
  auto client = Endpoint::builder().bind_addr(kLoopback).bind(rt.ex());
  ASSERT_TRUE(server.ok() && client.ok());
  test_support::send_larger_hellos(**client);
  auto seen = test_support::swap_hello_initials(**server, Sockaddr::from((*client)->local_addr()));

  auto conn = rt.run((*client)->connect(EndpointAddr{(*server)->id(), {}, {(*server)->local_addr()}}, "test/echo/1"));
  {
    std::lock_guard lock(seen->mu);
    std::string came;
    for (const auto& l : seen->log) came += " | " + l;
    ASSERT_TRUE(conn.ok()) << conn.error().to_string() << "; the server was sent" << came;
    EXPECT_EQ(seen->initials - seen->lost, 2) << "the hello came in two Initials:" << came;
  }
  EXPECT_EQ(rt.run(test_support::echo_text(*conn, "whole")), "whole");
  const Counts c = counts(**server);
  EXPECT_EQ(c.early, 1u);
  EXPECT_EQ(c.joined, 1u);
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(c.held, 0u);
  conn->close(0, "bye");
  on_core(**server, [](EndpointCore& core) {
    core.lose_received = nullptr;
    return true;
  });
  (*client)->close();
  (*server)->close();
}

// Initials of QUIC v1 to `dcid`: a hello's start (a CRYPTO frame at 0 whose first byte is a
// client hello's type) and a later piece of it.
std::string start_to(const std::string& dcid, uint32_t pn) {
  return test_support::seal_initial(dcid, std::string(8, 's'), "", std::string("\x06\x00\x04\x01\x00\x01\x00", 7), pn);
}
std::string piece_to(const std::string& dcid, uint32_t pn) {
  return test_support::seal_initial(dcid, std::string(8, 's'), "", std::string("\x06\x41\x00\x04zzzz", 8), pn);
}
void deliver(EndpointCore& core, const std::string& packet, const Sockaddr& from) {
  core.on_datagram(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), from);
}
Sockaddr loopback(int n) {
  return Sockaddr::from(SocketAddr(asio::ip::make_address_v4(0x7f000000u | uint32_t(n)), 40000));
}

// Strangers flooding pieces from many addresses, or many pieces from a few, hold no more
// than the share; a peer's piece that comes amid either flood is still there when its start
// comes a moment later, and a piece whose start never comes is let go once its time is up.
TEST(EarlyHelloPieces, HeldPiecesStayWithinTheirShareAndExpire) {
  const auto limits = EndpointCore::kEarlyPieceLimits;
  std::mt19937_64 rng(11);
  auto random_id = [&] {
    std::string id(16, '\0');
    for (auto& ch : id) ch = static_cast<char>(rng());
    return id;
  };
  struct Case {
    const char* name;
    int sources;
    int each;
  };
  const Case cases[] = {
      {"a thousand addresses, three pieces each", 1000, 3},
      {"forty addresses, ten pieces each", 40, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::Runtime rt;
    FakeClock clock;
    auto server =
        Endpoint::builder().alpn("test/echo/1", test_support::echo).clock(clock).bind_addr(kLoopback).bind(rt.ex());
    ASSERT_TRUE(server.ok());
    const Sockaddr peer = loopback(0x0a0001);
    const std::string peer_dcid = random_id();
    struct Most {
      size_t all = 0, of_a_source = 0, bytes = 0;
    };
    const Most most = on_core(**server, [&](EndpointCore& core) {
      Most m;
      // Each source sends a piece in turn; the peer's piece comes halfway through, and its
      // start after half as many more pieces as are held.
      const int all = c.sources * c.each, peer_at = all / 2, start_at = peer_at + int(limits.total / 2);
      for (int i = 0; i < all; ++i) {
        if (i == peer_at) deliver(core, piece_to(peer_dcid, 1), peer);
        if (i == start_at) deliver(core, start_to(peer_dcid, 0), peer);
        const Sockaddr from = loopback(0x100000 + i % c.sources);
        deliver(core, piece_to(random_id(), 1), from);
        m.all = std::max(m.all, core.early_share.size());
        m.of_a_source = std::max(m.of_a_source, core.early_share.of_source(core.source_of(from)));
        size_t bytes = 0;
        for (const auto& [t, p] : core.early_pieces) bytes += p.data.size();
        m.bytes = std::max(m.bytes, bytes);
      }
      return m;
    });
    EXPECT_LE(most.all, limits.total);
    EXPECT_LE(most.of_a_source, limits.per_source);
    EXPECT_LE(most.bytes, limits.total * EndpointCore::kMaxEarlyPiece);
    const Counts got = counts(**server);
    EXPECT_EQ(got.early, 1u + uint64_t(c.sources) * uint64_t(c.each));
    EXPECT_EQ(got.joined, 1u);
    EXPECT_EQ(got.early, got.joined + got.dropped + got.held);

    // What is left goes once its time is up, and a start that comes after that finds nothing.
    const std::string late = random_id();
    on_core(**server, [&](EndpointCore& core) {
      deliver(core, piece_to(late, 1), peer);
      return true;
    });
    clock.advance(EndpointCore::kEarlyPieceLife);
    on_core(**server, [&](EndpointCore& core) {
      deliver(core, start_to(late, 0), peer);
      return true;
    });
    const Counts after = counts(**server);
    EXPECT_EQ(after.joined, got.joined);
    EXPECT_EQ(after.held, 0u);
    EXPECT_EQ(after.early, after.joined + after.dropped);
    (*server)->close();
  }
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
