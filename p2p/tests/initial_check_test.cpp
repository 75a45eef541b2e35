// Telling a client's real Initial from bytes shaped like one: the real one, also with
// packets coalesced after it, opens; any change to it, and random bytes, don't.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "p2p/src/initial_check.h"
#include "p2p/tests/half_open.h"
#include "p2p/tests/initial_packets.h"
#include "p2p/tests/test_relay.h"
#include "p2p/tests/test_runtime.h"

namespace kv::p2p {
namespace KV_UNITY_ID {

using Bytes = std::vector<uint8_t>;

// The first datagram a real endpoint sends when it dials: its client Initial.
Bytes real_initial() {
  test_support::Runtime rt;
  auto client = test_support::stranger_endpoint(rt.ex(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  if (!client) return {};
  const int fd = test_support::udp_socket_of_own(0);
  sockaddr_in at{};
  socklen_t atlen = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &atlen);
  const SocketAddr server(asio::ip::address_v4(ntohl(at.sin_addr.s_addr)), ntohs(at.sin_port));
  test_support::on_core(*client, [&](EndpointCore& core) {
    EXPECT_TRUE(core.dial(*core.direct_target(server), client->id(), "test/echo/1").ok());
    return true;
  });
  Bytes out(65536);
  pollfd p{fd, POLLIN, 0};
  const ssize_t n = ::poll(&p, 1, 10'000) == 1 ? ::recv(fd, out.data(), out.size(), 0) : -1;
  ::close(fd);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// Where the packet number starts in a long-header packet.
size_t pn_offset(const Bytes& p) {
  ngtcp2_pkt_hd hd;
  const ngtcp2_ssize n = ngtcp2_pkt_decode_hd_long(&hd, p.data(), p.size());
  EXPECT_GT(n, 0);
  return size_t(n);
}

TEST(InitialCheck, OnlyARealClientInitialOpens) {
  const Bytes initial = real_initial();
  ASSERT_GE(initial.size(), 1200u);
  ASSERT_EQ(initial[0] & 0xf0, 0xc0) << "a long-header Initial";
  const size_t pn_at = pn_offset(initial);
  constexpr size_t kDcidAt = 6;  // after the first byte, the version and the id's length
  std::mt19937_64 rng(5);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool opens;
  };
  const Case cases[] = {
      {"as sent", [](Bytes&) {}, true},
      {"with a Handshake packet coalesced after it",
       [](Bytes& p) {
         Bytes next(300, 0x5a);
         next[0] = 0xe3;  // long header, Handshake
         p.insert(p.end(), next.begin(), next.end());
       },
       true},
      {"a payload byte flipped", [](Bytes& p) { p[p.size() / 2] ^= 0x01; }, false},
      {"the last byte of the tag flipped", [](Bytes& p) { p.back() ^= 0x80; }, false},
      {"a protected bit of the first byte flipped", [](Bytes& p) { p[0] ^= 0x01; }, false},
      {"a packet number byte flipped", [&](Bytes& p) { p[pn_at] ^= 0x01; }, false},
      {"a source id byte flipped", [](Bytes& p) { p[kDcidAt + p[kDcidAt - 1] + 1] ^= 0x01; }, false},
      {"another destination id", [](Bytes& p) { p[kDcidAt] ^= 0x01; }, false},
      {"another version", [](Bytes& p) { p[4] = 0x02; }, false},
      {"cut one byte short", [](Bytes& p) { p.pop_back(); }, false},
      {"cut after the header", [&](Bytes& p) { p.resize(pn_at + 4); }, false},
      {"random bytes shaped as an Initial",
       [&](Bytes& p) {
         const std::string junk = test_support::stranger_packet(rng, true);
         p.assign(junk.begin(), junk.end());
       },
       false},
  };
  for (const Case& c : cases) {
    Bytes p = initial;
    c.change(p);
    EXPECT_EQ(read_initial(p.data(), p.size()) != InitialKind::Unopened, c.opens) << c.name;
  }
}

// Only an Initial whose frames begin a client hello starts a handshake: one that opens but
// holds only PING and PADDING doesn't, and one holding only data past the hello's start is
// a later piece of a hello that came in several Initials.
TEST(InitialCheck, OnlyAnInitialThatBeginsAClientHelloStartsAHandshake) {
  std::mt19937_64 rng(7);
  const std::string hello_start = std::string("\x06\x00\x04", 3) + std::string("\x01\x00\x01\x00", 4);
  struct Case {
    const char* name;
    std::string frames;
    InitialKind want;
  };
  const Case cases[] = {
      {"PING and PADDING", std::string(1, '\x01'), InitialKind::NoHello},
      {"PADDING only", "", InitialKind::NoHello},
      {"the hello's start", hello_start, InitialKind::Hello},
      {"PING, an ACK, then the hello's start", std::string("\x01\x02\x05\x00\x00\x00", 6) + hello_start,
       InitialKind::Hello},
      {"CRYPTO past the hello's start", std::string("\x06\x40\x80\x04\x01\x00\x01\x00", 8), InitialKind::HelloPiece},
      {"an empty CRYPTO past the hello's start", std::string("\x06\x40\x80\x00", 4), InitialKind::NoHello},
      {"CRYPTO past the start, then the start", std::string("\x06\x40\x80\x01\x00", 5) + hello_start,
       InitialKind::Hello},
      {"CRYPTO past the start, then a frame an Initial can't carry", std::string("\x06\x40\x80\x01\x00\x08", 6),
       InitialKind::NoHello},
      {"CRYPTO at 0 that is no hello", std::string("\x06\x00\x04\x02\x00\x01\x00", 7), InitialKind::NoHello},
      {"CRYPTO longer than the packet", std::string("\x06\x00\x7f\xff\x01", 5), InitialKind::NoHello},
      {"a frame an Initial can't carry", std::string("\x08", 1) + hello_start, InitialKind::NoHello},
  };
  for (const auto& c : cases) {
    const std::string p = test_support::sealed_initial(rng, c.frames);
    EXPECT_EQ(read_initial(reinterpret_cast<const uint8_t*>(p.data()), p.size()), c.want) << c.name;
  }
  const Bytes real = real_initial();
  EXPECT_EQ(read_initial(real.data(), real.size()), InitialKind::Hello) << "a real endpoint's";
}

}  // namespace KV_UNITY_ID
}  // namespace kv::p2p
